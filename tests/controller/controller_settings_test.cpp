// The settings commands on the controller rig: value rules with their exact
// refusals, the no-change rule, live hooks, slot restarts under the slot
// lock, emotions and keys.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig.h"
#include "support/controller_peer.h"
#include "zorvik/control/controller.h"
#include "zorvik/platform/fake_audio_host.h"

namespace zorvik::control {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::zorvik::testing::peer;
using testing::FakeMode;
using testing::Rig;
using testing::set_msg;


// The refusal text of a command, "" when it went through. A refusal of a
// setting carries no code; a coded one is shown as "code|text".
std::string refusal(Rig& rig, const nlohmann::json& msg) {
  // Runs one panel message through the rig to its end and turns the outcome into text, so a test
  // can compare acceptance and refusal with a single string. The handlers are tried in order, so
  // the coded refusal has to be caught before the general one, or its code would be lost from the
  // text.
  try {
    rig.run(rig.ctl->handle(msg));
  } catch (const CommandError& err) {
    return err.code() + "|" + err.what();
  } catch (const std::exception& err) {
    return err.what();
  }
  return "";
}

// The pushes of one restart of a running speak slot under the lock, as a
// setter's restart makes them (measured on a rig of its own).
size_t speak_restart_pushes() {
  // A rig of its own keeps the measurement apart from the caller's counters. The callers add their
  // setter's own push to this number instead of writing down how many pushes a restart makes, so
  // they hold even if a restart starts to report more or fewer steps.
  Rig twin;
  auto& t = twin.build();
  twin.run(peer(t).set_speak("translate"));
  // The pushes of the first start must all have arrived before the count is taken, or they would
  // be charged to the restart.
  twin.settle();
  size_t before = twin.pushes.size();
  twin.run([](Controller& c) -> loop::Task<void> {
    // The guard lives until the coroutine returns, so the whole restart runs with the lock held.
    auto guard = co_await peer(c)._lock.lock();
    co_await peer(c)._restart_slot("speak");
  }(t));
  // Counted as soon as the run returns, without another settle. The callers also count straight
  // after their setter, so both numbers cover the same stretch of work.
  return twin.pushes.size() - before;
}

// What a command left behind, to show that nothing happened.
struct Trace {
  // Only lengths are kept, so a snapshot can be taken from a temporary rig and compared later. A
  // changed config value does not show here; tests that care about the value compare it
  // separately.
  size_t saved, lines, pushes, speak_made, listen_made, journal;
  explicit Trace(const Rig& r)
      : saved(r.saved.size()),
        lines(r.lines.size()),
        pushes(r.pushes.size()),
        speak_made(r.speak.made.size()),
        listen_made(r.listen.made.size()),
        journal(r.journal.size()) {}
  // Memberwise: one more save, line, push, built mode or journal entry is enough to make two
  // traces differ.
  bool operator==(const Trace&) const = default;
};

// Every hook offered, each answering true.
void all_hooks(FakeMode& m) {
  // The answers are optional: a value means the mode offers the hook and returns that value, an
  // empty one that it lacks the hook. With all of them true no setter has a reason to fall back to
  // a restart.
  m.source_answer = m.my_language_answer = m.dialog_answer = m.reset_answer = m.hear_answer = m.monitor_answer =
      m.voice_answer = true;
  // The gain property is separate from the hearing hook's answer, so a mode can have the hook
  // without the property.
  m.offers_gain = true;
}

// ---------------------------------------------------------------------------
// The four 0-1 values share one conversion.

struct UnitCase {
  nlohmann::json value;
  std::optional<double> stored;  // nullopt: refused
  std::string shown;             // the literal after the prefix
};

// Every setter is run with every value, so a setter that got a conversion of its own would fail
// here under its own key.
TEST(Volumes, OneConversionForTheFourValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Numbers outside the range are clamped (1.5 gives 1, -0.2 gives 0), booleans count as 1 and 0,
  // and not-a-number gives 1. Text may carry surrounding blanks and a sign, but no hex, no decimal
  // comma and no trailing characters. The two long literals spell out 10^309, above the largest
  // double, and 10^-324, which would round to zero; both are refused although their written
  // exponent is harmless or absent.
  const std::vector<UnitCase> cases = {
      {1.5, 1.0, ""},          {-0.2, 0.0, ""},       {"0.25", 0.25, ""},         {" 1e-1 ", 0.1, ""},
      {true, 1.0, ""},         {false, 0.0, ""},      {1, 1.0, ""},               {"+0.5", 0.5, ""},
      {nan, 1.0, ""},          {"inf", 1.0, ""},      {"-Infinity", 0.0, ""},     {"NaN", 1.0, ""},
      {"1e999", {}, "'1e999'"}, {"\t.75\n", 0.75, ""}, {"abc", {}, "'abc'"},       {"0x1p-1", {}, "'0x1p-1'"},
      {"0.5x", {}, "'0.5x'"},  {"", {}, "''"},        {"  ", {}, "'  '"},         {nullptr, {}, "None"},
      {nlohmann::json::array(), {}, "[]"}, {{{"v", 1}}, {}, "{\"v\":1}"}, {"nan(1)", {}, "'nan(1)'"},
      {"--1", {}, "'--1'"},    {"1,5", {}, "'1,5'"},
      // Beyond a double either way: refused, never full or silent.
      {"1e-999", {}, "'1e-999'"},
      {"1" + std::string(309, '0') + "e-0", {}, "'1" + std::string(309, '0') + "e-0'"},
      {"0." + std::string(323, '0') + "1", {}, "'0." + std::string(323, '0') + "1'"},
  };
  struct Setter {
    const char* key;
    const char* prefix;
    // Reads back the one config field this setter owns, which lets the loop below check all four
    // the same way.
    std::function<double(const config::Config&)> read;
  };
  const std::vector<Setter> setters = {
      {"hear_volume", "hear volume must be 0-1: ", [](const config::Config& c) { return c.listener.hear_volume; }},
      {"room_volume", "oda sesi 0-1 arasi olmali: ", [](const config::Config& c) { return c.audio.room_volume; }},
      {"monitor_volume", "kendi sesin 0-1 arasi olmali: ",
       [](const config::Config& c) { return c.audio.monitor_volume; }},
      {"emote_intensity", "duygu gucu 0-1 arasi olmali: ",
       [](const config::Config& c) { return c.emotes.intensity; }},
  };
  for (const auto& setter : setters) {
    for (const auto& c : cases) {
      Rig rig;
      // The start value 0.42 equals none of the accepted results. An accepted value is therefore a
      // real change, which must be saved and pushed, and a refused one is recognised by 0.42 still
      // being there.
      rig.cfg.listener.hear_volume = rig.cfg.audio.room_volume = rig.cfg.audio.monitor_volume =
          rig.cfg.emotes.intensity = 0.42;
      rig.build();
      // A numeric not-a-number is dumped as null, so in a failure message that case looks like the
      // nullptr one; the expected values tell them apart.
      std::string why = std::string(setter.key) + " " + c.value.dump();
      std::string error = refusal(rig, set_msg(setter.key, c.value));
      if (c.stored) {
        EXPECT_EQ(error, "") << why;
        EXPECT_DOUBLE_EQ(setter.read(rig.cfg), *c.stored) << why;
        // This has to end the test on a mismatch, since the next check reads the first saved
        // entry.
        ASSERT_EQ(rig.saved.size(), 1u) << why;
        // The saved update nests the value under its section. Flattening leaves a single path and
        // value pair, so the first entry is the value whichever section the setter writes to. The
        // comparison is exact: the stored text must read back as the same double.
        EXPECT_EQ(nlohmann::json::parse(rig.saved[0]).flatten().begin()->get<double>(), *c.stored) << why;
        EXPECT_FALSE(rig.pushes.empty()) << why;
      } else {
        EXPECT_EQ(error, setter.prefix + c.shown) << why;
        EXPECT_DOUBLE_EQ(setter.read(rig.cfg), 0.42) << why;
        // A fresh rig serves as the baseline of a controller that did nothing, so the refusal may
        // not have saved, printed, pushed or built anything.
        EXPECT_EQ(Trace(rig), Trace(Rig())) << why;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Exact texts per setter family.

struct TextCase {
  // One message with its whole expected outcome. The error decides which half applies: with an
  // error the saved update and the line are not looked at, and the trace must be empty instead.
  nlohmann::json msg;
  std::string error;       // "" when accepted
  std::string saved = "";  // the saved update when accepted ("" for none)
  std::string line = "";   // the console line when accepted ("" for none)
};

TEST(Settings, FamiliesRefuseAndNormaliseAsTheirRulesSay) {
  // The refusal texts show how far each family normalises before it checks: the tier is quoted as
  // sent (' paid'), the theme after trimming and lower-casing (" Blue " appears as 'blue'). For
  // the favourites, "German" resolves to "de" and is dropped as a duplicate, unknown and non-text
  // entries are skipped, and "Turkish" becomes "tr", leaving ["de","tr"]. A voice name is saved as
  // given, but its opening bracket is escaped on the console, where brackets are markup.
  const std::vector<TextCase> cases = {
      // The backend is neither trimmed nor lower-cased.
      {set_msg("backend", " gemini_live"), "backend ' gemini_live' olmaz; secenekler: gemini_live, claude_pipeline"},
      {set_msg("backend", "GEMINI_LIVE"), "backend 'GEMINI_LIVE' olmaz; secenekler: gemini_live, claude_pipeline"},
      {set_msg("backend", nullptr), "backend 'None' olmaz; secenekler: gemini_live, claude_pipeline"},
      {set_msg("backend", "claude_pipeline"), "", R"({"translator":{"backend":"claude_pipeline"}})",
       "[cyan]  konusma arka ucu: claude_pipeline[/cyan]"},
      // Model names are trimmed, keep their case, and pass by prefix.
      {set_msg("dialog_model", " gemini-2.5-flash-native-audio-latest "), "",
       R"({"listener":{"dialog_model":"gemini-2.5-flash-native-audio-latest"}})"},
      {set_msg("dialog_model", "gemini-9-new"), "", R"({"listener":{"dialog_model":"gemini-9-new"}})"},
      {set_msg("dialog_model", "Gemini-9-new"), "sohbet modeli 'Gemini-9-new' olmaz; gemini-... ile baslamali"},
      {set_msg("dialog_model", "gemini"), "sohbet modeli 'gemini' olmaz; gemini-... ile baslamali"},
      {set_msg("llm_model", "claude-next"), "", R"({"llm":{"model":"claude-next"}})",
       "[cyan]  Claude modeli: claude-next[/cyan]"},
      {set_msg("llm_model", "gpt-4"), "Claude modeli 'gpt-4' olmaz; claude-... ile baslamali"},
      {set_msg("llm_model", "Claude-x"), "Claude modeli 'Claude-x' olmaz; claude-... ile baslamali"},
      // The wake gate alone is lower-cased.
      {set_msg("wake_gate", " GEMINI "), "", R"({"listener":{"wake_gate":"gemini"}})"},
      {set_msg("wake_gate", "off"), "cagri kapisi 'off' olmaz; secenekler: whisper, gemini"},
      // The tier is exact.
      {set_msg("tier", "Paid"), "tier 'Paid' olmaz; secenekler: free, paid"},
      {set_msg("tier", " paid"), "tier ' paid' olmaz; secenekler: free, paid"},
      {set_msg("tier", "paid"), "", R"({"gemini":{"tier":"paid"}})", "[cyan]  Gemini katmani: paid[/cyan]"},
      // Interface language and theme: every false-like value is the empty text.
      {set_msg("ui_language", " EN "), "", R"({"ui":{"language":"en"}})"},
      {set_msg("ui_language", nullptr), "ui language '': expected auto, en or tr"},
      {set_msg("ui_language", false), "ui language '': expected auto, en or tr"},
      {set_msg("ui_language", "de"), "ui language 'de': expected auto, en or tr"},
      {set_msg("ui_theme", " Dark "), "", ""},  // already dark: unchanged
      {set_msg("ui_theme", "LIGHT"), "", R"({"ui":{"theme":"light"}})"},
      {set_msg("ui_theme", false), "ui theme '': expected auto, dark or light"},
      {set_msg("ui_theme", 0), "ui theme '': expected auto, dark or light"},
      {set_msg("ui_theme", nullptr), "ui theme '': expected auto, dark or light"},
      {set_msg("ui_theme", " Blue "), "ui theme 'blue': expected auto, dark or light"},
      {set_msg("ui_favorites", "en"), "ui_favorites must be a list of language codes"},
      {set_msg("ui_favorites", nullptr), "ui_favorites must be a list of language codes"},
      {set_msg("ui_favorites", {{"a", 1}}), "ui_favorites must be a list of language codes"},
      {set_msg("ui_favorites", {"de", "German", "xx", 3, nullptr, "Turkish", "de"}), "",
       R"({"ui":{"favorites":["de","tr"]}})"},
      {set_msg("ui_favorites", nlohmann::json::array()), "", R"({"ui":{"favorites":[]}})"},
      // Voice ids and names.
      {set_msg("voice_id", " abc "), "", R"({"voice":{"voice_id":"abc","voice_name":"abc"}})",
       "[cyan]  ses: abc[/cyan]"},
      {set_msg("voice_id", nullptr), "ses kimligi bos olamaz"},
      {set_msg("voice_id", "   "), "ses kimligi bos olamaz"},
      {set_msg("voice_id", false), "ses kimligi bos olamaz"},
      {{{"type", "set"}, {"voice_id", "v1"}, {"voice_name", " Nova [b] "}}, "",
       R"({"voice":{"voice_id":"v1","voice_name":"Nova [b]"}})", "[cyan]  ses: Nova \\[b][/cyan]"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.build();
    std::string error = refusal(rig, c.msg);
    EXPECT_EQ(error, c.error) << c.msg.dump();
    // A refused case is finished here; the checks below are for accepted ones.
    if (!c.error.empty()) {
      EXPECT_EQ(Trace(rig), Trace(Rig())) << "a refusal changes nothing: " << c.msg.dump();
      continue;
    }
    // Accepted with nothing saved is the no-change outcome, as when " Dark " normalises to the
    // theme already in force.
    if (c.saved.empty()) {
      EXPECT_TRUE(rig.saved.empty()) << c.msg.dump();
    } else {
      EXPECT_THAT(rig.saved, ElementsAre(c.saved)) << c.msg.dump();
      EXPECT_EQ(rig.pushes.size(), 1u) << c.msg.dump();
    }
    // The console is compared only for cases that name a line.
    if (!c.line.empty()) {
      EXPECT_THAT(rig.lines, ElementsAre(c.line)) << c.msg.dump();
    }
  }
}

TEST(Settings, FavouritesLookAtTheFirstFortyEntriesOnlyAndKeepOrder) {
  Rig rig;
  auto& ctl = rig.build();
  // Forty unknown entries fill the window, which puts "de" at position 41. The result is an empty
  // list, and it is saved because it differs from the favourites the rig starts with.
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 40; ++i) list.push_back("nope");
  list.push_back("de");
  peer(ctl).set_ui_favorites(list);
  EXPECT_TRUE(ctl.state.ui.favorites.empty());
  EXPECT_THAT(rig.saved, ElementsAre(R"({"ui":{"favorites":[]}})"));
  // The same codes in another order are a change; the same order is not.
  peer(ctl).set_ui_favorites(nlohmann::json{"en", "de"});
  // The saves add up to three: the empty list, then en/de, then de/en. The fourth call resolves
  // "English" to "en", which gives the list already stored, so it saves nothing.
  peer(ctl).set_ui_favorites(nlohmann::json{"de", "en"});
  peer(ctl).set_ui_favorites(nlohmann::json{"de", "English"});
  EXPECT_EQ(rig.saved.size(), 3u);
  EXPECT_THAT(ctl.state.ui.favorites, ElementsAre("de", "en"));
  EXPECT_EQ(rig.cfg.ui.favorites, ctl.state.ui.favorites);
}

TEST(Settings, EveryFalseLikeSourceMeansAutomatic) {
  for (const nlohmann::json& value :
       {nlohmann::json(nullptr), nlohmann::json(""), nlohmann::json(false), nlohmann::json(0),
        nlohmann::json::array()}) {
    Rig rig;
    // Starting from a set language makes the first message a change. Had the source been automatic
    // already, the no-change rule would have hidden whether the value was understood.
    rig.cfg.translator.source_language = "tr";
    auto& ctl = rig.build();
    rig.run(ctl.handle(set_msg("source", value)));
    EXPECT_EQ(ctl.state.source, std::nullopt) << value.dump();
    EXPECT_EQ(rig.cfg.translator.source_language, std::nullopt) << value.dump();
    EXPECT_EQ(rig.pushes.size(), 1u) << value.dump();
    // The same message again: the source is now none, so the push count must stay at one.
    rig.run(ctl.handle(set_msg("source", value)));
    EXPECT_EQ(rig.pushes.size(), 1u) << "none equals none: " << value.dump();
  }
}

TEST(Settings, ASourceThatIsNotTextFailsAsAnUnexpectedErrorAndChangesNothing) {
  // All of these are true-like, so they get past the rule that false-like values mean automatic,
  // and none is text. The last braces build an object with one member, not a list.
  for (const nlohmann::json& value : {nlohmann::json(5), nlohmann::json(true), nlohmann::json::array({"de"}),
                                      nlohmann::json{{"code", "de"}}}) {
    Rig rig;
    rig.cfg.translator.source_language = "tr";
    auto& ctl = rig.build();
    // Three outcomes stay distinguishable: empty if nothing was thrown, a "refusal: " text for an
    // ordinary refusal, and the type name for anything else. Only the last may match, and the more
    // specific handler has to stand first for that.
    std::string kind;
    try {
      rig.run(ctl.handle(set_msg("source", value)));
    } catch (const config::InvalidValue& e) {
      kind = std::string("refusal: ") + e.what();
    } catch (const std::exception& e) {
      kind = kind_name(e);
    }
    // Not the language refusal: the page gets the failure as unexpected.
    EXPECT_EQ(kind, "std::invalid_argument") << value.dump();
    EXPECT_EQ(ctl.state.source, "tr") << value.dump();
    EXPECT_EQ(rig.cfg.translator.source_language, "tr") << value.dump();
    EXPECT_TRUE(rig.pushes.empty()) << value.dump();
  }
}

// ---------------------------------------------------------------------------
// An unchanged value does nothing at all.

TEST(Settings, UnchangedValueSavesPrintsHooksRestartsAndPushesNothing) {
  // The scope is declared before the rig, so the rig is destroyed first and the fake audio host
  // outlasts the controller that uses it.
  auto host = std::make_shared<platform::FakeAudioHost>();
  platform::ScopedAudioHost host_scope(host);
  int api = host->add_host_api("PulseAudio");
  host->add_device("CABLE Input (VB-Audio Virtual Cable)", api, 0, 2);
  Rig rig;
  rig.with_emotes = true;
  // These match the voice message in the list below; without them that message would be a change.
  rig.cfg.voice.voice_id = "v1";
  rig.cfg.voice.voice_name = "Nova";
  rig.speak.hooks = all_hooks;
  rig.listen.hooks = all_hooks;
  auto& ctl = rig.build();
  // Both slots must be running with all hooks offered. With a slot off, a needless hook call or
  // restart could not show up in the trace.
  rig.run(peer(ctl).set_speak("translate"));
  rig.run(peer(ctl).set_listen("assistant"));
  rig.settle();
  // Each message repeats the current value in another spelling: other case, extra blanks, text for
  // a number, null for none. The volumes differ by a tiny amount, such as 0.8500005 against 0.85,
  // and still count as equal. In the keys message the blank, null and zero values and the unknown
  // provider leave nothing to store.
  const std::vector<nlohmann::json> msgs = {
      set_msg("target", "English"),
      set_msg("source", nullptr),
      set_msg("my_language", "tr"),
      set_msg("backend", "gemini_live"),
      set_msg("dialog_model", " gemini-3.1-flash-live-preview "),
      set_msg("wake_gate", "Whisper"),
      set_msg("llm_model", "claude-opus-5"),
      set_msg("tier", "free"),
      set_msg("keys", {{"gemini", "  "}, {"anthropic", nullptr}, {"elevenlabs", 0}, {"openai", "k"}}),
      {{"type", "set"}, {"voice_id", " v1 "}, {"voice_name", "Nova"}},
      set_msg("emotes", false),
      set_msg("emote_intensity", 0.8500005),
      set_msg("headphones", "  Default "),
      set_msg("room_device", nullptr),
      set_msg("room_volume", "0.8000005"),
      set_msg("monitor", "yes"),
      set_msg("monitor_volume", 0.3),
      set_msg("input_device", "DEFAULT"),
      set_msg("output_device", " CABLE Input "),
      set_msg("hear_audio", 1),
      set_msg("hear_volume", 0.9000001),
      set_msg("ui_language", "Auto"),
      set_msg("ui_theme", "dark"),
      set_msg("ui_favorites", rig.cfg.ui.favorites),
  };
  for (const auto& msg : msgs) {
    // Taken anew for each message, so one that does leave something behind does not make the
    // following ones fail too. The settle before the comparison brings in work that was only
    // queued.
    Trace before(rig);
    EXPECT_EQ(refusal(rig, msg), "") << msg.dump();
    rig.settle();
    EXPECT_EQ(Trace(rig), before) << msg.dump();
  }
}

// ---------------------------------------------------------------------------
// A setting that cannot be stored is told on the bus, which every page
// hears, as a log message without a slot.

TEST(Saving, AStoreThatFailsIsToldToThePagesAndTheValueStaysInForce) {
  Rig rig;
  auto& ctl = rig.build();
  std::vector<state::Event> told;
  // Only log messages are collected; a state change may put other types on the same bus.
  auto unsubscribe = ctl.bus->subscribe([&](const state::Event& e) {
    if (e.value("type", "") == "log") told.push_back(e);
  });
  // Replaced after the build, so the failure hits the save of the command under test.
  peer(ctl).persist = [](const nlohmann::json&) { throw std::runtime_error("disk full [/x/config.local.yaml]"); };
  // The command itself reports success: the failed save is caught on the way and the new theme is
  // already in force.
  EXPECT_EQ(refusal(rig, set_msg("ui_theme", "light")), "");
  EXPECT_EQ(rig.cfg.ui.theme, "light");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].value("level", ""), "error");
  EXPECT_EQ(told[0].value("text", ""), "ayar kaydedilemedi (bu oturumda gecerli): disk full [/x/config.local.yaml]");
  EXPECT_EQ(told[0].value("code", ""), SETTINGS_NOT_SAVED);
  EXPECT_FALSE(told[0].contains("slot"));
  // The subscriber holds a reference to the local list, which is destroyed before the rig, so the
  // subscription has to end while the list still exists.
  unsubscribe();
}

// ---------------------------------------------------------------------------
// Restarts: the condition is read under the lock, off slots are skipped.

struct RestartCase {
  // The running modes and the backend before the message, and how many new mode objects each slot
  // must build because of it.
  const char* name;
  std::string backend, speak, listen;
  nlohmann::json msg;
  size_t speak_restarts, listen_restarts;
};

TEST(Restarts, SettersRestartWhatTheirConditionNames) {
  // Each group pairs a setting with slots that use it and slots that don't. The backend matters to
  // "translate" but not to "voice"; the wake gate to "assistant" but not to "understand"; the tier
  // to live translation and to a running listen slot. Storing two keys that both concern the
  // pipeline gives one restart, not two.
  const std::vector<RestartCase> cases = {
      {"backend/translate", "gemini_live", "translate", "understand", set_msg("backend", "claude_pipeline"), 1, 0},
      {"backend/voice", "gemini_live", "voice", "off", set_msg("backend", "claude_pipeline"), 0, 0},
      {"backend/off", "gemini_live", "off", "assistant", set_msg("backend", "claude_pipeline"), 0, 0},
      {"wake/assistant", "gemini_live", "translate", "assistant", set_msg("wake_gate", "gemini"), 0, 1},
      {"wake/understand", "gemini_live", "off", "understand", set_msg("wake_gate", "gemini"), 0, 0},
      {"llm/pipeline", "claude_pipeline", "translate", "assistant", set_msg("llm_model", "claude-x"), 1, 0},
      {"llm/live", "gemini_live", "translate", "off", set_msg("llm_model", "claude-x"), 0, 0},
      {"tier/both", "gemini_live", "translate", "autonomous", set_msg("tier", "paid"), 1, 1},
      {"tier/pipeline", "claude_pipeline", "translate", "off", set_msg("tier", "paid"), 0, 0},
      {"tier/off", "gemini_live", "off", "off", set_msg("tier", "paid"), 0, 0},
      {"keys/gemini-voice", "gemini_live", "voice", "understand", set_msg("keys", {{"gemini", "g-key-123456"}}), 0, 1},
      {"keys/live", "gemini_live", "translate", "off", set_msg("keys", {{"gemini", "g"}}), 1, 0},
      {"keys/live-other", "gemini_live", "translate", "assistant", set_msg("keys", {{"anthropic", "a"}}), 0, 0},
      {"keys/pipeline-once", "claude_pipeline", "translate", "understand",
       set_msg("keys", {{"elevenlabs", "e"}, {"anthropic", "a"}}), 1, 0},
      {"keys/voice", "gemini_live", "voice", "off", set_msg("keys", {{"elevenlabs", "e"}}), 1, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.with_optional_modes = true;
    rig.cfg.translator.backend = c.backend;
    auto& ctl = rig.build();
    // Storing is made a no-op, so the key cases exercise the restarts without writing a key
    // anywhere.
    peer(ctl).save_key = [](std::string_view, std::string_view) {};
    rig.run(peer(ctl).set_speak(c.speak));
    rig.run(peer(ctl).set_listen(c.listen));
    rig.settle();
    // The modes built by the two starts above are in this snapshot, so the differences below are
    // restarts alone.
    Trace before(rig);
    EXPECT_EQ(refusal(rig, c.msg), "") << c.name;
    rig.settle();
    EXPECT_EQ(rig.speak.made.size() - before.speak_made, c.speak_restarts) << c.name;
    EXPECT_EQ(rig.listen.made.size() - before.listen_made, c.listen_restarts) << c.name;
    EXPECT_EQ(ctl.state.speak.mode, c.speak) << c.name;
    EXPECT_EQ(ctl.state.listen.mode, c.listen) << c.name;
    // Even a message that restarts nothing has to push the changed state, as the "tier/off" case
    // shows with both slots off.
    ASSERT_GT(rig.pushes.size(), before.pushes) << c.name;
  }
}

TEST(Restarts, BackendChangeOfATranslatingSlotPushesOnceMoreThanItsRestart) {
  // Measured first, on its own rig, so the expected count below is the restart's pushes plus the
  // single one from the setter.
  size_t restart_pushes = speak_restart_pushes();
  Rig rig;
  rig.with_optional_modes = true;
  auto& ctl = rig.build();
  rig.run(peer(ctl).set_speak("translate"));
  rig.settle();
  size_t before = rig.pushes.size();
  // Drops what the start printed, so the check below sees only the lines of the backend change.
  rig.lines.clear();
  rig.run(peer(ctl).set_backend("claude_pipeline"));
  EXPECT_EQ(rig.pushes.size() - before, restart_pushes + 1);
  EXPECT_THAT(rig.lines, ElementsAre("[cyan]  konusma arka ucu: claude_pipeline[/cyan]"));
  EXPECT_EQ(rig.pushes.back().backend, "claude_pipeline");
}

// A slot switch that finishes while the setter waits for the lock decides.
TEST(Restarts, ConditionIsReadAfterTheLockIsHeld) {
  // Two mirrored rounds. With false, the slot runs and is stopped while the setter waits; with
  // true, it is off and gets started meanwhile. A condition read before the lock would give the
  // wrong answer in both.
  for (bool switch_on : {false, true}) {
    Rig rig;
    auto& ctl = rig.build();
    if (!switch_on) rig.run(peer(ctl).set_speak("translate"));
    rig.settle();
    loop::Event gate;
    // What the coroutine needs is passed as parameters, not captured: the lambda object is gone
    // after this statement, while the task goes on and would be left with dangling captures.
    auto holder = rig.loop.spawn("holder", [](Controller& c, loop::Event& g, bool on) -> loop::Task<void> {
      auto guard = co_await peer(c)._lock.lock();
      co_await g.wait();
      if (on) {
        peer(c)._start_or_reset("speak", "translate");
      } else {
        co_await peer(c)._stop_slot("speak");
      }
    }(ctl, gate, switch_on));
    // Lets the holder reach its wait with the lock taken. Without it the setter could get the lock
    // first and nothing would be contended.
    rig.settle();
    auto setter = rig.loop.spawn("setter", peer(ctl).set_tier("paid"));
    rig.settle();
    // Saved and printed before the lock; waiting now.
    EXPECT_THAT(rig.saved, ElementsAre(R"({"gemini":{"tier":"paid"}})"));
    EXPECT_FALSE(setter.done());
    // Counted while both tasks are blocked. In the switch-on round two modes follow, the holder's
    // start and then the setter's restart, hence the 2 below.
    size_t made = rig.speak.made.size();
    // The holder has to finish and release the lock before the setter can go on, so they are run
    // to their end in that order.
    gate.set();
    rig.run(std::move(holder));
    rig.run(std::move(setter));
    rig.settle();
    // Switched off meanwhile: no restart. Switched on meanwhile: restarted.
    EXPECT_EQ(rig.speak.made.size() - made, switch_on ? 2u : 0u) << switch_on;
    EXPECT_EQ(ctl.state.speak.mode, switch_on ? "translate" : "off");
  }
}

TEST(Restarts, FailingRestartKeepsTheValueFreesTheLockAndAddsNoPush) {
  // What a failing restart pushes by itself, on a twin rig.
  Rig twin;
  auto& t = twin.build();
  twin.run(peer(t).set_speak("translate"));
  twin.settle();
  // Set only once the slot is running, so the first start succeeds and the restart is the one that
  // fails.
  twin.speak.build_error = "cannot build";
  size_t before = twin.pushes.size();
  EXPECT_THROW(twin.run(peer(t)._restart_slot("speak")), testing::FakeError);
  size_t restart_pushes = twin.pushes.size() - before;

  Rig rig;
  auto& ctl = rig.build();
  rig.run(peer(ctl).set_speak("translate"));
  rig.settle();
  rig.speak.build_error = "cannot build";
  before = rig.pushes.size();
  // The builder's error reaches the sender as plain text without a code.
  EXPECT_EQ(refusal(rig, set_msg("tier", "paid")), "cannot build");
  // The setter's own push comes after the restart, so when the restart throws, only the restart's
  // pushes are seen.
  EXPECT_EQ(rig.pushes.size() - before, restart_pushes);
  // The setting is applied and saved before the restart is tried, so its failure does not roll the
  // tier back; the slot ends up off.
  EXPECT_EQ(rig.cfg.gemini.tier, "paid");
  EXPECT_EQ(ctl.state.tier, "paid");
  EXPECT_THAT(rig.saved, ElementsAre(R"({"gemini":{"tier":"paid"}})"));
  EXPECT_EQ(ctl.state.speak.mode, "off");
  EXPECT_EQ(rig.pushes.back().speak.mode, "off");
  // The lock is free for the next switch.
  rig.speak.build_error.clear();
  rig.run(peer(ctl).set_speak("translate"));
  EXPECT_EQ(ctl.state.speak.mode, "translate");
}

// ---------------------------------------------------------------------------
// Live hooks.

TEST(Hooks, OfferedAbsentAndSlotOff) {
  // Each setting is sent in three situations: hook offered, mode running without the hook, and
  // slot off. In all three it must be accepted and build no mode; the hook's journal entry may
  // appear only in the first.
  struct Case {
    const char* name;
    nlohmann::json msg;
    std::string entry;  // the journal entry of the hook when offered
  };
  const std::vector<Case> cases = {
      {"target", set_msg("target", "German"), ""},  // the fake records targets itself
      {"source", set_msg("source", "Deutsch"), "speak.source:de"},
      {"my_language", set_msg("my_language", "en"), "listen.my_language:en"},
      {"dialog_model", set_msg("dialog_model", "gemini-x"), "listen.dialog_model:gemini-x"},
      {"reset_listen", set_msg("reset_listen", true), "listen.reset:"},
      {"voice", {{"type", "set"}, {"voice_id", "v9"}, {"voice_name", "Ada"}}, "speak.voice:v9/Ada"},
  };
  for (const auto& c : cases) {
    // Variant 1 starts the slots with the fake's default answers, and variant 2 starts no slot at
    // all.
    for (int variant = 0; variant < 3; ++variant) {  // offered, absent, slot off
      Rig rig;
      if (variant == 0) rig.speak.hooks = rig.listen.hooks = all_hooks;
      auto& ctl = rig.build();
      if (variant < 2) {
        rig.run(peer(ctl).set_speak("translate"));
        rig.run(peer(ctl).set_listen("understand"));
      }
      rig.settle();
      size_t made = rig.speak.made.size() + rig.listen.made.size();
      EXPECT_EQ(refusal(rig, c.msg), "") << c.name;
      // The target case has no entry to look for, so it takes part only in the check that nothing
      // restarts.
      bool seen = !c.entry.empty() && std::find(rig.journal.begin(), rig.journal.end(), c.entry) != rig.journal.end();
      EXPECT_EQ(seen, variant == 0 && !c.entry.empty()) << c.name << " variant " << variant;
      EXPECT_EQ(rig.speak.made.size() + rig.listen.made.size(), made) << "hooks never restart: " << c.name;
    }
  }
}

struct HearCase {
  const char* name;
  std::string behavior;
  bool speak_to_vrchat;
  // Two independent traits: whether the mode has the hearing hook, and whether it has the property
  // that tells the gain its new settings lead to.
  bool offered, offers_gain;
  nlohmann::json msg;
  std::string hook;  // journal entry, "" for none
  size_t restarts;
};

TEST(Hooks, HearingGainFromTheModesOwnSettings) {
  // The gain handed over depends on the mode. Switching hearing off gives "understand" 0, while
  // "assistant" outside the game keeps 0.9. Without the gain property the hook gets the plain
  // volume, so 0.9 again. Speaking into the game, the hook is called with 0.5, answers false, and
  // one restart follows. A missing hook is not a refusal and restarts nothing.
  const std::vector<HearCase> cases = {
      {"understand off", "understand", true, true, true, set_msg("hear_audio", false), "listen.hear:0", 0},
      {"assistant off, not into the game", "assistant", false, true, true, set_msg("hear_audio", false),
       "listen.hear:0.9", 0},
      {"assistant into the game", "assistant", true, true, true, set_msg("hear_volume", 0.5), "listen.hear:0.5", 1},
      {"no gain property", "understand", true, true, false, set_msg("hear_audio", false), "listen.hear:0.9", 0},
      {"no hook", "assistant", true, false, true, set_msg("hear_volume", 0.5), "", 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.cfg.listener.speak_to_vrchat = c.speak_to_vrchat;
    // Runs for each mode the rig builds, so a mode made by a restart gets the same traits. The
    // captured case outlives the rig, which ends with the loop pass.
    rig.listen.hooks = [&c](FakeMode& m) {
      m.offers_gain = c.offers_gain;
      // The listen mode's rule: it cannot change the gain while it speaks
      // into the game.
      if (c.offered) m.hear_answer = !(m.cfg->listener.behavior != "understand" && m.cfg->listener.speak_to_vrchat);
    };
    auto& ctl = rig.build();
    rig.run(peer(ctl).set_listen(c.behavior));
    rig.settle();
    size_t made = rig.listen.made.size();
    // Starting the mode may leave entries of its own; only the hooks called by the message count.
    rig.journal.clear();
    EXPECT_EQ(refusal(rig, c.msg), "") << c.name;
    std::vector<std::string> hooks;
    for (const auto& e : rig.journal) {
      // A match at position 0 means the entry starts with the prefix; the gain follows it.
      if (e.rfind("listen.hear:", 0) == 0) hooks.push_back(e);
    }
    if (c.hook.empty()) {
      EXPECT_TRUE(hooks.empty()) << c.name;
    } else {
      EXPECT_THAT(hooks, ElementsAre(c.hook)) << c.name;
    }
    EXPECT_EQ(rig.listen.made.size() - made, c.restarts) << c.name;
    // The running mode's settings copy holds the new values (after a
    // restart, the new mode's fresh copy).
    EXPECT_EQ(rig.listen.made.back()->cfg->listener.hear_audio, rig.cfg.listener.hear_audio) << c.name;
    EXPECT_DOUBLE_EQ(rig.listen.made.back()->cfg->listener.hear_volume, rig.cfg.listener.hear_volume) << c.name;
    EXPECT_EQ(ctl.state.hear.enabled, rig.cfg.listener.hear_audio) << c.name;
    EXPECT_DOUBLE_EQ(ctl.state.hear.volume, rig.cfg.listener.hear_volume) << c.name;
  }
}

TEST(Hooks, HearingWithTheListenSlotOffSavesAndPushes) {
  Rig rig;
  auto& ctl = rig.build();
  rig.run(peer(ctl).set_hear_audio(false));
  EXPECT_THAT(rig.saved, ElementsAre(R"({"listener":{"hear_audio":false}})"));
  ASSERT_EQ(rig.pushes.size(), 1u);
  EXPECT_FALSE(rig.pushes[0].hear.enabled);
  // The switch and the volume are separate values: turning hearing off leaves the 0.9 in place for
  // when it is turned on again.
  EXPECT_DOUBLE_EQ(rig.pushes[0].hear.volume, 0.9);
}

TEST(Hooks, MonitorHookFalseRestartsTheSpeakSlotAndPushesTwice) {
  struct Case {
    // An empty answer stands for a mode without the monitor hook. It is not the same as false:
    // only an explicit false asks for a restart.
    std::optional<bool> answer;
    size_t restarts;
  };
  const size_t restart_pushes = speak_restart_pushes();
  for (const auto& c : {Case{true, 0}, Case{false, 1}, Case{std::nullopt, 0}}) {
    Rig rig;
    rig.speak.hooks = [&c](FakeMode& m) { m.monitor_answer = c.answer; };
    auto& ctl = rig.build();
    rig.run(peer(ctl).set_speak("translate"));
    rig.settle();
    size_t made = rig.speak.made.size();
    size_t before = rig.pushes.size();
    rig.lines.clear();
    rig.run(peer(ctl).set_monitor(false));
    EXPECT_THAT(rig.lines, ElementsAre("[cyan]  kendi sesin: kapali[/cyan]"));
    EXPECT_EQ(rig.speak.made.size() - made, c.restarts);
    // The restart's pushes, then the apply step's.
    size_t pushes = rig.pushes.size() - before;
    // With a restart the expected count is the measured number plus one, otherwise just one. The
    // message prints 0 or 1 for the answer and 2 for a missing hook.
    EXPECT_EQ(pushes, (c.restarts ? restart_pushes : 0u) + 1u) << "answer " << (c.answer ? int(*c.answer) : 2);
    EXPECT_FALSE(rig.pushes.back().audio.monitor_enabled);
  }
  // While the monitor is off, a new volume hands the mode 0.
  Rig rig;
  // Second half: the monitor is off from the start, so a new volume must be kept and saved without
  // becoming audible.
  rig.cfg.audio.monitor_enabled = false;
  rig.speak.hooks = all_hooks;
  auto& ctl = rig.build();
  rig.run(peer(ctl).set_speak("translate"));
  rig.settle();
  rig.run(peer(ctl).set_monitor_volume("0.6"));
  // The mode hears 0 while the config and the state take 0.6, the value that will apply once the
  // monitor is switched on.
  EXPECT_EQ(rig.journal.back(), "speak.monitor:0");
  EXPECT_THAT(rig.saved, ElementsAre(R"({"audio":{"monitor_volume":0.6}})"));
  EXPECT_DOUBLE_EQ(ctl.state.audio.monitor_volume, 0.6);
}

// ---------------------------------------------------------------------------
// Emotions.

TEST(Emotes, SwitchSavesWhatTheRuntimeReportsAndWarns) {
  // The flags describe the fake runtime: whether there is one, whether it can be enabled, whether
  // it can run, and what its map reports about the avatar.
  struct Case {
    const char* name;
    bool runtime, can_enable, can_run, supported;
    std::string avatar;
    std::string saved, line;
  };
  // What is saved is the runtime's own state, not the request: without a runtime it is false,
  // though true was asked for. Not being able to run still saves true and only warns. An avatar
  // without a name is called 'avatar' in the warning, and a bracket in a name is escaped for the
  // console.
  const std::vector<Case> cases = {
      {"null runtime", false, false, false, false, "", R"({"emotes":{"enabled":false}})",
       "[yellow]  avatar duygulari acilamadi: OSC istemcisi kurulamadi[/yellow]"},
      {"no OSC", true, true, false, false, "", R"({"emotes":{"enabled":true}})",
       "[yellow]  avatar duygulari acilamadi: OSC istemcisi kurulamadi[/yellow]"},
      {"unsupported named", true, true, true, false, "Robo [x]", R"({"emotes":{"enabled":true}})",
       "[yellow]  'Robo \\[x]' surulebilir ifade parametresi sunmuyor; duygular sessiz kalir.[/yellow]"},
      {"unsupported unnamed", true, true, true, false, "", R"({"emotes":{"enabled":true}})",
       "[yellow]  'avatar' surulebilir ifade parametresi sunmuyor; duygular sessiz kalir.[/yellow]"},
      {"supported", true, true, true, true, "Kit", R"({"emotes":{"enabled":true}})", ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.with_emotes = c.runtime;
    auto& ctl = rig.build();
    if (c.runtime) {
      rig.emotes->can_enable = c.can_enable;
      rig.emotes->can_run = c.can_run;
      rig.emotes->map["supported"] = c.supported;
      rig.emotes->map["avatar"] = c.avatar;
    }
    peer(ctl).set_emotes(true);
    EXPECT_THAT(rig.saved, ElementsAre(c.saved)) << c.name;
    if (c.line.empty()) {
      EXPECT_TRUE(rig.lines.empty()) << c.name;
    } else {
      EXPECT_THAT(rig.lines, ElementsAre(c.line)) << c.name;
    }
    ASSERT_EQ(rig.pushes.size(), 1u) << c.name;
    // The pushed state follows the same rule as the saved one: on only if a runtime exists and let
    // itself be enabled.
    EXPECT_EQ(rig.pushes[0].emotes.enabled, c.runtime && c.can_enable) << c.name;
  }
  // Already on: nothing at all, not even the slots.
  Rig rig;
  rig.with_emotes = true;
  auto& ctl = rig.build();
  // The runtime already reports itself as on, so the request is no change. The journal is cleared
  // so that any call on the runtime, even a repeated enable, would show.
  rig.emotes->map["enabled"] = true;
  rig.journal.clear();
  peer(ctl).set_emotes(true);
  EXPECT_TRUE(rig.journal.empty());
  EXPECT_TRUE(rig.pushes.empty());
}

TEST(Emotes, FailedIntensityIsPutBackSoARetryReachesTheRuntime) {
  Rig rig;
  rig.with_emotes = true;
  rig.build();
  rig.emotes->intensity_error = "osc down";
  // The 2 is clamped to 1 before the runtime gets it, which is why the journal below shows 1 for
  // both attempts.
  EXPECT_EQ(refusal(rig, set_msg("emote_intensity", 2)), "osc down");
  // The old 0.85 has to be back in the config. If the 1 had stayed, the retry would count as
  // unchanged and never reach the runtime.
  EXPECT_DOUBLE_EQ(rig.cfg.emotes.intensity, 0.85);
  EXPECT_TRUE(rig.saved.empty());
  EXPECT_TRUE(rig.pushes.empty());
  rig.emotes->intensity_error.clear();
  EXPECT_EQ(refusal(rig, set_msg("emote_intensity", 2)), "");
  EXPECT_THAT(rig.journal, ElementsAre("emotes.intensity:1", "emotes.intensity:1"));
  EXPECT_THAT(rig.saved, ElementsAre(R"({"emotes":{"intensity":1.0}})"));
  EXPECT_EQ(rig.pushes.size(), 1u);
}

TEST(Emotes, TestMapAndRefreshPassThrough) {
  struct Case {
    nlohmann::json spec;
    std::string call;  // "" when refused
  };
  // Empty, zero and false names become None, and a number as a name becomes its text. Numeric
  // values are cut toward zero (2.9 gives 2, -2.9 gives -2) and true gives 1, but text must be a
  // whole decimal number, so "2.5" is refused. An empty value means None, while a single blank is
  // refused.
  const std::vector<Case> cases = {
      {{{"emotion", ""}, {"value", ""}}, "emotes.test:None/None/None"},
      {{{"emotion", "joy"}, {"gesture", "wave"}, {"value", 2.9}}, "emotes.test:joy/wave/2"},
      {{{"emotion", 0}, {"gesture", false}, {"value", -2.9}}, "emotes.test:None/None/-2"},
      {{{"value", " 7 "}}, "emotes.test:None/None/7"},
      {{{"value", "+3"}}, "emotes.test:None/None/3"},
      {{{"value", true}}, "emotes.test:None/None/1"},
      {{{"value", nullptr}, {"emotion", 5}}, "emotes.test:5/None/None"},
      {{{"value", "2.5"}}, ""},
      {{{"value", " "}}, ""},
      {{{"value", "0x10"}}, ""},
      {{{"value", nlohmann::json::array()}}, ""},
      {{{"value", {{"a", 1}}}}, ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.with_emotes = true;
    rig.build();
    std::string error = refusal(rig, set_msg("emote_test", c.spec));
    if (c.call.empty()) {
      // Only the fixed start of the text is compared; the rejected value that follows it differs
      // per case.
      EXPECT_THAT(error, HasSubstr("duygu testi degeri tam sayi olmali: ")) << c.spec.dump();
      EXPECT_TRUE(rig.journal.empty()) << c.spec.dump();
    } else {
      EXPECT_EQ(error, "") << c.spec.dump();
      EXPECT_THAT(rig.journal, ElementsAre(c.call)) << c.spec.dump();
    }
    // Holds for accepted tests too: trying an emotion changes no setting, so there is nothing to
    // save or push.
    EXPECT_TRUE(rig.pushes.empty());
    EXPECT_TRUE(rig.saved.empty());
  }
  Rig rig;
  rig.with_emotes = true;
  rig.build();
  nlohmann::json mapping = {{"joy", {{"param", "Smile"}, {"weight", 0.5}}}};
  // Two settings in one message. The false refresh calls nothing, so the single refresh in the
  // journal comes from the second command, and each command accounts for one push.
  rig.run(rig.ctl->handle({{"type", "set"}, {"emote_map", mapping}, {"emote_refresh", false}}));
  rig.run(rig.ctl->handle({{"type", "set"}, {"emote_refresh", true}}));
  EXPECT_THAT(rig.journal, ElementsAre("emotes.map:" + mapping.dump(), "emotes.refresh"));
  EXPECT_TRUE(rig.saved.empty());
  EXPECT_EQ(rig.pushes.size(), 2u);
}

// ---------------------------------------------------------------------------
// Keys.

TEST(Keys, StoredMaskedAnnouncedInOrder) {
  Rig rig;
  auto& ctl = rig.build();
  std::vector<std::string> stored;
  peer(ctl).save_key = [&](std::string_view name, std::string_view value) {
    stored.push_back(std::string(name) + "=" + std::string(value));
  };
  // JSON object members are kept sorted by name, so anthropic is stored before gemini although it
  // was written second. Blanks around a key are trimmed, a number is stored as its text, and
  // "Gemini" with a capital is not a known provider and is skipped.
  rig.run(ctl.handle(set_msg("keys", {{"gemini", " 123456789012 "}, {"anthropic", 12345}, {"Gemini", "x"}})));
  EXPECT_THAT(stored, ElementsAre("ANTHROPIC_API_KEY=12345", "GEMINI_API_KEY=123456789012"));
  EXPECT_EQ(rig.cfg.anthropic_api_key, "12345");
  EXPECT_EQ(rig.cfg.gemini_api_key, "123456789012");
  EXPECT_THAT(rig.lines, ElementsAre("[cyan]  anahtar kaydedildi: anthropic, gemini[/cyan]"));
  // The mask shows the last four characters of the 12-character key but none of the 5-character
  // one, where four would give away nearly all of it. A provider without a key has an empty text.
  EXPECT_EQ(ctl.state.keys.at("gemini"), "••••9012");
  EXPECT_EQ(ctl.state.keys.at("anthropic"), "••••");
  EXPECT_EQ(ctl.state.keys.at("elevenlabs"), "");
  EXPECT_EQ(rig.pushes.size(), 1u);
  // The same key again is stored again.
  rig.run(ctl.handle(set_msg("keys", {{"anthropic", 12345}})));
  // Two stores from the first message and one from this one: keys are exempt from the no-change
  // rule.
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_EQ(rig.pushes.size(), 2u);
}

TEST(Keys, FailureAtAProviderStillAppliesTheOnesStoredBeforeIt) {
  Rig rig;
  rig.with_optional_modes = true;
  rig.cfg.translator.backend = "claude_pipeline";
  auto& ctl = rig.build();
  rig.run(peer(ctl).set_speak("translate"));
  rig.run(peer(ctl).set_listen("understand"));
  rig.settle();
  std::vector<std::string> stored;
  // Fails for one provider only, the one in the middle of the order, so the test can tell what
  // happens before it from what happens after it.
  peer(ctl).save_key = [&](std::string_view name, std::string_view value) {
    if (name == "ELEVENLABS_API_KEY") throw config::InvalidValue("anahtar tek satir olmali");
    stored.push_back(std::string(name) + "=" + std::string(value));
  };
  size_t speak_made = rig.speak.made.size(), listen_made = rig.listen.made.size();
  size_t before = rig.pushes.size();
  // The message's members come in name order: anthropic, elevenlabs, gemini.
  EXPECT_EQ(refusal(rig, set_msg("keys", {{"anthropic", "a-secret-1"}, {"elevenlabs", "e\nb"}, {"gemini", "g"}})),
            "anahtar tek satir olmali");
  // The loop stops at the failure: anthropic was stored already, and gemini, which comes later, is
  // never tried.
  EXPECT_THAT(stored, ElementsAre("ANTHROPIC_API_KEY=a-secret-1"));
  EXPECT_EQ(rig.cfg.anthropic_api_key, "a-secret-1");
  EXPECT_EQ(rig.cfg.elevenlabs_api_key, std::nullopt);
  EXPECT_EQ(rig.cfg.gemini_api_key, std::nullopt);
  EXPECT_EQ(ctl.state.keys.at("anthropic"), "••••et-1");
  EXPECT_THAT(rig.lines, ::testing::Contains("[cyan]  anahtar kaydedildi: anthropic[/cyan]"));
  // The pipeline speak slot restarts for the stored anthropic key; the
  // listen slot would need a gemini key.
  EXPECT_EQ(rig.speak.made.size() - speak_made, 1u);
  EXPECT_EQ(rig.listen.made.size() - listen_made, 0u);
  // The push goes out although the command ends in an error; without it the pages would not learn
  // of the key that was stored.
  ASSERT_GT(rig.pushes.size(), before);
  EXPECT_EQ(rig.pushes.back().keys.at("anthropic"), "••••et-1");
  // The part "secret" lies outside the four characters the mask shows, so finding it in a line
  // would mean the key itself was printed.
  for (const auto& line : rig.lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("secret"))) << line;
}

}  // namespace
}  // namespace zorvik::control
