/*
 * Tests a Controller built from a Rig's fake parts, with no server in front of it. A test first
 * sets up rig.cfg and the parts, because construction reads them and, in the consumer profile,
 * rewrites the config. It then drives the controller through its public calls or, for internals,
 * through peer(). What happened is read from the state, the printed lines, the pushes and the
 * journal, where the fakes note their calls in order. The dispatch tests swap the operations for
 * recorders, and the run tests spawn run() on the rig's loop and end it by quit, cancellation or a
 * failing part.
 */
#include "zorvik/control/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

#include "rig.h"
#include "support/controller_peer.h"

namespace zorvik::control {
namespace {

using ::zorvik::testing::peer;

using testing::Rig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Command error and value forms.

TEST(CommandError, TextIsMessageOrCode) {
  // Without a message, what() falls back to the code, so a caller that prints it has some text
  // either way.
  CommandError bare("bad_request");
  EXPECT_EQ(bare.code(), "bad_request");
  EXPECT_STREQ(bare.what(), "bad_request");
  CommandError full("sign_in_required", "sign in first");
  EXPECT_STREQ(full.what(), "sign in first");
  // A refusal is a value error: handlers of value errors catch it.
  EXPECT_THROW(throw CommandError("x"), config::InvalidValue);
}

// The kind a failure is shown with: the engine's plain errors read as
// such, a library's keep their name, and one thrown with its cause nested
// in it is named after what it wraps, not after the wrapper.
TEST(KindName, PlainLibraryAndNestedErrors) {
  EXPECT_EQ(kind_name(std::runtime_error("x")), "RuntimeError");
  EXPECT_EQ(kind_name(std::invalid_argument("x")), "std::invalid_argument");
  EXPECT_EQ(kind_name(CommandError("busy")), "CommandError");
  try {
    try {
      throw std::runtime_error("no answer");
    } catch (...) {
      std::throw_with_nested(CommandError("busy"));
    }
  } catch (const std::exception& e) {
    // std::throw_with_nested throws a library type derived from both CommandError and
    // std::nested_exception. A name taken straight from the dynamic type would be that wrapper's,
    // and the inner runtime_error is the cause, not the failure shown.
    EXPECT_EQ(kind_name(e), "CommandError");
  }
}

// Null and booleans take capitalised words, while numbers and strings stay as they are. The
// dispatch tests show the effect: a null listen reaches its operation as the text "None".
TEST(ValueForms, TextFormTruthAndLiteral) {
  EXPECT_EQ(text_form(nullptr), "None");
  EXPECT_EQ(text_form(true), "True");
  EXPECT_EQ(text_form(false), "False");
  EXPECT_EQ(text_form(3), "3");
  EXPECT_EQ(text_form("de"), "de");
  for (auto v : {nlohmann::json(nullptr), nlohmann::json(false), nlohmann::json(0), nlohmann::json(""),
                 nlohmann::json::array(), nlohmann::json::object(), nlohmann::json(0.0)}) {
    EXPECT_FALSE(truthy(v)) << v.dump();
  }
  // A string is true when it is not empty, whatever it says, so "no" counts as true.
  for (auto v : {nlohmann::json(true), nlohmann::json(1), nlohmann::json("no"), nlohmann::json({1})}) {
    EXPECT_TRUE(truthy(v)) << v.dump();
  }
  // Strings are quoted and numbers are not, so the text 2 and the number 2 can be told apart in a
  // message.
  EXPECT_EQ(literal("x"), "'x'");
  EXPECT_EQ(literal(nlohmann::json(2)), "2");
}

TEST(RouteDetail, CodeJoinedAndCutTo240Characters) {
  EXPECT_EQ(_route_detail("room_is_game_mic", "bad"), "room_is_game_mic: bad");
  // An empty code takes its separator with it, or the text would begin with ": ".
  EXPECT_EQ(_route_detail("", "bad"), "bad");
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "\xc3\xa7";  // "ç", two bytes
  std::string cut = _route_detail("", long_text);
  // The input is 300 characters of two bytes each, 600 bytes. Keeping 240 characters leaves 240 *
  // 2 = 480 bytes; a cut that counted bytes would leave 240.
  EXPECT_EQ(cut.size(), 480u);  // 240 characters, not bytes
}

// Both spellings of a Turkish locale give "tr", the short tr_TR and the long Turkish_Turkey. The
// other inputs here, the empty string included, fall back to "en".
TEST(SystemLanguage, LocaleFallback) {
  EXPECT_EQ(language_from_locale("tr_TR.UTF-8"), "tr");
  EXPECT_EQ(language_from_locale("Turkish_Turkey.1254"), "tr");
  EXPECT_EQ(language_from_locale("de_DE.UTF-8"), "en");
  EXPECT_EQ(language_from_locale("C"), "en");
  EXPECT_EQ(language_from_locale(""), "en");
}

// ---------------------------------------------------------------------------
// Construction.

struct ConsumerCase {
  // The listener behavior put in the config, and the one expected there after construction.
  std::string behavior;
  std::string expected;
};

class ConsumerBehavior : public ::testing::TestWithParam<ConsumerCase> {};

// The consumer profile is enforced by rewriting the caller's own config during construction, so
// rig.cfg is read back after build(). Each setting starts at a value the profile does not keep,
// except in the "off" and "understand" cases of the behavior. "off" has to stay "off": narrowing
// it to "understand" would turn listening on unasked.
TEST_P(ConsumerBehavior, NarrowedInMemory) {
  Rig rig;
  rig.cfg.product.profile = "consumer";
  rig.cfg.listener.behavior = GetParam().behavior;
  rig.cfg.translator.backend = "claude_pipeline";
  rig.cfg.emotes.enabled = true;
  rig.cfg.gemini_api_key = "AIzaSecretKey1234";
  rig.with_emotes = true;
  auto& ctl = rig.build();
  EXPECT_EQ(rig.cfg.listener.behavior, GetParam().expected);
  EXPECT_EQ(rig.cfg.translator.backend, "gemini_live");
  EXPECT_EQ(ctl.state.backend, "gemini_live");
  EXPECT_FALSE(rig.cfg.emotes.enabled);
  // Although the rig was told to supply emotes, the controller holds a NullEmotes. The pointer is
  // therefore not null, and the state equals a default record.
  EXPECT_NE(dynamic_cast<NullEmotes*>(peer(ctl).emotes.get()), nullptr);
  EXPECT_EQ(to_dict(ctl.state.emotes), to_dict(state::EmoteState{}));
  // The config does hold a Gemini key, yet the consumer state lists no provider at all, not even
  // with a masked value.
  EXPECT_TRUE(ctl.state.keys.empty());
}

INSTANTIATE_TEST_SUITE_P(Behaviors, ConsumerBehavior,
                         ::testing::Values(ConsumerCase{"assistant", "understand"},
                                           ConsumerCase{"autonomous", "understand"}, ConsumerCase{"off", "off"},
                                           ConsumerCase{"understand", "understand"}));

TEST(Construction, DeveloperInitialState) {
  Rig rig;
  rig.cfg.translator.target_language = "de";
  rig.cfg.translator.source_language = "";
  rig.cfg.ui.favorites = {"ja", "xx", "en", "ja"};
  // A default DeviceSpec means no room device. The state then names loopback as the listen path
  // and shows the room router off.
  const config::DeviceSpec none;
  rig.cfg.audio.room_device = none;
  rig.cfg.gemini_api_key = "AIzaSecretKey1234";
  auto& ctl = rig.build();
  EXPECT_EQ(ctl.state.target, "de");
  EXPECT_EQ(ctl.state.source, std::nullopt);
  // Favorites are filtered, not deduplicated: the unknown "xx" goes, while the order and the
  // second "ja" stay.
  EXPECT_THAT(ctl.state.ui.favorites, ElementsAre("ja", "en", "ja"));
  EXPECT_EQ(ctl.state.audio.listen_path, "loopback");
  EXPECT_EQ(ctl.state.audio.router, "off");
  EXPECT_EQ(ctl.state.audio.mic_route, "off");
  // The developer state has an entry for each of three providers, set or not. An unset key is an
  // empty string; a set one is masked, so its ending "1234" can be seen and "Secret" from its
  // middle cannot.
  EXPECT_EQ(ctl.state.keys.size(), 3u);
  EXPECT_EQ(ctl.state.keys.at("anthropic"), "");
  EXPECT_NE(ctl.state.keys.at("gemini").find("1234"), std::string::npos);
  EXPECT_EQ(ctl.state.keys.at("gemini").find("Secret"), std::string::npos);
  // Relay off and no account given: none, and a fresh default record.
  EXPECT_EQ(peer(ctl).account, nullptr);
  EXPECT_EQ(ctl.state.account->status, "signed_out");
  EXPECT_TRUE(rig.journal.empty());  // nothing started
}

TEST(Construction, RelayOnBuildsAccountWithoutDevEmailInConsumer) {
  Rig rig;
  rig.cfg.product.profile = "consumer";
  rig.cfg.relay.enabled = true;
  rig.cfg.account.dev_email = "dev@example.com";
  // Starts with a text so that the nullopt expected later can have come from the factory alone.
  // Starting at nullopt, the check would also pass if the factory had not been called.
  std::optional<std::string> dev_seen = "unset";
  auto parts = rig.parts();
  parts.account_service = [&](state::AccountServiceArgs args) {
    dev_seen = args.dev_email;
    return std::make_shared<testing::FakeAccount>(&rig.journal);
  };
  // Built by hand because the account factory has to be replaced in the parts before the
  // controller takes them.
  Controller ctl(rig.cfg, std::move(parts));
  ASSERT_NE(peer(ctl).account, nullptr);
  EXPECT_EQ(dev_seen, std::nullopt);
  // The state shows the service's own record, not a copy.
  EXPECT_EQ(ctl.state.account.get(), peer(ctl).account->state().get());
}

TEST(Construction, VoicePlanRoundingAndKeep) {
  Rig rig;
  rig.cfg.voice.voice_id = "v1";
  rig.cfg.voice.voice_name = "Nova";
  auto& ctl = rig.build();
  Plan plan;
  plan.tier = "creator";
  plan.minutes_left = 12.34;
  peer(ctl).state.voice = peer(ctl)._voice_state(plan);
  // Minutes are rounded to one decimal: 12.34 becomes 12.3.
  EXPECT_DOUBLE_EQ(ctl.state.voice.minutes_left, 12.3);
  plan.minutes_left = 2.25;
  // 2.25 has an exact binary form, so it is a true tie between 2.2 and 2.3. It goes to the even
  // digit, 2.2; rounding half up would give 2.3.
  EXPECT_DOUBLE_EQ(peer(ctl)._voice_state(plan).minutes_left, 2.2);
  rig.cfg.voice.voice_name = "Echo";
  // Called without a plan, it keeps the tier already known, "creator", but reads the voice name
  // from the config again: "Echo", no longer "Nova".
  state::VoiceState again = peer(ctl)._voice_state();
  EXPECT_EQ(again.plan, "creator");
  EXPECT_EQ(again.voice_name, "Echo");
}

// The caller's change to one result must not show in the next, or one reader could make disabled
// emotes look enabled to later ones.
TEST(Construction, NullEmotesStateIsFreshEachCall) {
  NullEmotes null;
  auto a = null.state();
  a["enabled"] = true;
  EXPECT_EQ(null.state()["enabled"], false);
}

// ---------------------------------------------------------------------------
// Listeners.

TEST(Listeners, TwiceRegisteredOffIdempotentThrowerKept) {
  Rig rig;
  auto& ctl = rig.build();
  int a = 0, thrower = 0, after = 0;
  // One callable registered twice makes two registrations, each with its own remover, so a single
  // broadcast raises a to 2.
  auto listener = [&](const state::State&) { ++a; };
  auto off1 = ctl.on_state(listener);
  auto off2 = ctl.on_state(listener);
  // This listener sits before the counting one on purpose: its exception must neither end the
  // broadcast nor cost it its registration.
  ctl.on_state([&](const state::State&) {
    ++thrower;
    throw std::runtime_error("boom");
  });
  ctl.on_state([&](const state::State&) { ++after; });
  peer(ctl)._broadcast();
  EXPECT_EQ(a, 2);
  EXPECT_EQ(thrower, 1);
  EXPECT_EQ(after, 1);
  off1();
  // The repeated call has to do nothing. If it took away the other registration of the same
  // callable, a would stay at 2 instead of reaching 3 in the next broadcast.
  off1();
  peer(ctl)._broadcast();
  EXPECT_EQ(a, 3);
  EXPECT_EQ(thrower, 2);  // still registered
  EXPECT_EQ(after, 2);
}

TEST(Listeners, SelfRemovalDuringBroadcast) {
  Rig rig;
  auto& ctl = rig.build();
  int self = 0, other = 0;
  // Declared ahead of the registration because the listener captures it by reference. It is
  // assigned before the first broadcast, which is when the listener first calls it.
  std::function<void()> off;
  off = ctl.on_state([&](const state::State&) {
    ++self;
    off();
  });
  ctl.on_state([&](const state::State&) { ++other; });
  peer(ctl)._broadcast();
  peer(ctl)._broadcast();
  // The listener removes itself while the broadcast is still under way. That must not skip the one
  // registered after it: two broadcasts give self 1 and other 2.
  EXPECT_EQ(self, 1);
  EXPECT_EQ(other, 2);
}

// ---------------------------------------------------------------------------
// Dispatch.

// Records every settings operation with its argument instead of applying it.
class RecordingController : public Controller {
 public:
  using Controller::Controller;
  // One "name=json" entry per operation, in the order of the calls. The JSON text keeps types
  // apart, so "0.2" in quotes is a string and 0.2 a number.
  std::vector<std::string> calls;
  // Name of the operation that is to throw. Left empty it matches none.
  std::string fail_at;

  // Records first and throws second, so a refused call is in the list too. An operation without an
  // argument is noted with null, as in "reset_listen=null".
  void note(const std::string& what, const nlohmann::json& arg = nullptr) {
    calls.push_back(what + "=" + arg.dump());
    if (what == fail_at) throw config::InvalidValue("refused " + what);
  }
  loop::Task<void> set_speak(std::string v) override {
    note("speak", v);
    co_return;
  }
  loop::Task<void> set_listen(std::string v) override {
    note("listen", v);
    co_return;
  }
  void set_target(const std::string& v) override { note("target", v); }
  void set_source(const nlohmann::json& v) override { note("source", v); }
  void set_my_language(const std::string& v) override { note("my_language", v); }
  loop::Task<void> set_backend(std::string v) override {
    note("backend", v);
    co_return;
  }
  void set_dialog_model(const std::string& v) override { note("dialog_model", v); }
  loop::Task<void> set_wake_gate(std::string v) override {
    note("wake_gate", v);
    co_return;
  }
  loop::Task<void> set_llm_model(std::string v) override {
    note("llm_model", v);
    co_return;
  }
  loop::Task<void> set_tier(std::string v) override {
    note("tier", v);
    co_return;
  }
  // Takes ordered_json, which keeps keys in insertion order where plain json sorts them. Provider
  // keys are stored in the order of the message, so the order is part of the argument.
  loop::Task<void> set_keys(nlohmann::ordered_json v) override {
    note("keys", v);
    co_return;
  }
  void reset_listen() override { note("reset_listen"); }
  // Two message keys, voice_id and voice_name, meet in this one call. They are noted as an array,
  // such as ["v1","Nova"], with null for a missing name.
  loop::Task<void> set_voice(nlohmann::json id, nlohmann::json name) override {
    note("voice", {id, name});
    co_return;
  }
  // The bool parameter means the value is reduced to true or false before the call: 0 is noted as
  // false and "no" as true.
  void set_emotes(bool on) override { note("emotes", on); }
  void set_emote_intensity(const nlohmann::json& v) override { note("emote_intensity", v); }
  void refresh_emotes() override { note("emote_refresh"); }
  void test_emote(const nlohmann::json& v) override { note("emote_test", v); }
  void set_emote_map(const nlohmann::json& v) override { note("emote_map", v); }
  loop::Task<void> set_headphones(nlohmann::json v) override {
    note("headphones", v);
    co_return;
  }
  loop::Task<void> set_room_device(nlohmann::json v) override {
    note("room_device", v);
    co_return;
  }
  void set_room_volume(const nlohmann::json& v) override { note("room_volume", v); }
  loop::Task<void> set_monitor(nlohmann::json v) override {
    note("monitor", v);
    co_return;
  }
  loop::Task<void> set_monitor_volume(nlohmann::json v) override {
    note("monitor_volume", v);
    co_return;
  }
  loop::Task<void> set_input_device(nlohmann::json v) override {
    note("input_device", v);
    co_return;
  }
  loop::Task<void> set_output_device(nlohmann::json v) override {
    note("output_device", v);
    co_return;
  }
  loop::Task<void> set_hear_audio(nlohmann::json v) override {
    note("hear_audio", v);
    co_return;
  }
  loop::Task<void> set_hear_volume(nlohmann::json v) override {
    note("hear_volume", v);
    co_return;
  }
  void set_ui_language(const nlohmann::json& v) override { note("ui_language", v); }
  void set_ui_theme(const nlohmann::json& v) override { note("ui_theme", v); }
  void set_ui_favorites(const nlohmann::json& v) override { note("ui_favorites", v); }
};

// A Rig with a recording controller on its config. The profile is set before the controller is
// made, because construction acts on it. As a member of the derived struct, rec is destroyed
// before the base's cfg that it was built on.
struct DispatchRig : Rig {
  std::unique_ptr<RecordingController> rec;
  explicit DispatchRig(const std::string& profile) {
    cfg.product.profile = profile;
    rec = std::make_unique<RecordingController>(cfg, parts());
  }
  // Passes one message through the real handle() and returns the operations it led to. The list is
  // cleared first, so calls from an earlier message do not mix in. A refusal leaves as an
  // exception, so tests that expect one call handle() themselves and read rec->calls afterwards.
  std::vector<std::string> send(const nlohmann::json& msg) {
    rec->calls.clear();
    run(rec->handle(msg));
    return rec->calls;
  }
};

TEST(Dispatch, AllThirtyRowsInTableOrder) {
  DispatchRig rig("developer");
  // Keys given in reverse, with values that show each row's value form.
  nlohmann::json msg = nlohmann::json::object();
  // nlohmann::json sorts object keys, so handle() sees them alphabetically however they are filled
  // in. The order of the calls must therefore come from the controller's own table.
  msg["ui_favorites"] = {"en"};
  msg["ui_theme"] = "dark";
  msg["ui_language"] = "tr";
  msg["hear_volume"] = 0.5;
  msg["hear_audio"] = true;
  msg["output_device"] = "CABLE";
  msg["input_device"] = nullptr;
  msg["monitor_volume"] = "0.2";
  msg["monitor"] = 0;
  msg["room_volume"] = 1;
  msg["room_device"] = 3;
  msg["headphones"] = "default";
  msg["emote_map"] = {{"joy", 1}};
  msg["emote_test"] = {{"emotion", "joy"}};
  msg["emote_refresh"] = 1;
  msg["emote_intensity"] = 0.4;
  msg["emotes"] = "no";
  msg["voice_name"] = "Nova";
  msg["voice_id"] = "v1";
  msg["reset_listen"] = true;
  msg["keys"] = {{"gemini", "k"}};
  msg["tier"] = "paid";
  msg["llm_model"] = "claude-x";
  msg["wake_gate"] = "gemini";
  msg["dialog_model"] = "gemini-y";
  msg["backend"] = "gemini_live";
  msg["source"] = nullptr;
  msg["my_language"] = "tr";
  msg["target"] = "de";
  msg["listen"] = nullptr;
  msg["speak"] = "translate";
  msg["type"] = "set";
  msg["foo"] = "ignored";
  // The 33 keys make 30 calls: voice_id and voice_name share one, while type and foo cause none.
  // Null shows two value forms side by side, as listen gets the text "None" and source a real
  // null. The monitor keeps its plain 0, and monitor_volume stays the string "0.2" for the
  // operation to interpret.
  EXPECT_THAT(rig.send(msg),
              ElementsAre("speak=\"translate\"", "listen=\"None\"", "target=\"de\"", "my_language=\"tr\"",
                          "source=null", "backend=\"gemini_live\"", "dialog_model=\"gemini-y\"",
                          "wake_gate=\"gemini\"", "llm_model=\"claude-x\"", "tier=\"paid\"",
                          "keys={\"gemini\":\"k\"}", "reset_listen=null", "voice=[\"v1\",\"Nova\"]",
                          "emotes=true", "emote_intensity=0.4", "emote_refresh=null",
                          "emote_test={\"emotion\":\"joy\"}", "emote_map={\"joy\":1}", "headphones=\"default\"",
                          "room_device=3", "room_volume=1", "monitor=0", "monitor_volume=\"0.2\"",
                          "input_device=null", "output_device=\"CABLE\"", "hear_audio=true", "hear_volume=0.5",
                          "ui_language=\"tr\"", "ui_theme=\"dark\"", "ui_favorites=[\"en\"]"));
}

TEST(Dispatch, ConditionalRows) {
  DispatchRig rig("developer");
  struct Case {
    nlohmann::json msg;
    std::vector<std::string> calls;
  };
  // Rows that look at the value before calling. A keys value that is not an object is skipped, as
  // are a null emote_test and a list as emote_map. reset_listen acts on true values alone, whereas
  // emotes with 0 is still called, with false. A voice_name without voice_id does nothing, but a
  // voice_id without a name goes through. The type is compared exactly, so "Set" or a missing type
  // applies nothing.
  std::vector<Case> cases = {
      {{{"type", "set"}}, {}},
      {{{"type", "set"}, {"keys", "text"}}, {}},
      {{{"type", "set"}, {"reset_listen", false}}, {}},
      {{{"type", "set"}, {"reset_listen", 0}}, {}},
      {{{"type", "set"}, {"reset_listen", ""}}, {}},
      {{{"type", "set"}, {"reset_listen", 1}}, {"reset_listen=null"}},
      {{{"type", "set"}, {"emotes", 0}}, {"emotes=false"}},
      {{{"type", "set"}, {"voice_id", "v"}}, {"voice=[\"v\",null]"}},
      {{{"type", "set"}, {"voice_name", "n"}}, {}},
      {{{"type", "set"}, {"emote_test", nullptr}, {"emote_map", {1, 2}}}, {}},
      {{{"type", "Set"}, {"target", "de"}}, {}},
      {{{"target", "de"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.send(c.msg), c.calls) << c.msg.dump();
}

TEST(Dispatch, FirstErrorEndsTheWalk) {
  DispatchRig rig("developer");
  rig.rec->fail_at = "target";
  nlohmann::json msg = {{"type", "set"}, {"speak", "off"}, {"target", "zz"}, {"ui_theme", "dark"}};
  rig.rec->calls.clear();
  EXPECT_THROW(rig.run(rig.rec->handle(msg)), config::InvalidValue);
  // The walk has no rollback: speak came before the error and stays applied, while ui_theme is not
  // reached. The target is listed because the recorder notes a call before it throws.
  EXPECT_THAT(rig.rec->calls, ElementsAre("speak=\"off\"", "target=\"zz\""));
}

TEST(Dispatch, ConsumerRefusalListsSortedKeys) {
  DispatchRig rig("consumer");
  struct Case {
    nlohmann::json msg;
    std::string text;
  };
  // The refused names are sorted alphabetically, not put in table order, where tier comes before
  // keys. In the second case target would be allowed by itself, but the unknown foo has the whole
  // message refused. In the developer profile the same foo is ignored.
  std::vector<Case> cases = {
      {{{"type", "set"}, {"tier", "paid"}, {"keys", {}}}, "not available in this edition: keys, tier"},
      {{{"type", "set"}, {"target", "de"}, {"foo", 1}}, "not available in this edition: foo"},
      {{{"type", "set"}, {"voice_name", "n"}, {"voice_id", "v"}}, "not available in this edition: voice_id, voice_name"},
  };
  for (const auto& c : cases) {
    rig.rec->calls.clear();
    try {
      rig.run(rig.rec->handle(c.msg));
      // Reached when handle() accepted the message. Without this line a missing refusal would go
      // unnoticed, because the checks sit in the catch block.
      ADD_FAILURE() << "not refused: " << c.msg.dump();
    } catch (const CommandError& err) {
      EXPECT_EQ(err.code(), "not_available");
      EXPECT_EQ(std::string(err.what()), c.text);
    }
    EXPECT_TRUE(rig.rec->calls.empty()) << "nothing is applied";
  }
  // The same controller still applies a message whose keys are all allowed, so the refusals above
  // left nothing behind.
  EXPECT_THAT(rig.send({{"type", "set"}, {"target", "de"}, {"ui_theme", "dark"}}),
              ElementsAre("target=\"de\"", "ui_theme=\"dark\""));
}

TEST(Dispatch, QuitAndAccountAndUnknown) {
  Rig rig;
  auto& ctl = rig.build();
  // The type is matched with its case, so "QUIT" leaves the quit event unset. The accepted "quit"
  // sets the event and returns; no run() is active here to act on it.
  rig.run(ctl.handle({{"type", "QUIT"}}));
  EXPECT_FALSE(peer(ctl)._quit.is_set());
  rig.run(ctl.handle({{"type", "quit"}}));
  EXPECT_TRUE(peer(ctl)._quit.is_set());
  // Relay off: every account command is refused.
  try {
    rig.run(ctl.handle({{"type", "account"}, {"action", "refresh"}}));
    ADD_FAILURE();
  } catch (const CommandError& err) {
    EXPECT_EQ(err.code(), "relay_off");
    EXPECT_STREQ(err.what(), "accounts need the relay (relay.enabled: true)");
  }
}

// ---------------------------------------------------------------------------
// Routes at engine start.

TEST(Routes, StartLinesWithoutRoomDevice) {
  Rig rig;
  auto& ctl = rig.build();
  rig.run(peer(ctl)._start_router());
  EXPECT_TRUE(rig.printed("[dim]  mikrofonun -> VRChat: mic-desc[/dim]"));
  EXPECT_TRUE(rig.printed(
      "[yellow]  Oda kablosu ayarli degil: dinleme modu hoparlor loopback'ine duser ve AI konusurken giris "
      "susturulur. Panel > Ayarlar > Ses yolu.[/yellow]"));
  // The missing room device does not hold back the microphone: its route goes live while the room
  // router stays off.
  EXPECT_EQ(ctl.state.audio.mic_route, "live");
  EXPECT_EQ(ctl.state.audio.router, "off");
  EXPECT_FALSE(rig.pushes.empty());
}

// The console tells what the microphone route really did: once in error
// (not at every retry), then the devices it opened once live.
TEST(Routes, TheMicrophoneLineFollowsTheRoutesOwnReports) {
  Rig rig;
  auto& ctl = rig.build();
  // Hands the controller an event in the form the microphone route reports it, so the order of the
  // statuses is up to the test.
  const auto report = [&](const char* status, const char* detail) {
    peer(ctl)._on_mode_event({{"type", "mic_route"}, {"status", status}, {"detail", detail}});
  };
  report("error", "oyun mikrofon kablosu yok: CABLE Input · 2 sn sonra tekrar");
  report("error", "oyun mikrofon kablosu yok: CABLE Input · 4 sn sonra tekrar");
  report("live", "mic live");
  report("off", "");
  report("live", "mic live");
  std::vector<std::string> mic_lines;
  for (const auto& line : rig.lines) {
    if (line.find("mikrofonun -> VRChat") != std::string::npos) mic_lines.push_back(line);
  }
  // Five reports give two lines. The second error differs from the first in the retry delay alone,
  // 4 instead of 2, and is not printed. The live report after "off" adds no line either, as the
  // devices have been named once already.
  EXPECT_EQ(mic_lines, (std::vector<std::string>{
                           "[yellow]  mikrofonun -> VRChat: acilamadi: oyun mikrofon kablosu yok: CABLE Input · 2 sn "
                           "sonra tekrar[/yellow]",
                           "[dim]  mikrofonun -> VRChat: mic-desc[/dim]"}));
  // The state, unlike the console, follows the last report even when that report printed nothing.
  EXPECT_EQ(ctl.state.audio.mic_route, "live");
}

TEST(Routes, RefusedChoiceStartsNothing) {
  Rig rig;
  rig.room_enabled = true;
  rig.route_check = [] { throw CommandError("room_is_headphones", "room line and headphones are one device"); };
  auto& ctl = rig.build();
  rig.run(peer(ctl)._start_router());
  EXPECT_TRUE(rig.printed("[red]  ses yolu: room line and headphones are one device[/red]"));
  EXPECT_EQ(ctl.state.audio.router, "error");
  // The console line carries the message alone, while the state's detail puts the code in front of
  // it, in the form _route_detail gives.
  EXPECT_EQ(ctl.state.audio.router_detail, "room_is_headphones: room line and headphones are one device");
  // An empty journal means the microphone route was held back as well, although the refusal is
  // about the room line.
  EXPECT_TRUE(rig.journal.empty()) << "no route started";
}

TEST(Routes, StartCheckListsDevicesOffTheLoop) {
  // The check waits for the sound server: the loop thread never runs it.
  Rig rig;
  rig.room_enabled = true;
  // A default id stands for no thread, so the first check below proves that the route check ran at
  // all. The second compares it with this thread, which runs the loop. Both read the id after
  // run() has returned.
  std::thread::id checked_on;
  rig.route_check = [&checked_on] { checked_on = std::this_thread::get_id(); };
  auto& ctl = rig.build();
  rig.run(peer(ctl)._start_router());
  EXPECT_NE(checked_on, std::thread::id());
  EXPECT_NE(checked_on, std::this_thread::get_id());
  EXPECT_FALSE(rig.journal.empty()) << "the route started after its check";
}

TEST(Routes, PassthroughFollowsSpeakMode) {
  Rig rig;
  auto& ctl = rig.build();
  rig.run(peer(ctl)._start_router());
  // The microphone is passed through while speak is off. Translating stops that route, and going
  // back to "off" starts it again.
  rig.run(peer(ctl).set_speak("translate"));
  EXPECT_EQ(ctl.state.audio.mic_route, "off");
  EXPECT_FALSE(peer(ctl).mic_route->running());
  rig.run(peer(ctl).set_speak("off"));
  EXPECT_TRUE(peer(ctl).mic_route->running());
  // Changed in the config after construction, and still obeyed at the next change of mode:
  // translating stops the route, and "off" no longer brings it back.
  rig.cfg.audio.mic_passthrough = false;
  rig.run(peer(ctl).set_speak("translate"));
  rig.run(peer(ctl).set_speak("off"));
  EXPECT_FALSE(peer(ctl).mic_route->running());
}

// ---------------------------------------------------------------------------
// Emotes at engine start.

TEST(Emotes, StartLines) {
  struct Case {
    // The state the fake emotes report when the controller starts them.
    nlohmann::json map;
    std::vector<std::string> lines;
  };
  // No channels are shown as "kanal yok", and the extra key "x" is ignored. An avatar without
  // usable parameters gets a warning instead of its name, and disabled emotes print nothing.
  std::vector<Case> cases = {
      {{{"enabled", false}}, {}},
      {{{"enabled", true}, {"supported", true}, {"avatar", "Kit"}},
       {"[dim]  avatar duygulari: Kit (kanal yok)[/dim]"}},
      {{{"enabled", true}, {"supported", true}, {"avatar", "Kit"}, {"channels", {"Smile", "Brow"}}, {"x", 1}},
       {"[dim]  avatar duygulari: Kit (Smile, Brow)[/dim]"}},
      {{{"enabled", true}, {"supported", false}},
       {"[yellow]  avatar duygulari: bu avatarda surulebilir ifade parametresi yok (Panel > Duygular).[/yellow]"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.with_emotes = true;
    // Without routes, their start lines and journal entries cannot mix in, so both lists can be
    // compared whole.
    rig.with_routes = false;
    auto& ctl = rig.build();
    rig.emotes->map = c.map;
    peer(ctl)._start_emotes();
    EXPECT_EQ(rig.lines, c.lines) << c.map.dump();
    // The journal is the same in each case, the disabled one included: the emotes are told the
    // slots and then started. The map decides what is printed, not whether they start.
    EXPECT_THAT(rig.journal, ElementsAre("emotes.slots:off/off", "emotes.start"));
  }
}

TEST(Emotes, AnnouncementPushesOnlyOnChange) {
  Rig rig;
  rig.with_emotes = true;
  auto& ctl = rig.build();
  // Clears what building may have pushed, so the counts below belong to the announcements.
  rig.pushes.clear();
  // The reported map still equals the state here, so there is nothing to tell. Once listening
  // differs, the same announcement updates the state and pushes once.
  peer(ctl)._on_emotes_changed();
  EXPECT_TRUE(rig.pushes.empty());
  rig.emotes->map["listening"] = true;
  peer(ctl)._on_emotes_changed();
  EXPECT_EQ(rig.pushes.size(), 1u);
  EXPECT_TRUE(ctl.state.emotes.listening);
}

// ---------------------------------------------------------------------------
// Run and shutdown.

TEST(RunShutdown, StartupAndShutdownOrder) {
  Rig rig;
  rig.cfg.relay.enabled = true;
  rig.with_emotes = true;
  auto& ctl = rig.build();
  // Signed in beforehand, so the sign-in refusal seen in the next test cannot keep the slots from
  // starting.
  rig.account->record->status = "signed_in";
  // Replaced with a function that does nothing, so the run saves no settings.
  peer(ctl).persist = [](const nlohmann::json&) {};
  // run() goes on until a quit, so it is spawned as a task of its own. One second of loop time is
  // then enough for the startup to go through.
  auto main = rig.loop.spawn("zorvik-engine", ctl.run("translate", "understand"));
  rig.loop.run_for(1.0);
  EXPECT_EQ(ctl.state.speak.status, "starting");
  EXPECT_EQ(ctl.state.listen.status, "starting");
  ctl.request_quit();
  // The second request must change nothing: the journal below shows a single shutdown.
  ctl.request_quit();
  rig.run(std::move(main));
  // Startup goes from the routes to the emotes, the account and last the modes. The first mic.stop
  // comes from translate, which ends the passthrough before speak runs, and the slots are filled
  // one after the other, speak first. Shutdown cancels both modes before it stops the routes they
  // may use, then the emotes, and closes the account last. The second mic.stop arrives although
  // the route was stopped before.
  EXPECT_THAT(rig.journal,
              ElementsAre("room.start", "mic.start", "emotes.slots:off/off", "emotes.start", "account.start",
                          "mic.stop", "emotes.slots:translate/off", "emotes.slots:translate/understand",
                          "speak.run", "listen.run", "speak.cancelled", "listen.cancelled", "room.stop", "mic.stop",
                          "emotes.stop", "account.close"));
  EXPECT_EQ(ctl.state.speak.mode, "off");
  EXPECT_EQ(ctl.state.listen.mode, "off");
  EXPECT_TRUE(peer(ctl)._tasks.empty());
}

TEST(RunShutdown, RefusedSlotsAtStartup) {
  Rig rig;
  rig.cfg.product.profile = "consumer";
  rig.cfg.relay.enabled = true;
  auto& ctl = rig.build();
  // The two slots are refused for different reasons: the consumer edition has no voice mode, and
  // understand needs an account that is signed in. Neither refusal ends the run.
  auto main = rig.loop.spawn("zorvik-engine", ctl.run("voice", "understand"));
  rig.loop.run_for(1.0);
  EXPECT_TRUE(rig.printed("[dim]  not starting voice: not_available[/dim]"));
  EXPECT_TRUE(rig.printed("[dim]  not starting understand: sign_in_required[/dim]"));
  // Where signing in happens, and the way without it, in one hint.
  EXPECT_TRUE(rig.printed("[dim]    signing in is a command of the panel's page, which this build lacks; or use your "
                          "own key: GEMINI_API_KEY in " + config::env_path().string() + " and relay.enabled: false in " +
                          config::local_path().string() + "[/dim]"));
  // Only the refusal for want of an account carries it.
  EXPECT_EQ(std::count_if(rig.lines.begin(), rig.lines.end(),
                          [](const std::string& l) { return l.find("signing in is") != std::string::npos; }),
            1);
  ctl.request_quit();
  rig.run(std::move(main));
  // The refusal comes before anything is built, so no speak mode was made.
  EXPECT_TRUE(rig.speak.made.empty());
}

// A saved backend this build lacks, or a listen mode its settings refuse,
// leaves that slot stopped with the refusal line; the engine runs on and a
// later start works.
TEST(RunShutdown, UnbuildableModesAtStartupAreRefusedAndTheEngineRunsOn) {
  Rig rig;
  rig.cfg.translator.backend = "claude_pipeline";
  auto parts = rig.parts();
  int listen_builds = 0;
  // A listen factory that refuses its settings. The counter shows later that startup tried it once
  // and did not go on retrying.
  parts.listener = [&listen_builds](config::Config&) -> std::shared_ptr<modes::Mode> {
    ++listen_builds;
    throw config::InvalidValue("Bilinmeyen dil: '[xx]'");
  };
  rig.ctl = std::make_unique<Controller>(rig.cfg, std::move(parts));
  auto& ctl = *rig.ctl;
  auto main = rig.loop.spawn("zorvik-engine", ctl.run("translate", "assistant"));
  rig.loop.run_for(1.0);
  EXPECT_FALSE(main.done());
  EXPECT_TRUE(rig.printed("[dim]  not starting translate: ModuleUnavailable: not part of this build: "
                          "zorvik.modes.translator[/dim]"))
      << ::testing::PrintToString(rig.lines);
  // The bracket of "[xx]" is escaped with a backslash because console lines use brackets for
  // markup such as [dim]. Left as it was, the text could be taken for a tag.
  EXPECT_TRUE(rig.printed("[dim]  not starting assistant: InvalidValue: Bilinmeyen dil: '\\[xx]'[/dim]"))
      << ::testing::PrintToString(rig.lines);
  EXPECT_EQ(listen_builds, 1);
  // The speak record goes back to "off" after its refusal, unlike the listen record below.
  EXPECT_EQ(ctl.state.speak.mode, "off");
  // The listen record keeps the mode asked for, stopped.
  EXPECT_EQ(ctl.state.listen.mode, "assistant");
  EXPECT_EQ(ctl.state.listen.status, "off");
  // No task stays behind for the slot, so the mode in its record tells what was asked for, not
  // what is running.
  EXPECT_EQ(peer(ctl)._tasks.count("listen"), 0u);
  // The engine still serves: the live backend starts on request.
  rig.cfg.translator.backend = "gemini_live";
  // The backend is read from the config when the mode starts, so the value changed a moment ago is
  // enough; no new controller is needed.
  rig.run(peer(ctl).set_speak("translate"));
  rig.settle();
  EXPECT_EQ(ctl.state.speak.status, "starting");
  ctl.request_quit();
  rig.run(std::move(main));
  EXPECT_EQ(ctl.state.speak.mode, "off");
}

TEST(RunShutdown, QuitBeforeRunAndFailingClose) {
  Rig rig;
  rig.cfg.relay.enabled = true;
  auto& ctl = rig.build();
  rig.account->fail_close = true;
  // The request comes before run() and has to be remembered, or run() would wait for a quit that
  // is not sent again.
  ctl.request_quit();
  rig.run(ctl.run());  // returns normally
  // The account's close was reached as the last step. Its failure stays inside the shutdown and
  // does not come out of run().
  EXPECT_EQ(rig.journal.back(), "account.close");
}

TEST(RunShutdown, CancelledRunShutsDownFirst) {
  Rig rig;
  auto& ctl = rig.build();
  auto main = rig.loop.spawn("zorvik-engine", ctl.run("translate", "off"));
  rig.loop.run_for(1.0);
  main.cancel();
  // The cancellation is passed on, but after the shutdown: by the time it is caught, the journal
  // already holds the stops checked below.
  EXPECT_THROW(rig.run(std::move(main)), loop::Cancelled);
  EXPECT_THAT(rig.journal, ::testing::Contains("speak.cancelled"));
  // This rig has neither emotes nor an account to close, so stopping the microphone route ends the
  // shutdown.
  EXPECT_EQ(rig.journal.back(), "mic.stop");
}

TEST(RunShutdown, StartupFailureRunsShutdown) {
  Rig rig;
  rig.with_emotes = true;
  auto& ctl = rig.build();
  struct Exploding : testing::FakeEmotes {
    using FakeEmotes::FakeEmotes;
    void start() override { throw std::runtime_error("emotes broke"); }
  };
  // Swapped in after build() and before run(), which starts the routes ahead of the emotes. Both
  // routes are therefore up when start() throws, and the shutdown has something to undo.
  peer(ctl).emotes = std::make_shared<Exploding>(&rig.journal);
  // The original error comes out of run() once the shutdown is through.
  EXPECT_THROW(rig.run(ctl.run("off", "off")), std::runtime_error);
  // The routes started before the failure are stopped again.
  EXPECT_THAT(rig.journal, ::testing::Contains("room.stop"));
  EXPECT_THAT(rig.journal, ::testing::Contains("mic.stop"));
  EXPECT_FALSE(peer(ctl).mic_route->running());
}

TEST(RunShutdown, NoSlotStartsAfterClosing) {
  Rig rig;
  auto& ctl = rig.build();
  ctl.request_quit();
  // Quit was asked for beforehand, so this run goes through its shutdown and leaves the controller
  // closed for the calls that follow.
  rig.run(ctl.run());
  // A direct command on a closed controller is refused with an error the caller sees.
  EXPECT_THROW(rig.run(peer(ctl).set_speak("translate")), CommandError);
  // Set by hand to give the restart a mode to start. With listen "off" it would start nothing
  // anyway, and the test would prove little.
  peer(ctl).state.listen.mode = "understand";
  // The internal restart, unlike the command above, returns quietly. Starting a mode here would
  // leave a task that no shutdown is left to cancel.
  rig.run(peer(ctl)._restart_slot("listen"));
  EXPECT_TRUE(rig.speak.made.empty());
  EXPECT_TRUE(rig.listen.made.empty());
  EXPECT_TRUE(peer(ctl)._tasks.empty());
}

}  // namespace
}  // namespace zorvik::control
