// The listen mode without devices: construction, derived settings, live
// hooks, session factories and the queue helpers, then whole runs on fake
// ports (room, speaker, scripted sessions, a fake transcriber).
#include "zorvik/modes/listener.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_live/fake_live_server.h"
#include "support/listener_fakes.h"
#include "support/listener_mode_peer.h"
#include "support/speak_peers.h"
#include "support/temp_dir.h"
#include "support/threads.h"
#include "zorvik/audio/capture.h"
#include "zorvik/config/config.h"
#include "zorvik/state/events.h"
#include "zorvik/gemini/protocol.h"
#include "zorvik/gemini/providers.h"
#include "zorvik/gemini/session.h"
#include "zorvik/llm/prompts.h"
#include "zorvik/app/registry.h"
#include "zorvik/stt/whisper.h"

namespace zorvik::modes {
namespace {

using ::zorvik::testing::listen_peer;
using namespace ::zorvik::testing::listen;
using loop::Loop;
using loop::Task;

// --- construction ----------------------------------------------------------------------

TEST(ListenerConstruction, RefusesSettingsInOrderWithTheirTexts) {
  // The error column is compared as a prefix of the thrown message. The rows fix the order of the
  // checks: "bogus" with "cloud" is wrong in both settings, yet the behavior error is expected, so
  // behavior is checked before wake_gate. Behavior must match exactly, case and spaces included,
  // while "  GEMINI " passes as a wake gate.
  struct Case {
    std::string behavior;
    std::string wake_gate;
    std::string language;
    std::string error;  // empty: accepted
  } cases[] = {
      {"Understand", "whisper", "tr", "listener.behavior 'Understand' olmaz; secenekler: understand, assistant, autonomous"},
      {" understand", "whisper", "tr", "listener.behavior ' understand' olmaz; secenekler: understand, assistant, autonomous"},
      {"understand", "  GEMINI ", "tr", ""},
      {"understand", "cloud", "tr", "listener.wake_gate 'cloud' olmaz; secenekler: whisper, gemini"},
      {"bogus", "cloud", "tr", "listener.behavior 'bogus' olmaz; secenekler: understand, assistant, autonomous"},
      {"assistant", "whisper", "klingon", "Bilinmeyen dil: 'klingon'"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.cfg.listener.wake_gate = c.wake_gate;
    f.cfg.listener.my_language = c.language;
    try {
      f.build(c.behavior);
      // Reached when construction accepted the settings, so a row that names an error fails here
      // instead of passing silently.
      EXPECT_EQ(c.error, "") << c.behavior << "/" << c.wake_gate;
    } catch (const std::exception& e) {
      // An accepted row that throws must fail on this line: its empty error is a prefix of any
      // text, so the prefix check below would let it through.
      EXPECT_NE(c.error, "") << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

// Construction trims and lower-cases the wake gate and turns a language name into its code
// ("English" becomes "en"). The timers start from a common point, so a new mode does not look as
// if it had heard speech that still waits for a turn.
TEST(ListenerConstruction, NormalisesAndStartsIdle) {
  Fixture f;
  f.cfg.listener.wake_gate = "  GEMINI ";
  f.cfg.listener.my_language = "English";
  ListenerMode& m = f.build("assistant");
  auto p = listen_peer(m);
  EXPECT_EQ(m.wake_gate, "gemini");
  EXPECT_EQ(m.my_language, "en");
  EXPECT_EQ(p.last_speech_at(), p.last_turn_at());
  EXPECT_GE(p.context_since(), p.last_turn_at());
  // Paid tier, no budget set: no local budget.
  EXPECT_EQ(m.guard()->budget, 0);
  EXPECT_EQ(f.journal.all().size(), 0u);  // nothing opened
}

// The mode is constructed directly so that set_events can be called late. Input noted before that
// must not fail and must not emit an event, but it is still counted.
TEST(ListenerConstruction, EventsBeforeTheControllerAssignsThemReachNoOne) {
  Fixture f;
  f.cfg.listener.behavior = "understand";
  ListenerMode m(f.cfg, f.console, f.parts());
  float block[4] = {0.5f, -0.25f, 0.0f, 0.1f};
  listen_peer(m)._note_input(std::span<const float>(block, 4));
  EXPECT_TRUE(f.of_type("level").empty());
  m.set_events(std::make_shared<state::SlotEvents>(f.bus, "listen"));
  listen_peer(m)._note_input(std::span<const float>(block, 4));
  auto levels = f.of_type("level");
  ASSERT_EQ(levels.size(), 1u);
  // The level is the largest absolute sample of the block: of 0.5, -0.25, 0.0 and 0.1 it is 0.5.
  EXPECT_DOUBLE_EQ(levels[0]["value"].get<double>(), 0.5);
  // Both blocks of four samples count, including the one noted before the events were set. Tests
  // that feed a lot of audio use this counter to learn how far the reader has come.
  EXPECT_EQ(listen_peer(m).samples_seen(), 8);
}

// --- derived settings --------------------------------------------------------------------

TEST(ListenerSettings, InterruptFeedbackAndHearing) {
  // A real flag maps straight to "on" or "off". Text is trimmed and compared without regard to
  // case, so " Yes " is "on" and "FALSE" is "off"; text that is neither, such as "" or "1", falls
  // back to "auto".
  struct Interrupt {
    config::FlagOrText value;
    std::string mode;
  } interrupts[] = {{true, "on"},          {false, "off"},           {std::string(" Yes "), "on"},
                    {std::string("FALSE"), "off"}, {std::string("auto"), "auto"}, {std::string(""), "auto"},
                    {std::string("1"), "auto"}};
  for (const auto& c : interrupts) {
    Fixture f;
    f.cfg.listener.allow_interruption = c.value;
    EXPECT_EQ(f.build().interrupt_mode(), c.mode);
  }
  // Only the exact text "auto" is resolved: to "open" when a room device is configured and to
  // "mute" when none is. Other values pass through untouched, which is why "Auto" comes back as
  // "Auto" even without a room device.
  struct Feedback {
    std::string setting;
    bool room;
    std::string mode;
  } feedbacks[] = {{"auto", true, "open"}, {"auto", false, "mute"}, {"mute", true, "mute"},
                   {"open", false, "open"}, {"Auto", false, "Auto"}};
  for (const auto& c : feedbacks) {
    Fixture f;
    f.cfg.listener.feedback_mode = c.setting;
    if (c.room) f.cfg.audio.room_device = "Room Cable";
    EXPECT_EQ(f.build().feedback_mode(), c.mode) << c.setting;
  }
  // hear_audio switches the sound in understand alone: off gives a gain of 0 whatever the volume.
  // The assistant speaks its answers, so it keeps hear_volume as its gain (0.4 here) although
  // hear_audio is off.
  struct Hearing {
    std::string behavior;
    bool hear;
    double volume;
    double gain;
  } hearings[] = {{"understand", false, 0.9, 0.0}, {"understand", true, 0.9, 0.9}, {"assistant", false, 0.4, 0.4}};
  for (const auto& c : hearings) {
    Fixture f;
    f.cfg.listener.hear_audio = c.hear;
    f.cfg.listener.hear_volume = c.volume;
    EXPECT_DOUBLE_EQ(*f.build(c.behavior).hear_gain(), c.gain) << c.behavior;
  }
}

TEST(ListenerSettings, StreamingVoiceAndBudget) {
  // The gated runner is used for one pair, assistant with the whisper gate; the other pairs
  // stream. The player's own voice is needed for streaming only when the assistant is called by
  // Gemini, since the session itself must then hear the wake word.
  struct Case {
    std::string behavior;
    std::string gate;
    bool streaming;
    bool my_voice;
  } cases[] = {{"assistant", "whisper", false, false}, {"assistant", "gemini", true, true},
               {"understand", "whisper", true, false}, {"autonomous", "whisper", true, false},
               {"autonomous", "gemini", true, false}};
  for (const auto& c : cases) {
    Fixture f;
    f.cfg.listener.wake_gate = c.gate;
    auto p = listen_peer(f.build(c.behavior));
    EXPECT_EQ(p._streaming(), c.streaming) << c.behavior << "/" << c.gate;
    EXPECT_EQ(p._needs_my_voice(), c.my_voice) << c.behavior << "/" << c.gate;
  }
  // The two budgets are set to different values to show which one a behavior reads: understand
  // takes gemini.tpm_budget (1000), the assistant takes listener.tpm_budget (2000). The guard
  // checked last belongs to the assistant, the mode built last.
  Fixture f;
  f.cfg.gemini.tpm_budget = 1000;
  f.cfg.listener.tpm_budget = 2000;
  EXPECT_EQ(listen_peer(f.build("understand"))._budget(), 1000);
  EXPECT_EQ(listen_peer(f.build("assistant"))._budget(), 2000);
  EXPECT_EQ(f.mode->guard()->budget, 2000);
}

// --- live hooks ----------------------------------------------------------------------------

TEST(ListenerHooks, HearVolume) {
  // A volume change is refused when the mode speaks into VRChat, which assistant and autonomous do
  // if speak_to_vrchat is set, because the gain would then change what others hear. Understand
  // ignores that setting and takes the change.
  struct Case {
    std::string behavior;
    bool speak_to_vrchat;
    bool taken;
  } cases[] = {{"assistant", true, false}, {"autonomous", true, false}, {"assistant", false, true},
               {"understand", true, true}};
  for (const auto& c : cases) {
    Fixture f;
    f.cfg.listener.speak_to_vrchat = c.speak_to_vrchat;
    ListenerMode& m = f.build(c.behavior);
    EXPECT_EQ(m.request_hear_volume(0.3), true);  // no speaker yet: nothing to do
    FakeSpeaker speaker(f.journal);
    listen_peer(m).use_speaker(&speaker);
    // A negative request is clamped, so -0.5 sets the gain to 0.0. A refused request must leave
    // the gain alone, hence the expected 1.0 in those rows.
    EXPECT_EQ(m.request_hear_volume(-0.5), c.taken) << c.behavior;
    EXPECT_DOUBLE_EQ(speaker.gain, c.taken ? 0.0 : 1.0) << c.behavior;
    // The speaker is a local of this pass and is destroyed before the fixture that owns the mode,
    // so the mode must let go of its pointer first.
    listen_peer(m).use_speaker(nullptr);
  }
}

// The request hooks compare the new value with the current one. A change sets two flags: restart
// ends the present session, and fresh makes the next one open without the old handle. An unchanged
// value must set neither, or a settings refresh would throw the conversation away.
TEST(ListenerHooks, LanguageModelAndReplyLanguageRestartOnlyOnAChange) {
  Fixture f;
  ListenerMode& m = f.build("assistant");
  auto p = listen_peer(m);
  m.request_my_language("tr");
  EXPECT_TRUE(f.lines.empty());
  EXPECT_FALSE(p.fresh() || p.restart_set());
  m.request_my_language("de");
  EXPECT_EQ(m.my_language, "de");
  EXPECT_EQ(f.lines.size(), 1u);
  EXPECT_TRUE(f.printed("dilim: German"));
  EXPECT_TRUE(p.fresh() && p.restart_set());

  Fixture g;
  ListenerMode& d = g.build("assistant");
  auto dp = listen_peer(d);
  // The guard is compared by identity: asking for the model already in use must keep the same
  // guard object and with it the usage counted so far. A different model gets a new guard.
  const auto before = d.guard();
  d.request_dialog_model(g.cfg.listener.dialog_model);
  EXPECT_EQ(d.guard(), before);
  EXPECT_FALSE(dp.fresh());
  d.request_dialog_model("gemini-2.5-flash-native-audio-preview");
  EXPECT_NE(d.guard(), before);
  EXPECT_EQ(d.session_model(), "gemini-2.5-flash-native-audio-preview");
  EXPECT_TRUE(dp.fresh() && dp.restart_set());
  EXPECT_TRUE(g.printed("sohbet modeli: gemini-2.5-flash-native-audio-preview"));

  Fixture h;
  ListenerMode& r = h.build("autonomous");
  // "match" is already the configured reply language, so this request changes nothing and sets no
  // flag.
  r.request_reply_language("match");
  EXPECT_FALSE(listen_peer(r).fresh());
  r.request_reply_language("en");
  EXPECT_EQ(h.cfg.listener.reply_language, "en");
  EXPECT_TRUE(listen_peer(r).fresh() && listen_peer(r).restart_set());

  // Understand has no spoken reply whose language could change, so the new value is stored in the
  // config but the running translation session is left alone.
  Fixture u;
  ListenerMode& t = u.build("understand");
  t.request_reply_language("en");
  EXPECT_EQ(u.cfg.listener.reply_language, "en");
  EXPECT_FALSE(listen_peer(t).fresh());
}

// --- session factories ------------------------------------------------------------------------

TEST(ListenerSessions, SystemPromptWakeWordsAndReplyLanguage) {
  // The prompt is the companion text followed by additions, with the {names} placeholder replaced
  // by the wake words joined with " / ". It is built anew from the config on each call, which is
  // why changing reply_language after the build shows in the next prompt.
  Fixture f;
  f.cfg.listener.wake_words = {"asistan", "assistant"};
  auto p = listen_peer(f.build("assistant"));
  const std::string prompt = p._system_prompt();
  EXPECT_EQ(prompt.rfind(std::string(llm::COMPANION_SYSTEM), 0), 0u);
  EXPECT_NE(prompt.find("asistan / assistant"), std::string::npos);
  EXPECT_EQ(prompt.find("{names}"), std::string::npos);
  f.cfg.listener.reply_language = "en";
  EXPECT_NE(p._system_prompt().find("Always reply in English, whatever language you hear."), std::string::npos);
  // The reply language is not normalised at this point: "Match" with a capital is not the accepted
  // "match", and building the prompt throws instead of quietly choosing a language.
  f.cfg.listener.reply_language = "Match";
  EXPECT_THROW((void)p._system_prompt(), std::exception);

  Fixture a;
  auto ap = listen_peer(a.build("autonomous"));
  // Autonomous is not called by name, so its prompt is exactly the base text plus its extra part:
  // no wake words, and no reply-language sentence under the default setting.
  EXPECT_EQ(ap._system_prompt(), std::string(llm::COMPANION_SYSTEM) + std::string(llm::AUTONOMOUS_EXTRA));
}

// A client is bound to one API version, so the cache is keyed by that version and not by session.
// Two sessions of the same model share a client; a model that needs another version adds a second
// client and keeps the first.
TEST(ListenerSessions, ClientsAreCachedPerApiVersion) {
  Fixture f;
  f.cfg.listener.proactive_audio = true;
  ListenerMode& m = f.build("assistant");
  auto p = listen_peer(m);
  gemini::LiveCallbacks cb;
  // The default dialog model is a Gemini 3 live model: no API version.
  (void)p._dialog_session(cb);
  (void)p._dialog_session(cb);
  EXPECT_EQ(f.clients_built, 1);
  // With proactive_audio on, this model needs an explicit API version, which is a new cache key:
  // the count goes from one to two.
  f.cfg.listener.dialog_model = "gemini-2.5-flash-native-audio-preview";
  (void)p._dialog_session(cb);
  EXPECT_EQ(f.clients_built, 2);
  EXPECT_EQ(p.cached_clients(), 2u);

  Fixture k;
  k.cfg.gemini_api_key = std::nullopt;
  auto kp = listen_peer(k.build("assistant"));
  // Without a key the call throws before anything is stored, so a failed attempt leaves no
  // half-built client in the cache.
  EXPECT_THROW((void)kp._dialog_session(cb), std::exception);
  EXPECT_EQ(kp.cached_clients(), 0u);
}

// The relay's client provider is used for understand sessions alone; an assistant given the same
// provider keeps its own. The config asks for the target language to be echoed, yet the encoded
// setup must still say false, because the mode overrides that setting for the listen slot.
TEST(ListenerSessions, RelayOnlyForUnderstandAndEchoAlwaysOff) {
  auto relay = std::make_shared<gemini::DirectClients>(std::string("relay-key"));
  Fixture f;
  f.cfg.gemini.echo_target_language = true;
  ListenerMode& m = f.build("understand");
  m.set_clients(relay);
  auto p = listen_peer(m);
  EXPECT_EQ(p._session_clients(), relay);
  auto session = p._translate_session(gemini::LiveCallbacks{});
  const std::string setup = gemini::encode_setup(session->model(), session->config());
  EXPECT_NE(setup.find("\"echoTargetLanguage\":false"), std::string::npos) << setup;
  EXPECT_EQ(f.clients_built, 0);  // the relay's provider, no own client

  Fixture a;
  ListenerMode& d = a.build("assistant");
  d.set_clients(relay);
  EXPECT_NE(listen_peer(d)._session_clients(), relay);
}

// --- queue and task helpers --------------------------------------------------------------------

TEST(ListenerHelpers, Pcm16) {
  // Samples are scaled by 32767, truncated toward zero and then clamped. So 0.5 gives 16383.5 and
  // becomes 16383, -1.0 gives -32767, and the lowest value -32768 is reached only by input beyond
  // full scale such as -1.5.
  const float in[] = {0.0f, 1.0f, -1.0f, 1.5f, -1.5f, 0.5f, -0.5f};
  const std::int16_t want[] = {0, 32767, -32767, 32767, -32768, 16383, -16383};
  const std::string out = listener::_to_pcm16(in);
  ASSERT_EQ(out.size(), 14u);
  for (int i = 0; i < 7; ++i) {
    // The two bytes are joined low byte first. The casts to an unsigned byte come first because a
    // plain char may be signed, and sign extension of the low byte would then overwrite the high
    // one.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(out[2 * i]) |
                                             (static_cast<std::uint8_t>(out[2 * i + 1]) << 8));
    EXPECT_EQ(v, want[i]) << i;
  }
  EXPECT_TRUE(listener::_to_pcm16({}).empty());
}

TEST(ListenerHelpers, PutBoundedKeepsTwentyAndDropsOneAtATime) {
  // The limit is twenty chunks, and one put drops at most one old chunk. With 19 queued nothing is
  // dropped; with 20 the oldest, "0", goes and "1" becomes the head; a queue already at 25 loses
  // one and gains one, so it stays at 25.
  struct Case {
    int before;
    std::size_t after;
    std::string head;
  } cases[] = {{19, 20, "0"}, {20, 20, "1"}, {25, 25, "1"}};
  for (const auto& c : cases) {
    ChunkQueue q;
    for (int i = 0; i < c.before; ++i) q.put(std::to_string(i));
    listener::_put_bounded(q, "new");
    EXPECT_EQ(q.size(), c.after) << c.before;
    // try_get removes the chunk it returns, so the size has to be checked before the head.
    EXPECT_EQ(*q.try_get(), c.head) << c.before;
    listener::_drain(q);
    EXPECT_TRUE(q.empty());
  }
}

TEST(ListenerHelpers, CancelAllWaitsForEveryTaskAndSwallowsTheirOutcomes) {
  Loop loop({.virtual_time = true});
  loop.run([]() -> Task<void> {
    std::vector<loop::AnyTask> none;
    EXPECT_FALSE(co_await listener::_cancel_all(none));
    // A task that has already failed when it is cancelled. The co_return after the throw cannot be
    // reached, but it is what makes the lambda a coroutine, so that the exception is stored in the
    // task instead of leaving the lambda at the call.
    auto failed = loop::spawn("failed", []() -> Task<void> {
      throw std::runtime_error("boom");
      co_return;
    }());
    co_await loop::sleep(0.01);
    // Ignores its cancellation and returns a value.
    auto stubborn = loop::spawn("stubborn", []() -> Task<int> {
      try {
        co_await loop::sleep(100.0);
      } catch (const loop::Cancelled&) {
      }
      co_return 7;
    }());
    // Lets the stubborn task reach its sleep inside the try block. Cancelled any earlier, it might
    // not have entered the block that catches the cancellation.
    co_await loop::sleep(0.01);
    std::vector<loop::AnyTask> tasks{failed, stubborn};
    // The helper's own result stays false, as for the empty list, although one task had failed and
    // the other returned a value despite its cancellation. Both outcomes stay readable on the
    // tasks themselves, as the checks below show.
    EXPECT_FALSE(co_await listener::_cancel_all(tasks));
    EXPECT_TRUE(failed.done());
    EXPECT_TRUE(stubborn.done());
    EXPECT_EQ(stubborn.result(), 7);
    EXPECT_THROW(failed.result(), std::runtime_error);
  }());
}

TEST(ListenerHelpers, UtteranceQueueKeepsSixAndWarnsOnce) {
  Fixture f;
  auto p = listen_peer(f.build("assistant"));
  std::deque<std::pair<std::string, std::vector<float>>> q;
  // The value of each utterance is its index, so the survivors can be told apart. Nine are offered
  // and six fit: 0, 1 and 2 are dropped as the oldest, which leaves 3 at the front and a drop
  // count of three, with a single warning for all of them.
  for (int i = 0; i < 9; ++i) p._offer_utterance(q, std::make_pair(std::string("room"), std::vector<float>(1, float(i))));
  EXPECT_EQ(q.size(), 6u);
  EXPECT_EQ(q.front().second[0], 3.0f);
  EXPECT_EQ(p.dropped_utterances(), 3);
  int warnings = 0;
  for (const auto& l : f.lines) warnings += l.find("yetisemiyor") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

// The comparison with "cpu" is exact, so "CPU" is treated like any other device and gets the mixed
// type. An empty word list gives no hotwords at all rather than an empty text.
TEST(ListenerHelpers, TranscriberSettings) {
  EXPECT_EQ(listener::compute_type("cpu"), "int8");
  EXPECT_EQ(listener::compute_type("cuda"), "int8_float16");
  EXPECT_EQ(listener::compute_type("CPU"), "int8_float16");
  EXPECT_EQ(listener::hotwords({}), std::nullopt);
  EXPECT_EQ(listener::hotwords({"a", "b c"}), std::optional<std::string>("a, b c"));
}

// --- run ---------------------------------------------------------------------------------------

TEST(ListenerRun, MissingKeyOrSignedOutBeforeAnyDevice) {
  for (const std::string behavior : {"understand", "assistant"}) {
    Fixture f;
    f.cfg.gemini_api_key = std::nullopt;
    ListenerMode& m = f.build(behavior);
    Loop loop({.virtual_time = true});
    try {
      loop.run(m.run());
      ADD_FAILURE() << "ran without a key";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string(gemini::MISSING_KEY)) << behavior;
    }
    EXPECT_TRUE(f.journal.all().empty()) << behavior;
    EXPECT_TRUE(f.lines.empty()) << behavior;
  }
  class SignedOutClients final : public gemini::LiveClients {
   public:
    bool relay() const override { return true; }
    // The run asks the provider's check first, and the SignedOut thrown here leaves the run
    // unchanged.
    void check() override { throw gemini::SignedOut(); }
    Task<gemini::LiveClientPtr> client() override { co_return nullptr; }
  };
  Fixture f;
  ListenerMode& m = f.build("understand");
  m.set_clients(std::make_shared<SignedOutClients>());
  Loop loop({.virtual_time = true});
  EXPECT_THROW(loop.run(m.run()), gemini::SignedOut);
  EXPECT_TRUE(f.journal.all().empty());
}

// The room is opened before the speaker. When the speaker fails, the room is already running and
// has to be stopped on the way out, and the speaker's own error must reach the caller. The banner
// is printed after both are open, so it must not appear.
TEST(ListenerRun, SpeakerFailureClosesTheRoomAndPrintsNoBanner) {
  Fixture f;
  f.cfg.listener.behavior = "understand";
  ListenerParts parts = f.parts();
  parts.open_speaker = [](const config::Config&, const SpeakerPlan&) -> std::unique_ptr<ListenSpeakerPort> {
    throw std::runtime_error("kulaklik yok");
  };
  ListenerMode mode(f.cfg, f.console, std::move(parts));
  Loop loop({.virtual_time = true});
  EXPECT_THROW(loop.run(mode.run()), std::runtime_error);
  EXPECT_EQ(f.journal.all(), (std::vector<std::string>{"room.open", "room.start", "room.stop"}));
  EXPECT_FALSE(f.printed("Ctrl+C"));
}

// The streaming runner end to end on fakes: room frames reach the session as
// 3,200-byte chunks; a cancelled slot closes everything in order and returns.
TEST(ListenerStreaming, StreamsRoomChunksAndClosesInOrderOnStop) {
  Fixture f;
  ListenerMode& m = f.build("understand");
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    // The session and the room come up separately, so the test waits for both before it touches
    // either pointer.
    co_await until([&] { return f.opener.current != nullptr && f.room != nullptr; });
    // Five blocks of 1600 samples. At two bytes a sample each becomes one chunk of 3200 bytes, the
    // size checked below.
    f.room->feed(0.5f, 5);
    co_await until([&] { return f.opener.current->sent.size() >= 5; });
    for (const auto& c : f.opener.current->sent) EXPECT_EQ(c.size(), 3200u);
    // 0.5 * 32767 truncated, little-endian.
    EXPECT_EQ(static_cast<std::uint8_t>(f.opener.current->sent[0][0]), 16383 & 0xFF);
    run.cancel();
    co_await run;  // absorbed: returns normally
  }(f, m));
  const auto steps = f.journal.all();
  // The room starts before the speaker opens, and on a stop it is also the first to go: no new
  // audio arrives while the speaker is stopped and then closed.
  EXPECT_EQ(steps, (std::vector<std::string>{"room.open", "room.start", "speaker.open", "room.stop", "speaker.stop",
                                             "speaker.close"}));
  const auto statuses = f.statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], "connecting");
  EXPECT_EQ(statuses[1], "live");
  EXPECT_TRUE(f.printed("Cikmak icin Ctrl+C."));
  EXPECT_EQ(f.opener.models[0], f.cfg.gemini.model);
}

TEST(ListenerStreaming, RoomEndingEndsTheRunWithItsErrorOrTheDefault) {
  // The room cannot be replaced during a run, so its end is an error even when the source gives no
  // reason; the default text stands in then. A reason from the source is passed on word for word.
  struct Case {
    std::optional<std::string> error;
    std::string message;
  } cases[] = {{std::nullopt, "oda akisi kesildi"}, {"Loopback yakalama hatasi: sink gone", "Loopback yakalama hatasi: sink gone"}};
  for (const auto& c : cases) {
    Fixture f;
    ListenerMode& m = f.build("autonomous");
    Loop loop;
    try {
      loop.run([](Fixture& f, ListenerMode& m, std::optional<std::string> err) -> Task<void> {
        auto run = loop::spawn("zorvik-listen", m.run());
        co_await until([&] { return f.opener.current != nullptr; });
        f.room->end(err);
        co_await run;
      }(f, m, c.error));
      ADD_FAILURE() << "run returned";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The run ends by an exception here, yet the speaker must still be closed, and exactly once.
    EXPECT_EQ(f.journal.count("speaker.close"), 1);
  }
}

// Two ways to a new session, told apart by the handle in the next setup. A language change wants a
// fresh context, so "h1" must not be sent. An orderly end by the server continues the same
// context, so "h2" must be.
TEST(ListenerStreaming, RestartOpensAFreshSessionAndOrderlyEndsResume) {
  Fixture f;
  ListenerMode& m = f.build("understand");
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    co_await until([&] { return f.opener.opened == 1; });
    f.opener.current->handle = "h1";
    m.request_my_language("de");  // restart, fresh context
    co_await until([&] { return f.opener.opened == 2; });
    f.opener.current->handle = "h2";
    f.opener.current->end();  // the server ends it in order: resume
    co_await until([&] { return f.opener.opened == 3; });
    run.cancel();
    co_await run;
  }(f, m));
  ASSERT_EQ(f.opener.setups.size(), 3u);
  EXPECT_EQ(f.opener.setups[1].find("\"handle\":\"h1\""), std::string::npos);
  EXPECT_NE(f.opener.setups[2].find("h2"), std::string::npos) << f.opener.setups[2];
  EXPECT_NE(f.opener.setups[1].find("\"de\""), std::string::npos) << f.opener.setups[1];
}

TEST(ListenerStreaming, RelayedUnderstandRunsWithoutLocalBudget) {
  class Relay final : public gemini::LiveClients {
   public:
    bool relay() const override { return true; }
    Task<gemini::LiveClientPtr> client() override { co_return nullptr; }
  };
  Fixture f;
  f.cfg.gemini.tier = "free";
  ListenerMode& m = f.build("understand");
  // Shows that the free tier does give the mode a local budget; without this the zero expected
  // later would prove nothing.
  ASSERT_GT(m.guard()->budget, 0);
  m.set_clients(std::make_shared<Relay>());
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    co_await until([&] { return f.opener.opened == 1; });
    // Starting the run with a relay replaces the budget by 0, since the relay does the metering.
    // The change of dialog model below makes a new guard, and that one must not bring the local
    // budget back.
    EXPECT_EQ(m.guard()->budget, 0);
    // The controller sets the dialog model in every behaviour: the relay
    // still meters the slot.
    m.request_dialog_model("gemini-2.5-flash-native-audio-preview");
    EXPECT_EQ(m.guard()->budget, 0);
    run.cancel();
    co_await run;
  }(f, m));
  EXPECT_FALSE(f.printed("  kota        "));
}

TEST(ListenerStreaming, GappedBlocksGoOutAsSilenceWithLevelZero) {
  Fixture f;
  ListenerMode& m = f.build("understand");
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    co_await until([&] { return f.opener.current != nullptr; });
    // A budget cool-down withholds the room: the stream goes on in silence.
    m.guard()->cooldown_until.store(loop::monotonic() + 3600.0);
    f.room->feed(0.7f, 3);
    co_await until([&] { return f.opener.current->sent.size() >= 3; });
    // A withheld block is replaced by zeros of the same length and not skipped, so the session
    // goes on receiving audio at the normal pace.
    for (const auto& c : f.opener.current->sent) EXPECT_EQ(c, std::string(3200, '\0'));
    m.guard()->cooldown_until.store(0.0);
    f.room->feed(0.7f, 1);
    co_await until([&] { return f.opener.current->sent.size() >= 4; });
    EXPECT_NE(f.opener.current->sent[3], std::string(3200, '\0'));
    run.cancel();
    co_await run;
  }(f, m));
  auto levels = f.of_type("level");
  ASSERT_GE(levels.size(), 4u);
  // The level follows what is sent, not what the room picked up: 0 for the three withheld blocks
  // although they were fed at 0.7. The fourth is compared with a tolerance because 0.7 passes
  // through a float.
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(levels[i]["value"].get<double>(), 0.0);
  EXPECT_NEAR(levels[3]["value"].get<double>(), 0.7, 1e-6);
}

TEST(ListenerStreaming, AStalledLinkHoldsAtMostTwentyChunks) {
  Fixture f;
  loop::Event stalled;
  // While this event is unset, the fake session's send does not return, which stands for a network
  // link that has stopped moving.
  f.opener.hold = &stalled;
  ListenerMode& m = f.build("understand");
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m, loop::Event& stalled) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    co_await until([&] { return f.opener.current != nullptr; });
    // Ten minutes of room audio while the first send hangs.
    f.room->feed(0.3f, 6000);
    // Waits until the reader has taken in all 6000 blocks of 1600 samples (9.6 million samples).
    // Releasing the link sooner would let chunks drain while others still arrive, and more than 21
    // could then be sent.
    co_await until([&] { return listen_peer(m).samples_seen() >= 6000 * 1600; });
    co_await loop::sleep(0.05);  // the last posts reach the queue
    // The hold is removed before the event is set, so the sends that follow the released one do
    // not wait either.
    f.opener.current->hold = nullptr;
    stalled.set();
    co_await loop::sleep(0.2);
    run.cancel();
    co_await run;
  }(f, m, stalled));
  // The chunk in flight plus the newest twenty.
  EXPECT_LE(f.opener.last->sent.size(), 21u);
  // The lower bound matters as well: it shows that the queue kept a full twenty chunks and did not
  // simply throw the audio away.
  EXPECT_GE(f.opener.last->sent.size(), 20u);
}

TEST(ListenerStreaming, AnUnaskedQuickOrderlyEndMeetsTheBackOff) {
  Fixture f;
  ListenerParts parts = f.parts();
  // A session that ends sooner than this counts as unhealthy. The one below ends at once, so the
  // run goes through "reconnecting" and a wait before it connects again, instead of reopening in a
  // tight loop.
  parts.min_healthy_s = 5.0;
  f.cfg.listener.behavior = "understand";
  ListenerMode m(f.cfg, f.console, std::move(parts));
  m.set_events(std::make_shared<state::SlotEvents>(f.bus, "listen"));
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    co_await until([&] { return f.opener.current != nullptr; });
    f.opener.current->end();
    co_await until([&] { return f.opener.opened == 2; });
    run.cancel();
    co_await run;
  }(f, m));
  // The "reconnecting" between the two sessions is the sign of the back-off; an orderly end of a
  // healthy session goes straight back to "connecting".
  EXPECT_EQ(f.statuses(), (std::vector<std::string>{"connecting", "live", "reconnecting", "connecting", "live"}));
}

// --- gated runner -------------------------------------------------------------------------------

TEST(ListenerGated, CalledUtteranceGoesOutInSlicesThenSilence) {
  Fixture f;
  f.cfg.listener.wake_words = {"asistan"};
  f.transcripts = {std::string("bugun hava guzel"), std::string("Asistan, saat kac?")};
  // 3900 samples in an utterance. Sliced into 1600, 1600 and 700 samples, it goes out as 3200,
  // 3200 and 1400 bytes; the last slice is sent short and is not padded.
  f.utterance_samples = 1600 * 2 + 700;
  ListenerMode& m = f.build("assistant");
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    // "live" is reported once the gated runner is ready to hear calls, without any session open,
    // so this is the moment from which a fed block is certain to be handled.
    co_await until([&] { return f.room != nullptr && !f.statuses().empty() && f.statuses().back() == "live"; });
    f.room->feed(0.9f);  // first utterance: not a call
    co_await until([&] { return !f.of_type("turn").empty(); });
    EXPECT_EQ(f.opener.opened, 0);
    f.room->feed(0.9f);  // second: a call
    // The silence is sent after the last slice, so once it is there the whole utterance has gone
    // out and the sent chunks can be counted.
    co_await until([&] { return f.opener.current && !f.opener.current->silences.empty(); });
    run.cancel();
    co_await run;
  }(f, m));
  auto turns = f.of_type("turn");
  // The uncalled utterance is recorded as a turn with an empty answer. The called one adds no turn
  // here because the fake session does not reply before the stop.
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["heard"], "bugun hava guzel");
  EXPECT_EQ(turns[0]["text"], "");
  EXPECT_TRUE(f.printed("(oda: duydum, cagrilmadim) bugun hava guzel"));
  EXPECT_TRUE(f.printed("cagrildi (oda): Asistan, saat kac?"));
  const auto& sent = f.opener.last->sent;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 3200u);
  EXPECT_EQ(sent[1].size(), 3200u);
  EXPECT_EQ(sent[2].size(), 1400u);
  ASSERT_EQ(f.opener.last->silences.size(), 1u);
  // The closing silence of 0.8 s lets the service's own speech detection see that the utterance
  // has ended; without it the model would go on waiting for more speech.
  EXPECT_DOUBLE_EQ(f.opener.last->silences[0], 0.8);
  const auto statuses = f.statuses();
  EXPECT_EQ(statuses[0], "starting");
  EXPECT_EQ(statuses[1], "live");
}

// The detector is loaded before the status goes to "live", so its failure has to end the run
// without the slot ever claiming to listen. The room was already started by then and must be
// stopped once.
TEST(ListenerGated, MissingDetectorModelEndsTheRunBeforeLive) {
  Fixture f;
  f.detector_fails = true;
  ListenerMode& m = f.build("assistant");
  Loop loop;
  EXPECT_THROW(loop.run(m.run()), std::runtime_error);
  for (const auto& s : f.statuses()) EXPECT_NE(s, "live");
  EXPECT_EQ(f.journal.count("room.stop"), 1);
}

TEST(ListenerGated, FailedOpenIsReportedAndRetriedAtTheNextCall) {
  Fixture f;
  f.cfg.listener.wake_words = {"asistan"};
  f.transcripts = {std::string("asistan bir"), std::string("asistan iki")};
  // Consumed by the first attempt to open a session; the second attempt succeeds.
  f.opener.failures.push_back(std::make_exception_ptr(std::runtime_error("baglanamadi")));
  ListenerMode& m = f.build("assistant");
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    co_await until([&] { return f.room != nullptr && !f.statuses().empty() && f.statuses().back() == "live"; });
    f.room->feed(0.9f);
    co_await until([&] { return !f.statuses().empty() && f.statuses().back() == "reconnecting"; });
    // The gated runner does not retry on a timer. It takes this second call to make the next
    // attempt, so the test has to feed again.
    f.room->feed(0.9f);
    co_await until([&] { return f.opener.opened == 1 && !f.opener.current->silences.empty(); });
    run.cancel();
    co_await run;
  }(f, m));
  // Two attempts were made but one session opened: the models list counts attempts, failed ones
  // included, while opened counts successes.
  EXPECT_EQ(f.opener.models.size(), 2u);
  EXPECT_TRUE(f.printed("[red]  oturum hatasi: baglanamadi[/red]"));
  EXPECT_FALSE(f.printed("sn sonra yeniden"));
  const auto statuses = f.of_type("status");
  const auto it = std::find_if(statuses.begin(), statuses.end(),
                               [](const state::Event& e) { return e["status"] == "reconnecting"; });
  ASSERT_NE(it, statuses.end());
  EXPECT_EQ((*it)["detail"], "retry: baglanamadi");
}

TEST(ListenerGated, RealLoaderRefusesAMissingModelBeforePrinting) {
  Fixture f;
  testing::TempDir dir;
  f.cfg.listener.stt_model = "Tiny";
  ListenerParts parts = f.parts();
  // The real whisper module, pointed at an empty directory. It has to notice the absent file
  // itself, before the loading line is printed, and name the file it looked for: the model name
  // "Tiny" is lower-cased into ggml-tiny.bin.
  parts.stt = stt::whisper_module(dir.path());
  f.cfg.listener.behavior = "assistant";
  ListenerMode m(f.cfg, f.console, std::move(parts));
  Loop loop;
  try {
    loop.run(m.run());
    ADD_FAILURE() << "ran without a model";
  } catch (const app::ModuleUnavailable& e) {
    EXPECT_EQ(e.module(), "zorvik.stt.whisper");
    EXPECT_NE(std::string(e.what()).find("ggml-tiny.bin"), std::string::npos);
  }
  EXPECT_FALSE(f.printed("yukleniyor"));
  EXPECT_EQ(f.journal.count("room.stop"), 1);
}

// A stop that arrives while a failed session is being closed still ends the
// run once the close returns: the close passes the cancellation on.
TEST(ListenerGated, AStopDuringTheCloseOfAFailedSessionEndsTheRun) {
  Fixture f;
  f.cfg.listener.wake_words = {"asistan"};
  f.transcripts = {std::string("asistan bir")};
  loop::Event close_hold;
  f.opener.close_hold = &close_hold;
  // The first send fails, which makes the runner close the session; close_hold then keeps that
  // close from returning. Together they hold the run at the exact point where the stop is to
  // arrive.
  f.opener.failing_sends = 1;
  ListenerMode& m = f.build("assistant");
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m, loop::Event& close_hold) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    co_await until([&] { return f.room != nullptr && !f.statuses().empty() && f.statuses().back() == "live"; });
    f.room->feed(0.9f);
    co_await until([&] { return f.opener.last->closes == 1; });
    EXPECT_TRUE(f.printed("gonderilemedi: baglanti koptu"));
    run.cancel();
    co_await loop::sleep(0.05);
    // The cancellation was delivered 50 ms ago, but the run must not abandon a close that is still
    // under way. It ends after the event is set, and must then not go back to waiting for calls.
    EXPECT_FALSE(run.done());  // the close still holds it
    close_hold.set();
    co_await until([&] { return run.done(); });
    co_await run;  // a stop: absorbed
  }(f, m, close_hold));
  EXPECT_EQ(f.journal.count("room.stop"), 1);
  EXPECT_EQ(f.journal.count("speaker.close"), 1);
  EXPECT_EQ(::zorvik::testing::threads_named("zorvik-room-read"), 0);
}

// A failure on the loop after the readers started ends the run with that
// failure, and no reader is left behind.
TEST(ListenerRun, AFailureAfterTheReadersStartEndsTheRunWithNoReaderLeft) {
  // One row for each runner. The gated one fails while it prints that an utterance was no call;
  // the streaming one fails while it prints that its first connect failed. The scripts for both
  // are set in both passes, and each runner uses the one that concerns it.
  struct Case {
    std::string behavior;
    std::string fails_on;  // a line printed once the readers run
    std::string reader;
  } cases[] = {{"assistant", "duydum, cagrilmadim", "zorvik-room-read"},
               {"understand", "oturum hatasi", "zorvik-loopback"}};
  for (const auto& c : cases) {
    Fixture f;
    f.transcripts = {std::string("bugun hava guzel")};
    f.opener.failures.push_back(std::make_exception_ptr(std::runtime_error("baglanamadi")));
    ListenerMode& m = f.build(c.behavior);
    // From here on, printing a line that contains this text throws. It is set after the mode is
    // built, so construction is not affected.
    f.console_fails_on = c.fails_on;
    Loop loop;
    try {
      loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
        auto run = loop::spawn("zorvik-listen", m.run());
        co_await until([&] { return f.room != nullptr; });
        // The session's failure needs no sound and may already have ended
        // the run, and closed its room, by now; the run closes the room on
        // the loop, so a run not yet done still has it.
        if (!run.done()) f.room->feed(0.9f);
        co_await run;
      }(f, m));
      ADD_FAILURE() << c.behavior << ": the run returned";
    } catch (const std::runtime_error& e) {
      // The console's error must come out, not the connect failure that led to the printing and
      // not an error from the clean-up.
      EXPECT_EQ(std::string(e.what()), "konsol bozuldu") << c.behavior;
    }
    EXPECT_EQ(::zorvik::testing::threads_named(c.reader), 0) << c.behavior;
    EXPECT_EQ(f.journal.count("room.stop"), 1) << c.behavior;
  }
}

// --- session error reports -------------------------------------------------------------

// The reconnecting status with its detail and until, from the events.
std::vector<std::pair<std::string, double>> reconnects(Fixture& f) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& e : f.of_type("status")) {
    if (e["status"] == "reconnecting") out.emplace_back(e["detail"].get<std::string>(), e["until"].get<double>());
  }
  return out;
}

// The gated runner retries at the next call: its report names no wait, and
// every kind but "quota" shows the error's text.
TEST(ListenerGated, SessionErrorReportsTheTextOrTheQuotaWait) {
  // The hint is printed inside console markup, so the expected line needs it escaped in the same
  // way as the mode does it.
  const std::string hint = Console::escape(listener::QUOTA_HINT);
  const std::string long_text(300, 'e');
  struct Case {
    std::string kind;
    double delay;
    std::string text;
    std::string line;
    std::string detail;
  } cases[] = {
      {"quota", 15.2, "RESOURCE_EXHAUSTED",
       "[yellow]  Gemini kotasi doldu; 15 sn bekleniyor.[/yellow] [dim]" + hint + "[/dim]", "quota"},
      {"error", 3.0, long_text, "[red]  oturum hatasi: " + long_text + "[/red]", "retry: " + long_text.substr(0, 153)},
      {"busy", 12.0, "dolu", "[red]  oturum hatasi: dolu[/red]", "retry: dolu"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // With the clock standing still, the "until" of the event is exactly the wall time plus the
    // delay and can be compared without a margin.
    f.manual_clock = true;
    ListenerMode& m = f.build("assistant");
    listen_peer(m)._report_session_error(std::make_exception_ptr(std::runtime_error(c.text)), c.kind, c.delay);
    ASSERT_EQ(f.lines.size(), 1u) << c.kind;
    EXPECT_EQ(f.lines[0], c.line) << c.kind;
    const auto r = reconnects(f);
    ASSERT_EQ(r.size(), 1u) << c.kind;
    EXPECT_EQ(r[0].first, c.detail) << c.kind;
    // The end of the wait keeps the full delay: 15.2 s are added here although the printed line
    // says 15. The error text is shortened in the same spirit, for the event alone: the console
    // gets all 300 characters, the detail "retry: " and the first 153, which makes 160.
    EXPECT_DOUBLE_EQ(r[0].second, f.wall.load() + c.delay) << c.kind;
  }
}

// A connect that fails is reported with its kind's line and detail, waited
// for, and retried with the handle the last session gave.
TEST(ListenerStreaming, AFailedConnectIsReportedAndRetriedWithTheSameHandle) {
  const std::string long_text(300, 'e');
  struct Case {
    std::exception_ptr error;
    std::string line;
    std::string detail;
    double delay;
  } cases[] = {
      {std::make_exception_ptr(gemini::QuotaExceeded("RESOURCE_EXHAUSTED")),
       "[yellow]  Gemini kotasi doldu; 15 sn bekleniyor.[/yellow] [dim]" + Console::escape(listener::QUOTA_HINT) +
           "[/dim]",
       "quota", 15.0},
      {std::make_exception_ptr(std::runtime_error(long_text)), "[red]  oturum hatasi: " + long_text + "[/red]",
       "retry: " + long_text.substr(0, 153), 1.0},
  };
  // Both rows go through the same steps: a good session that gives a handle, an orderly end, a
  // failed connect, a wait, and a connect that works. The delay differs: 15 s for a quota error, 1
  // s for the first ordinary error.
  for (const auto& c : cases) {
    Fixture f;
    f.manual_clock = true;
    ListenerMode& m = f.build("understand");
    Loop loop({.virtual_time = true});
    loop.run([](Fixture& f, std::exception_ptr error, ListenerMode& m) -> Task<void> {
      auto run = loop::spawn("zorvik-listen", m.run());
      co_await until([&] { return f.opener.opened == 1; });
      f.opener.current->handle = "h1";
      f.opener.failures.push_back(error);
      f.opener.current->end();  // in order: the next connect fails
      // The second entry in models is the failed attempt; opened stays at 1 until the retry
      // succeeds.
      co_await until([&] { return f.opener.models.size() == 2; });
      // Longer than the longest delay of the rows, 15 s, so either back-off is over by then. The
      // manual clock does not move with it, which keeps the expected "until" fixed.
      co_await loop::sleep(20.0);  // the back-off, on virtual time
      co_await until([&] { return f.opener.opened == 2; });
      run.cancel();
      co_await run;
    }(f, c.error, m));
    SCOPED_TRACE(c.detail.substr(0, 10));
    EXPECT_TRUE(f.printed(c.line));
    const auto r = reconnects(f);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, c.detail);
    EXPECT_DOUBLE_EQ(r[0].second, f.wall.load() + c.delay);
    ASSERT_EQ(f.opener.setups.size(), 3u);
    EXPECT_NE(f.opener.setups[1].find("h1"), std::string::npos);
    // The failed connect must not use the handle up: the third setup carries "h1" again.
    EXPECT_NE(f.opener.setups[2].find("h1"), std::string::npos);
    // The first session's orderly end leads directly to "connecting". "reconnecting" appears once,
    // after the connect that failed.
    EXPECT_EQ(f.statuses(),
              (std::vector<std::string>{"connecting", "live", "connecting", "reconnecting", "connecting", "live"}));
  }
}

// Speech heard and no turn for the stale limit renews the session once, with
// its handle; a limit of 0 never does.
TEST(ListenerStreaming, AStaleSessionIsRenewedWithItsHandle) {
  const std::string line =
      "[yellow]  konusma duyuldu, 45 sn'dir cevap yok; oturum yenileniyor[/yellow] [dim](kota dolmus olabilir; bkz. "
      "AI Studio > Rate limits)[/dim]";
  for (const double limit : {45.0, 0.0}) {
    Fixture f;
    f.manual_clock = true;
    f.cfg.listener.stale_reconnect_s = limit;
    ListenerMode& m = f.build("understand");
    Loop loop({.virtual_time = true});
    loop.run([](Fixture& f, ListenerMode& m, double limit, const std::string& line) -> Task<void> {
      auto run = loop::spawn("zorvik-listen", m.run());
      co_await until([&] { return f.opener.opened == 1; });
      f.opener.current->handle = "h1";
      f.advance(1.0);
      listen_peer(m)._on_activity(true);  // speech, and no turn after it
      f.advance(43.0);
      // Two clocks are at work. The manual clock, now at 44 s, is what the limit is measured on;
      // this sleep on the loop's virtual time gives the watcher turns to check it. At 44 s it must
      // still hold back.
      co_await loop::sleep(10.0);
      EXPECT_FALSE(f.printed("konusma duyuldu"));
      f.advance(1.0);  // 45 s since the session opened
      co_await loop::sleep(10.0);
      if (limit > 0) {
        co_await until([&] { return f.opener.opened == 2; });
        // Gives the watcher more turns after the renewal. If it did not start its measurement
        // over, it would renew again and print the line a second time.
        co_await loop::sleep(10.0);
        int n = 0;
        for (const auto& l : f.lines) n += l == line;
        EXPECT_EQ(n, 1);
      } else {
        EXPECT_EQ(f.opener.opened, 1);
        EXPECT_FALSE(f.printed("konusma duyuldu"));
      }
      run.cancel();
      co_await run;
    }(f, m, limit, line));
    if (limit > 0) {
      ASSERT_EQ(f.opener.setups.size(), 2u);
      EXPECT_NE(f.opener.setups[1].find("h1"), std::string::npos);
      // The renewal is the mode's own choice and no failure, so it shows no "reconnecting" and no
      // back-off.
      EXPECT_TRUE(reconnects(f).empty());
    }
  }
}

// A microphone that fails is logged and left; the room's calls are still
// answered.
TEST(ListenerGated, AFailedMicrophoneLeavesTheRoomAnswered) {
  Fixture f;
  f.mic_works = true;
  f.cfg.listener.wake_words = {"asistan"};
  f.transcripts = {std::string("asistan, saat kac?")};
  ListenerMode& m = f.build("assistant");
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    co_await until([&] { return f.mic != nullptr && !f.statuses().empty() && f.statuses().back() == "live"; });
    f.mic->end("mikrofon cikarildi");
    // Waits for the microphone's reader thread to be gone, so the utterance fed next is handled
    // with the microphone truly out of the run.
    co_await until([&] { return ::zorvik::testing::threads_named("zorvik-gate-mic-r") == 0; });
    f.room->feed(0.9f);
    co_await until([&] { return f.opener.current && !f.opener.current->silences.empty(); });
    run.cancel();
    co_await run;
  }(f, m));
  EXPECT_TRUE(f.printed("cagrildi (oda): asistan, saat kac?"));
  // The failed microphone is still stopped, and once only, although its reader ended early.
  EXPECT_EQ(f.journal.count("mic.stop"), 1);
}

// --- opening failures, stops and hand-offs ---------------------------------------------------

// What fails while the run opens leaves it with its error; what was opened
// is closed again in reverse order, and no session is tried.
TEST(ListenerRun, AnOpeningFailureClosesWhatWasOpenedInReverse) {
  // The speaker was opened last and is therefore closed first, the room after it. The two later
  // failure points expect this same list because nothing else they pass through is written to the
  // journal.
  const std::vector<std::string> both = {"room.open", "room.start", "speaker.open",
                                         "speaker.stop", "speaker.close", "room.stop"};
  struct Case {
    std::string at;
    std::string error;
    std::vector<std::string> journal;
  } cases[] = {
      {"room.start", "room acilamadi", {"room.open", "room.start"}},
      {"chatbox", "chatbox acilamadi", both},
      {"banner", "uyari okunamadi", both},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.fail_at = c.at;
    ListenerMode& m = f.build("understand");
    Loop loop({.virtual_time = true});
    try {
      loop.run(m.run());
      ADD_FAILURE() << c.at << ": the run returned";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(f.journal.all(), c.journal) << c.at;
    EXPECT_TRUE(f.statuses().empty()) << c.at;
    EXPECT_EQ(f.opener.models.size(), 0u) << c.at;
  }
}

// A stop kind ends the streaming runner with the slot's stop; the
// microphone and the room are stopped and both readers end.
TEST(ListenerStreaming, AStopKindEndsTheRunWithItsCodeAndEndsTheReaders) {
  struct Case {
    std::exception_ptr error;
    std::string code;
  } cases[] = {
      {std::make_exception_ptr(gemini::RelayClosed(gemini::RELAY_OUT_OF_MINUTES, "no minutes")), "out_of_minutes"},
      {std::make_exception_ptr(gemini::RelayClosed(gemini::RELAY_FORBIDDEN, "forbidden")), "relay_forbidden"},
      {std::make_exception_ptr(gemini::SignedOut()), "signed_out"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.mic_works = true;
    // The gemini gate makes the assistant use the streaming runner, which reads a microphone as
    // well as the room; both readers are needed for the order checked below.
    f.cfg.listener.wake_gate = "gemini";
    f.opener.failures.push_back(c.error);
    ListenerMode& m = f.build("assistant");
    Loop loop;
    try {
      loop.run(m.run());
      ADD_FAILURE() << c.code << ": the run returned";
    } catch (const state::SlotStopped& e) {
      EXPECT_EQ(e.code, c.code);
    }
    EXPECT_TRUE(f.printed("[red]  session stopped: " + c.code + "[/red]"));
    const auto steps = f.journal.all();
    // Gives the position of a step in the journal, or the journal's length when the step is
    // absent.
    const auto at = [&](const std::string& s) { return std::find(steps.begin(), steps.end(), s) - steps.begin(); };
    EXPECT_LT(at("mic.stop"), at("room.stop")) << c.code;
    // Needed next to the check above: with both steps absent or room.stop alone absent, the
    // positions would mislead. This proves that room.stop happened, and mic.stop, being earlier,
    // did too.
    EXPECT_LT(at("room.stop"), static_cast<long>(steps.size())) << c.code;
    EXPECT_EQ(::zorvik::testing::threads_named("zorvik-loopback"), 0) << c.code;
    EXPECT_EQ(::zorvik::testing::threads_named("zorvik-stream-m"), 0) << c.code;
    // A stop kind cannot be cured by trying again, so no reconnect may be announced before the run
    // ends.
    EXPECT_TRUE(reconnects(f).empty()) << c.code;
  }
}

// The streaming assistant mixes the player's microphone into the room; while
// the room is withheld the microphone's audio is dropped, not sent later.
TEST(ListenerStreaming, TheMicrophoneIsMixedInAndDroppedWhileWithheld) {
  Fixture f;
  f.mic_works = true;
  f.cfg.listener.wake_gate = "gemini";
  ListenerMode& m = f.build("assistant");
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    co_await until([&] { return f.opener.current != nullptr && f.mic != nullptr; });
    auto& sent = f.opener.current->sent;
    // The microphone's block waits in the mixer; a silent room block takes it.
    f.mic->feed(0.4f);
    // The microphone must have been read before the room block is fed. The room sets the pace: its
    // block takes whatever the mixer holds at that time, and a late microphone block would miss
    // it.
    co_await until([&] { return f.mic->idle(); });
    f.room->feed(0.0f);
    co_await until([&] { return sent.size() == 1; });
    // 0.4 * 32767 is 13106.8, truncated to 13106 or 0x3332, so the first byte is 0x32. The room
    // block was silent, so this value can come only from the microphone.
    EXPECT_EQ(static_cast<std::uint8_t>(sent[0][0]), static_cast<std::int16_t>(0.4f * 32767) & 0xFF);
    // Withheld (a budget cool-down): silence goes out and the waiting
    // microphone audio is cleared.
    m.guard()->cooldown_until.store(loop::monotonic() + 3600.0);
    f.mic->feed(0.4f);
    co_await until([&] { return f.mic->idle(); });
    f.room->feed(0.0f);
    co_await until([&] { return sent.size() == 2; });
    EXPECT_EQ(sent[1], std::string(3200, '\0'));
    m.guard()->cooldown_until.store(0.0);
    f.room->feed(0.0f);
    co_await until([&] { return sent.size() == 3; });
    // The decisive check. Had the withheld microphone block been kept in the mixer, it would come
    // out here with the first room block after the cool-down; zeros show that it was cleared.
    EXPECT_EQ(sent[2], std::string(3200, '\0'));
    run.cancel();
    co_await run;
  }(f, m));
  EXPECT_FALSE(f.printed("mikrofon acilamadi"));
}

// Without a microphone the streaming assistant says so once and streams
// the room alone.
TEST(ListenerStreaming, AMissingMicrophoneIsNotedOnceAndTheRoomStreamsAlone) {
  Fixture f;
  // The fixture's microphone does not work unless mic_works is set, so this streaming assistant
  // starts without one.
  f.cfg.listener.wake_gate = "gemini";
  ListenerMode& m = f.build("assistant");
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    co_await until([&] { return f.opener.current != nullptr; });
    f.room->feed(0.5f);
    co_await until([&] { return f.opener.current->sent.size() == 1; });
    // The room's reader has handed on a frame, so it runs by now.
    EXPECT_EQ(::zorvik::testing::threads_named("zorvik-stream-m"), 0);
    EXPECT_EQ(::zorvik::testing::threads_named("zorvik-loopback"), 1);
    f.opener.current->end();  // a new session: no new notice
    // Waits for the second session, since a notice tied to the session and not to the run would
    // show up there.
    co_await until([&] { return f.opener.opened == 2; });
    run.cancel();
    co_await run;
  }(f, m));
  int notices = 0;
  for (const auto& l : f.lines) notices += l.find("cagri sozu icin mikrofon acilamadi (mikrofon yok)") != std::string::npos;
  EXPECT_EQ(notices, 1);
}

// Room audio heard while the runner waits out a back-off is never sent to
// the next session.
TEST(ListenerStreaming, AudioFromTheBackOffIsDrainedBeforeTheNextSession) {
  Fixture f;
  f.opener.failures.push_back(std::make_exception_ptr(std::runtime_error("baglanamadi")));
  ListenerMode& m = f.build("understand");
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    // The failure has been reported and the wait has begun, so what is fed next arrives with no
    // session to take it.
    co_await until([&] { return !reconnects(f).empty(); });
    // In the back-off (1 s): five blocks reach the queue.
    f.room->feed(0.6f, 5);
    // All five blocks have been read from the source, so they are past the room and in the mode's
    // hands before the next session opens.
    co_await until([&] { return f.room->idle(); });
    co_await until([&] { return f.opener.current != nullptr; });
    f.room->feed(0.2f, 2);
    co_await until([&] { return f.opener.current->sent.size() >= 2; });
    run.cancel();
    co_await run;
  }(f, m));
  ASSERT_GE(f.opener.last->sent.size(), 2u);
  for (const auto& c : f.opener.last->sent) {
    // The two loudness values have different low bytes: 0.2 gives 6553, or 0x1999, with 0x99
    // first, and 0.6 gives 19660, or 0x4CCC, with 0xCC first. One block left over from the
    // back-off would therefore be noticed.
    EXPECT_EQ(static_cast<std::uint8_t>(c[0]), static_cast<std::int16_t>(0.2f * 32767) & 0xFF);
  }
}

// The handle rows that a reset asked for without a restart give: a fresh
// context and no handle for the next session.
TEST(ListenerStreaming, AFreshRequestOrARoomWatcherResetOpensWithoutTheHandle) {
  for (const bool watcher : {false, true}) {
    Fixture f;
    f.manual_clock = true;
    // A limit of 0 turns the watcher off, so in the first pass the fresh flag alone is responsible
    // for the result.
    f.cfg.listener.quiet_reset_s = watcher ? 60.0 : 0.0;
    ListenerMode& m = f.build("understand");
    Loop loop({.virtual_time = true});
    loop.run([](Fixture& f, ListenerMode& m, bool watcher) -> Task<void> {
      auto run = loop::spawn("zorvik-listen", m.run());
      co_await until([&] { return f.opener.opened == 1; });
      f.opener.current->handle = "h1";
      if (watcher) {
        listen_peer(m)._on_heard("merhaba");  // the context is in use
        f.advance(120.0);                     // and quiet for longer than the limit
      } else {
        listen_peer(m).set_fresh(true);
        // The flag alone does not end a session. It takes effect at the next opening, which this
        // orderly end brings about; without the flag "h1" would be resumed.
        f.opener.current->end();
      }
      co_await until([&] { return f.opener.opened == 2; });
      run.cancel();
      co_await run;
    }(f, m, watcher));
    ASSERT_EQ(f.opener.setups.size(), 2u) << watcher;
    EXPECT_EQ(f.opener.setups[1].find("h1"), std::string::npos) << watcher << f.opener.setups[1];
  }
}

// --- gated hand-offs ---------------------------------------------------------------------------

// A call reuses the open session; after a restart request it opens a fresh
// one without a handle; after the service closed it, one with the closed
// session's handle; after a failed send, one with the handle of the last
// replacement, never the failed session's.
TEST(ListenerGated, SessionsAreReusedRestartedResumedAndReplacedAfterAFailedSend) {
  Fixture f;
  f.cfg.listener.wake_words = {"asistan"};
  f.transcripts = {std::string("asistan bir"), std::string("asistan iki"), std::string("asistan uc"),
                   std::string("asistan dort"), std::string("asistan bes"), std::string("asistan alti")};
  ListenerMode& m = f.build("assistant");
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    co_await until([&] { return f.room != nullptr && !f.statuses().empty() && f.statuses().back() == "live"; });
    // Feeds one utterance and waits for two numbers: attempts to open so far, and silences sent by
    // the latest session. A reused session keeps the first and raises the second; a new session
    // raises the first and starts the second at 1 again.
    auto call = [&f](std::size_t opens, std::size_t silences) -> Task<void> {
      f.room->feed(0.9f);
      co_await until([&] { return f.opener.models.size() == opens && f.opener.last->silences.size() == silences; });
    };
    co_await call(1, 1);
    f.opener.current->handle = "h1";
    co_await call(1, 2);  // reused
    m.request_my_language("de");
    co_await call(2, 1);  // restart: fresh
    f.opener.current->handle = "h2";
    f.opener.current->end();
    co_await call(3, 1);  // the service closed it: resumed
    f.opener.current->end();  // closed again, without a new handle: h2 stays
    f.opener.failing_sends = 1;
    // The fourth session is opened with "h2" and given the handle "bad", and then its send fails.
    // A session that broke is no good place to resume from, so the fifth must go back to "h2".
    f.opener.give_handle = "bad";
    f.room->feed(0.9f);
    co_await until([&] { return f.printed("gonderilemedi: baglanti koptu"); });
    // Taken back before the last call, so the replacement session is not given the same handle.
    f.opener.give_handle.reset();
    co_await call(5, 1);
    run.cancel();
    co_await run;
  }(f, m));
  const auto& setups = f.opener.setups;
  // Index 0 is the first call, 1 the restart, 2 the resumption, 3 the session whose send failed
  // and 4 its replacement. The second call has no entry because it reused the first session.
  ASSERT_EQ(setups.size(), 5u);
  EXPECT_EQ(setups[1].find("h1"), std::string::npos) << setups[1];
  EXPECT_NE(setups[2].find("h2"), std::string::npos) << setups[2];
  EXPECT_NE(setups[3].find("h2"), std::string::npos) << setups[3];
  EXPECT_NE(setups[4].find("h2"), std::string::npos) << setups[4];
  EXPECT_EQ(setups[4].find("bad"), std::string::npos) << setups[4];
}

// Lines of utterances that are not answered, by source and reason; a call
// that meets the budget guard is dropped; none of them reaches a session.
TEST(ListenerGated, UnansweredAndWithheldUtterancesSayWhy) {
  Fixture f;
  f.manual_clock = true;
  f.mic_works = true;
  f.cfg.listener.wake_words = {"asistan"};
  f.cfg.listener.sleep_words = {"uyu"};
  f.cfg.listener.tpm_budget = 1000;
  f.transcripts = {std::string("bugun hava guzel"), std::string("asistan uyu"), std::string("peki"),
                   std::string("asistan saat kac")};
  ListenerMode& m = f.build("assistant");
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    co_await until([&] { return f.mic != nullptr && !f.statuses().empty() && f.statuses().back() == "live"; });
    // Feeds one source and waits for the line it should cause. The wait keeps the utterances in
    // step with the scripted transcripts, which are handed out in order whatever source spoke.
    auto said = [&f](FakeRoom* source, const std::string& line) -> Task<void> {
      source->feed(0.9f);
      co_await until([&] { return f.printed(line); });
    };
    co_await said(f.mic, "(sen: duydum, cagrilmadim) bugun hava guzel");
    // The text holds the wake word and a sleep word; the sleep word wins, so the call is not
    // answered. The "peki" after it is plain room speech and reported as not called.
    co_await said(f.room, "(oda: uyku, cevap yok) asistan uyu");
    co_await said(f.room, "(oda: duydum, cagrilmadim) peki");
    // 2000 tokens against a budget of 1000 close the guard, booked at the manual clock's present
    // time. The clock stands still, so the wait named in the next line is a fixed 61 s.
    m.guard()->note_usage(2000, f.now.load());
    co_await said(f.room, "kota korumasi: 2000 token/dk, butce 1000; 61 sn sonra tekrar cagir");
    run.cancel();
    co_await run;
  }(f, m));
  EXPECT_EQ(f.opener.models.size(), 0u);
  // Only the room's unanswered utterances are turns.
  const auto turns = f.of_type("turn");
  // Four utterances, two turns: the player's own speech is not recorded as one, and the call held
  // back by the guard is dropped with its console line alone.
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0]["heard"], "asistan uyu");
  EXPECT_EQ(turns[1]["heard"], "peki");
}

// A transcriber that holds every job until released.
class HeldTranscriber final : public stt::Transcriber {
 public:
  explicit HeldTranscriber(std::shared_future<void> release, std::shared_ptr<std::atomic<int>> state)
      : release_(std::move(release)), state_(std::move(state)) {}
  void warmup() override {}
  std::optional<std::string> transcribe(std::span<const float>) override {
    // 1 means the job has begun, 2 that it was released and is about to return. The state is
    // shared with the test, because the transcriber itself belongs to the mode and may be gone
    // before the test looks.
    state_->store(1);
    release_.wait();
    state_->store(2);
    return std::string("asistan, saat kac?");
  }

 private:
  std::shared_future<void> release_;
  std::shared_ptr<std::atomic<int>> state_;
};

// A stop while an utterance is being transcribed ends the run; the job's
// result goes nowhere.
TEST(ListenerGated, AStopDuringATranscriptionDropsItsResult) {
  Fixture f;
  f.cfg.listener.wake_words = {"asistan"};
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto state = std::make_shared<std::atomic<int>>(0);
  f.cfg.listener.behavior = "assistant";
  ListenerParts parts = f.parts();
  parts.stt->build = [released, state](const stt::SttOptions&) -> std::unique_ptr<stt::Transcriber> {
    return std::make_unique<HeldTranscriber>(released, state);
  };
  f.mode = std::make_unique<ListenerMode>(f.cfg, f.console, std::move(parts));
  f.mode->set_events(std::make_shared<state::SlotEvents>(f.bus, "listen"));
  ListenerMode& m = *f.mode;
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m, std::shared_ptr<std::promise<void>> release,
              std::shared_ptr<std::atomic<int>> state) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    co_await until([&] { return f.room != nullptr && !f.statuses().empty() && f.statuses().back() == "live"; });
    f.room->feed(0.9f);
    // The job is now blocked inside the transcriber, so the cancellation that follows is certain
    // to meet a transcription in progress.
    co_await until([&] { return state->load() == 1; });
    run.cancel();
    // Released after the cancellation, so the text, which is a valid call, arrives when the run is
    // already stopping. The release is also needed for the job's thread to end at all.
    release->set_value();
    // Both conditions are awaited: the run has ended and the job has really produced its result.
    // Checking the run alone would not show that a late result is ignored.
    co_await until([&] { return run.done() && state->load() == 2; });
    co_await run;
  }(f, m, release, state));
  EXPECT_EQ(f.opener.models.size(), 0u);
  EXPECT_FALSE(f.printed("cagrildi"));
  EXPECT_EQ(f.journal.count("room.stop"), 1);
}

// The transcriber's load on virtual time: the loading line, one progress
// line for every 5 s the job takes, then the ready line with its seconds.
TEST(ListenerGated, TheTranscriberLoadSaysWhatItLoadsAndHowLongItTakes) {
  Fixture f;
  f.cfg.listener.behavior = "assistant";
  f.cfg.listener.stt_model = "small";
  f.cfg.listener.stt_device = "cpu";
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  ListenerParts parts = f.parts();
  parts.stt->build = [released](const stt::SttOptions&) -> std::unique_ptr<stt::Transcriber> {
    // Blocks the thread that builds the transcriber. The loop must go on meanwhile, so the build
    // has to run off the loop; on it, the sleep in the test could not pass and the release would
    // not come.
    released.wait();
    return std::make_unique<FakeTranscriber>(std::vector<std::optional<std::string>>{});
  };
  ListenerMode m(f.cfg, f.console, std::move(parts));
  Loop loop({.virtual_time = true});
  loop.run([](ListenerMode& m, std::shared_ptr<std::promise<void>> release) -> Task<void> {
    auto load = loop::spawn("zorvik-stt-load-test", listen_peer(m)._load_stt());
    // Twelve seconds pass progress marks at 5 and 10 and stop short of 15, which gives two
    // progress lines and a ready line with 12.0 s.
    co_await loop::sleep(12.0);  // the job is still loading meanwhile
    release->set_value();
    std::shared_ptr<stt::Transcriber> ready = co_await load;
    EXPECT_NE(ready, nullptr);
  }(m, release));
  EXPECT_EQ(f.lines, (std::vector<std::string>{
                         "[dim]  Cagri sozu dinleyicisi yukleniyor (small, cpu)...[/dim]",
                         "[dim]    hala yukleniyor... 5 sn (GPU doluysa listener.stt_device: cpu dene)[/dim]",
                         "[dim]    hala yukleniyor... 10 sn (GPU doluysa listener.stt_device: cpu dene)[/dim]",
                         "[dim]  hazir (12.0 sn)[/dim]\n",
                     }));
}

// --- billing over real sessions -------------------------------------------------------------

using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;

// The fixture's understand mode with real live sessions over a socket to
// `server`, its usage line going to `usage`.
ListenerMode& on_live_server(Fixture& f, FakeLiveServer& server, const std::filesystem::path& usage,
                             double min_healthy_s) {
  f.cfg.listener.behavior = "understand";
  ListenerParts p = f.parts();
  p.enter_session = nullptr;  // the real session
  p.usage_path = usage;
  p.usage_log = true;
  // The shortest life a connection needs to count as healthy. The callers use it to choose what
  // follows an unasked close: 0.0 reconnects at once, 5.0 makes a short connection go through the
  // back-off.
  p.min_healthy_s = min_healthy_s;
  f.mode = std::make_unique<ListenerMode>(f.cfg, f.console, std::move(p));
  f.mode->set_events(std::make_shared<state::SlotEvents>(f.bus, "listen"));
  f.mode->set_clients(std::make_shared<::zorvik::testing::ServerClients>(server.base_url()));
  // The mode is owned by the fixture, so the reference is good for as long as the fixture keeps
  // it. The server must outlive the run, and the tests therefore declare it first.
  return *f.mode;
}

// Reads one JSON object from each line. A file that was not written gives an empty list, so the
// size checks of the callers fail plainly; a broken line throws from the parser.
std::vector<nlohmann::json> usage_rows(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<nlohmann::json> out;
  for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
  return out;
}

// Usage counts are running totals of each connection: a resumed
// connection's first report is all new.
TEST(ListenerBilling, EveryConnectionIsCountedFromItsOwnFirstReport) {
  FakeLiveServer server;
  Script a;
  a.steps = {Step::send(FakeLiveServer::resumption("hA")), Step::send(FakeLiveServer::usage(100, 0, 100)),
             Step::close(1000)};
  server.push_script(a);
  Script b;
  // The usage is sent before the turn is completed, so when the test sees the turn, the second
  // connection's tokens have already been counted.
  b.steps = {Step::send(FakeLiveServer::usage(250, 0, 250)), Step::send(FakeLiveServer::output_transcription("tamam")),
             Step::send(FakeLiveServer::turn_complete()), Step::of(Step::AwaitClose)};
  server.push_script(b);
  testing::TempDir dir;
  Fixture f;
  // With a minimum of 0.0 the quick close of the first connection counts as healthy, and the
  // second opens without a back-off.
  ListenerMode& m = on_live_server(f, server, dir.path() / "usage.jsonl", 0.0);
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    co_await until([&] { return !f.of_type("turn").empty(); });
    run.cancel();
    co_await run;
  }(f, m));
  const auto conns = server.connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_NE(conns[1].setup.find("hA"), std::string::npos) << "B resumes A";
  // 100 from the first connection plus 250 from the second. Taken as a continued total, the second
  // report would add just 150 and end at 250.
  EXPECT_EQ(m.meter.usage.in_tokens, 350);
  const auto rows = usage_rows(dir.path() / "usage.jsonl");
  // One row for the run, not one for each connection, holding the sum of both.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["slot"], "listen");
  EXPECT_EQ(rows[0]["in_tokens"], 350);
}

// A run stopped while it waits to reconnect still books what its closed
// connection reported, and says what was billed; with tokens only (no model
// speech received) too.
TEST(ListenerBilling, AStopDuringTheBackOffBooksTheClosedConnection) {
  FakeLiveServer server;
  Script a;
  a.steps = {Step::send(FakeLiveServer::usage(120, 1500, 1620, 120, 1500)), Step::close(1000)};
  server.push_script(a);
  testing::TempDir dir;
  Fixture f;
  // The connection closes at once, unasked: the back-off follows.
  ListenerMode& m = on_live_server(f, server, dir.path() / "usage.jsonl", 5.0);
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    // The status is reported when the wait begins, so the cancellation lands inside the back-off
    // and before a second connection, as the connection count below confirms.
    co_await until([&] {
      const auto s = f.statuses();
      return !s.empty() && s.back() == "reconnecting";
    });
    run.cancel();
    co_await run;
  }(f, m));
  EXPECT_EQ(server.connection_count(), 1u);
  const auto rows = usage_rows(dir.path() / "usage.jsonl");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["in_tokens"], 120);
  EXPECT_EQ(rows[0]["out_audio_tokens"], 1500);
  // No audio was sent by the script, only the token report, so the streamed time is 0 while the
  // tokens are still booked.
  EXPECT_EQ(rows[0]["streamed_s"], 0.0);
  // The billed minutes come from the tokens and not from the sound received: 1500 audio tokens
  // make 1.0 minute, which is 25 tokens a second, next to 0.0 minutes heard.
  EXPECT_TRUE(f.printed("[dim]  bu oturum: 1.0 dk faturalandi (0.0 dk cevap sesi duyuldu)[/dim]"));
}

}  // namespace
}  // namespace zorvik::modes
