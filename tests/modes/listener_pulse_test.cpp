// The listen slot end to end with real audio through the private PulseAudio
// server: the room is a private output whose sound the slot captures by
// loopback, the headphones a private cable whose recording side the test
// records, the model the fake live server on loopback, the game's chatbox a
// liblo receiver on 127.0.0.1. Everything of the mode is production: the
// loopback capture, the speaker, the OSC sender, the sessions.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_live/fake_live_server.h"
#include "support/listener_fakes.h"
#include "support/pulse.h"
#include "support/reference_sound.h"
#include "support/speech.h"
#include "support/speak_peers.h"
#include "support/temp_dir.h"
#include "zorvik/audio/capture.h"
#include "zorvik/audio/segmenter.h"
#include "zorvik/audio/vad.h"
#include "zorvik/config/config.h"
#include "zorvik/state/events.h"
#include "zorvik/gemini/client.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/listener.h"
#include "zorvik/modes/live_translator.h"

namespace zorvik::modes {
namespace {

using zorvik::testing::pcm16;

using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;
using testing::ChatboxReceiver;
using testing::ServerClients;

constexpr int CABLE_RATE = 48000;
constexpr int RECORD_RATE = 16000;
// The speech model the build puts beside the program; this test's binary
// runs from another folder, so the program's own lookup would miss it.
using zorvik::testing::VAD_MODEL;

// The model's voice for one answer: a tone in 100 ms messages.
void push_voice(Script& script, double hz, double seconds) {
  const std::string tone = pcm16(zorvik::testing::sine(hz, seconds, 24000, 0.5));
  for (std::size_t at = 0; at < tone.size(); at += 4800) {
    script.steps.push_back(Step::send(FakeLiveServer::audio(tone.substr(at, 4800))));
  }
}

bool all_zero(const std::string& chunk) {
  return std::all_of(chunk.begin(), chunk.end(), [](char c) { return c == 0; });
}

// 100 ms blocks of a recording dominated by a tone of `hz`.
int blocks_of(const std::vector<float>& recording, double hz) {
  return zorvik::testing::tone_blocks(recording, RECORD_RATE, hz);
}

// What the mode emits, collected from a real bus on any thread.
struct Collected {
  std::mutex mu;
  std::vector<state::Event> events;
  std::vector<state::Event> of(const std::string& type) {
    std::lock_guard l(mu);
    std::vector<state::Event> out;
    for (const auto& e : events) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
};

// The private room, headphones and microphone, a mode on them, and the
// fake live server.
struct ListenPulse : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(zorvik::testing::pulse_available()) << "no PulseAudio test server (scripts/test starts one)";
    ASSERT_TRUE(testing::have_program("espeak-ng")) << "espeak-ng is not installed (scripts/setup installs it)";
    ASSERT_TRUE(testing::have_program("sox")) << "sox is not installed (scripts/setup installs it)";
    ASSERT_TRUE(room.ok() && phones.ok() && mic.ok());
    bus->subscribe([this](const state::Event& e) {
      std::lock_guard l(got.mu);
      got.events.push_back(e);
    });
    cfg.gemini_api_key = "test-key";
    cfg.gemini.tier = "paid";
    cfg.listener.loopback_device = room_desc;
    cfg.audio.headphones = phones_desc;
    cfg.audio.input_device = mic_desc + " Out";
    cfg.vrchat.osc_enabled = true;
    cfg.vrchat.osc_host = "127.0.0.1";
    cfg.vrchat.osc_port = chatbox.port();
    cfg.vrchat.chatbox_min_interval = 0.0;
    cfg.listener.speak_to_vrchat = false;
  }

  // `adjust` may set parts of its own before the mode fills in the rest.
  std::unique_ptr<ListenerMode> build(const std::string& behavior,
                                      const std::function<void(ListenerParts&)>& adjust = nullptr) {
    cfg.listener.behavior = behavior;
    ListenerParts parts;
    parts.usage_path = dir.path() / "usage.jsonl";
    parts.frozen = false;
    const std::string base = server.base_url();
    parts.build_client = [base](const std::string& key, const std::optional<std::string>&) {
      gemini::ClientOptions o;
      o.api_key = key;
      o.base_url = base;
      return gemini::LiveClient::create(std::move(o));
    };
    if (adjust) adjust(parts);
    auto mode = std::make_unique<ListenerMode>(
        cfg, std::make_shared<Console>([this](std::string_view l) {
          std::lock_guard lock(lines_mu);
          lines.emplace_back(l);
        }),
        std::move(parts));
    mode->set_events(std::make_shared<state::SlotEvents>(bus, "listen"));
    if (behavior == "understand") mode->set_clients(std::make_shared<ServerClients>(base));
    return mode;
  }

  // A fresh start for one run of a case measured beside the reference: the
  // events and lines of a run before are gone; `chatbox_from` is where this
  // run's chatbox texts start.
  void fresh_run() {
    {
      std::lock_guard l(got.mu);
      got.events.clear();
    }
    std::lock_guard lock(lines_mu);
    lines.clear();
  }
  bool chatbox_since(std::size_t from, const std::string& text) const {
    const auto texts = chatbox.texts();
    return std::find(texts.begin() + static_cast<std::ptrdiff_t>(std::min(from, texts.size())), texts.end(), text) !=
           texts.end();
  }

  bool printed(const std::string& needle) {
    std::lock_guard lock(lines_mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  std::vector<std::string> all_lines() {
    std::lock_guard lock(lines_mu);
    return lines;
  }

  const std::string pid = std::to_string(::getpid());
  const std::string room_desc = "Listen Room " + pid;
  const std::string phones_desc = "Listen Phones " + pid;
  const std::string mic_desc = "Listen Mic " + pid;
  zorvik::testing::TempSink room{"zorvik_listen_room" + pid, room_desc};
  zorvik::testing::TempCable phones{"zorvik_listen_phones" + pid, phones_desc};
  zorvik::testing::TempCable mic{"zorvik_listen_mic" + pid, mic_desc};
  testing::TempDir dir;
  FakeLiveServer server;
  ChatboxReceiver chatbox;
  std::shared_ptr<state::EventBus> bus = std::make_shared<state::EventBus>();
  Collected got;
  config::Config cfg;
  std::mutex lines_mu;
  std::vector<std::string> lines;
};

// Polls `cond` on the loop; a generous bound guards a hang.
loop::Task<bool> eventually(std::function<bool()> cond, double limit_s = 20.0) {
  for (int i = 0; i < static_cast<int>(limit_s / 0.05) && !cond(); ++i) co_await loop::sleep(0.05);
  co_return cond();
}

TEST_F(ListenPulse, UnderstandTranslatesTheRoomOntoTheHeadphonesAndTheChatbox) {
  cfg.listener.chatbox = true;
  std::string error;
  const std::vector<float> words =
      testing::spoken(dir.path(), "hello, how are you today, this is a test", CABLE_RATE, error);
  ASSERT_FALSE(words.empty()) << error;
  const std::string translated = "merhaba, bugun nasilsin, bu bir deneme";
  // One run of the slot beside the test's reference sound, with a mode, a
  // script and a recorder of the headphones of its own.
  struct Run {
    bool turned = false;
    bool voiced = false;
    bool chatboxed = false;
    int voice_blocks = 0;
    std::vector<state::Event> turns;
    std::vector<fake_live::Connection> conns;
  };
  const auto m = zorvik::testing::measure_beside_reference(
      [&](zorvik::testing::ReferenceSound& reference) {
        fresh_run();
        Run r;
        Script script;
        script.steps = {Step::await_audio(20),
                        Step::send(FakeLiveServer::input_transcription("hello, how are you today")),
                        Step::send(FakeLiveServer::output_transcription(translated))};
        push_voice(script, 440.0, 1.0);
        script.steps.push_back(Step::send(FakeLiveServer::turn_complete()));
        server.push_script(script);
        const std::size_t conns_from = server.connections().size();
        const std::size_t texts_from = chatbox.texts().size();
        auto mode = build("understand");
        testing::CableRecorder heard_on_phones(phones_desc + " Out");
        loop::Loop loop;
        loop.run([](ListenPulse& t, ListenerMode& mode, const std::vector<float>& words, const std::string& translated,
                    testing::CableRecorder& rec, std::size_t texts_from, Run& r) -> loop::Task<void> {
          auto run = loop::spawn("zorvik-listen", mode.run());
          const bool connected = co_await eventually([&] { return t.server.connection_count() > 0; });
          EXPECT_TRUE(connected);
          zorvik::testing::PulsePlayer speech("zorvik_listen_room" + t.pid, words, CABLE_RATE);
          r.turned = co_await eventually([&] { return !t.got.of("turn").empty(); });
          r.voiced = co_await eventually(
              [&] { return blocks_of(rec.samples(), 440.0) >= 7 && t.chatbox_since(texts_from, translated); });
          run.cancel();
          try {
            co_await run;
          } catch (...) {
          }
        }(*this, *mode, words, translated, heard_on_phones, texts_from, r));
        r.voice_blocks = blocks_of(heard_on_phones.samples(), 440.0);
        r.chatboxed = chatbox_since(texts_from, translated);
        r.turns = got.of("turn");
        const auto conns = server.connections();
        r.conns.assign(conns.begin() + static_cast<std::ptrdiff_t>(std::min(conns_from, conns.size())), conns.end());
        reference.recorder_lost("the headphones' recorder", heard_on_phones.overflows());
        return r;
      },
      zorvik::testing::speaker_buffer());
  const Run& run = m.value;

  ASSERT_TRUE(run.turned) << "no turn came back";
  const auto& turns = run.turns;
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["heard"], "hello, how are you today");
  EXPECT_EQ(turns[0]["text"], translated);
  EXPECT_EQ(turns[0]["target"], "tr");
  EXPECT_TRUE(run.chatboxed) << "the translation did not reach the chatbox";
  EXPECT_TRUE(printed("[/dim]  [bold]understand[/bold]  [dim](ilk ses "));
  EXPECT_TRUE(printed("  [dim]>[/dim] hello, how are you today"));
  EXPECT_TRUE(printed("  [green]<[/green] " + translated));
  EXPECT_TRUE(printed("  dinlenen    " + room_desc)) << all_lines().size();
  EXPECT_FALSE(printed("aygit uyarisi"));
  // The room's speech reached the model as sound.
  const auto& conns = run.conns;
  ASSERT_FALSE(conns.empty());
  EXPECT_TRUE(std::any_of(conns[0].audio.begin(), conns[0].audio.end(), [](const std::string& c) { return !all_zero(c); }));
  // The headphones are judged on a run whose recorder and reference stayed
  // whole beside a punctual probe: the translation's voice reached them.
  ZORVIK_REQUIRE_JUDGED(m);
  EXPECT_TRUE(run.voiced) << "the translation's voice did not reach the headphones: " << run.voice_blocks
                          << " blocks of it, " << m.figures;
}

TEST_F(ListenPulse, StreamingAssistantPlaysOnlyCalledAnswersAndSleeps) {
  cfg.listener.wake_gate = "gemini";
  cfg.listener.wake_words = {"asistan"};
  // One run of the slot beside the test's reference sound, with a mode, a
  // script and a recorder of the headphones of its own.
  struct Run {
    bool done = false;
    std::vector<state::Event> turns;
    std::vector<state::Event> logs;
    std::vector<float> recording;
  };
  const auto m = zorvik::testing::measure_beside_reference(
      [&](zorvik::testing::ReferenceSound& reference) {
        fresh_run();
        Run r;
        // Three answers in distinct voices: 440 Hz uncalled, 660 Hz called,
        // 880 Hz after the sleep word.
        Script script;
        script.steps = {Step::await_audio(3), Step::send(FakeLiveServer::input_transcription("bugün hava güzel")),
                        Step::send(FakeLiveServer::output_transcription("evet, çok güzel"))};
        push_voice(script, 440.0, 0.5);
        script.steps.push_back(Step::send(FakeLiveServer::turn_complete()));
        script.steps.push_back(Step::send(FakeLiveServer::input_transcription("asistan, saat kaç?")));
        script.steps.push_back(Step::send(FakeLiveServer::output_transcription("saat beş")));
        push_voice(script, 660.0, 1.0);
        script.steps.push_back(Step::send(FakeLiveServer::turn_complete()));
        script.steps.push_back(Step::send(FakeLiveServer::input_transcription("tamam asistan, görüşürüz")));
        script.steps.push_back(Step::send(FakeLiveServer::output_transcription("hoşça kal")));
        script.steps.push_back(Step::send(FakeLiveServer::turn_complete()));
        script.steps.push_back(Step::send(FakeLiveServer::input_transcription("yarın yağmur var mı")));
        script.steps.push_back(Step::send(FakeLiveServer::output_transcription("belki")));
        push_voice(script, 880.0, 0.5);
        script.steps.push_back(Step::send(FakeLiveServer::turn_complete()));
        server.push_script(script);
        auto mode = build("assistant");
        testing::CableRecorder rec(phones_desc + " Out");
        loop::Loop loop;
        loop.run([](ListenPulse& t, ListenerMode& mode, testing::CableRecorder& rec, bool& done) -> loop::Task<void> {
          auto run = loop::spawn("zorvik-listen", mode.run());
          done = co_await eventually([&] { return t.got.of("turn").size() >= 4 && blocks_of(rec.samples(), 660.0) >= 7; });
          // The recording side lags the speaker a little: the last answer
          // would have played by now.
          co_await loop::sleep(1.0);
          run.cancel();
          try {
            co_await run;
          } catch (...) {
          }
        }(*this, *mode, rec, r.done));
        r.turns = got.of("turn");
        r.logs = got.of("log");
        r.recording = rec.samples();
        reference.recorder_lost("the headphones' recorder", rec.overflows());
        return r;
      },
      zorvik::testing::speaker_buffer());
  const Run& run = m.value;

  const auto& turns = run.turns;
  ASSERT_EQ(turns.size(), 4u) << "the four turns never came";
  EXPECT_EQ(turns[0]["heard"], "bugün hava güzel");
  EXPECT_EQ(turns[0]["text"], "");
  EXPECT_EQ(turns[1]["heard"], "asistan, saat kaç?");
  EXPECT_EQ(turns[1]["text"], "saat beş");
  EXPECT_EQ(turns[2]["text"], "");
  EXPECT_EQ(turns[3]["heard"], "yarın yağmur var mı");
  EXPECT_EQ(turns[3]["text"], "");
  EXPECT_TRUE(printed("  (duydum, cagrilmadim) bugün hava güzel[/dim]"));
  EXPECT_TRUE(printed("  (uyku, cevap cikmadi) tamam asistan, görüşürüz[/dim]"));
  EXPECT_TRUE(printed("  (duydum, cagrilmadim) yarın yağmur var mı[/dim]"));
  EXPECT_TRUE(printed("uyku sozu: pencere kapandi, konusmak icin tekrar cagir"));
  int sleeps = 0;
  for (const auto& l : run.logs) sleeps += l["text"] == "Asistan uyudu; konuşmak için tekrar çağır";
  EXPECT_EQ(sleeps, 1);
  // That the answers that must not play stay off the headphones is a
  // check of presence: a run whose recorder lost nothing judges it,
  // whatever the machine did.
  if (m.recorders_whole) {
    EXPECT_EQ(blocks_of(run.recording, 440.0), 0) << "the uncalled answer played";
    EXPECT_EQ(blocks_of(run.recording, 880.0), 0) << "the answer after the sleep word played";
  }
  ZORVIK_REQUIRE_JUDGED(m);
  // The called answer is judged on a run whose recorder and reference
  // stayed whole beside a punctual probe.
  EXPECT_TRUE(run.done) << "the called answer never reached the headphones, " << m.figures;
  EXPECT_GE(blocks_of(run.recording, 660.0), 7);
}

TEST_F(ListenPulse, HeadphonesOnTheRoomMuteTheInputWhileTheAnswerPlays) {
  // The headphones are the room itself: the slot hears its own answer.
  cfg.audio.headphones = room_desc;
  cfg.listener.feedback_mode = "mute";
  // Interruptions on: only the feedback mute can silence the input here.
  cfg.listener.allow_interruption = std::string("on");
  Script script;
  script.steps = {Step::await_audio(10), Step::send(FakeLiveServer::input_transcription("hello there")),
                  Step::send(FakeLiveServer::output_transcription("merhaba"))};
  push_voice(script, 440.0, 2.0);
  script.steps.push_back(Step::send(FakeLiveServer::turn_complete()));
  server.push_script(script);
  auto mode = build("understand");
  // The room's own sound all along: a low hum the answer does not share.
  zorvik::testing::PulsePlayer hum("zorvik_listen_room" + pid, zorvik::testing::sine(250.0, 30.0, CABLE_RATE, 0.3),
                                   CABLE_RATE);

  bool resumed = false;
  std::size_t zero_run = 0;
  loop::Loop loop;
  loop.run([](ListenPulse& t, ListenerMode& mode, bool& resumed, std::size_t& zero_run) -> loop::Task<void> {
    auto run = loop::spawn("zorvik-listen", mode.run());
    // Sound before the answer, a run of silence while it plays, sound again.
    resumed = co_await eventually([&] {
      const auto c = t.server.connections();
      if (c.empty() || t.got.of("turn").empty()) return false;
      // The longest run of silent chunks with the room's sound on both
      // sides (silence before the hum first arrives does not count).
      const auto& a = c[0].audio;
      std::size_t i = 0;
      while (i < a.size() && all_zero(a[i])) ++i;
      std::size_t best = 0;
      while (i < a.size()) {
        while (i < a.size() && !all_zero(a[i])) ++i;
        const std::size_t start = i;
        while (i < a.size() && all_zero(a[i])) ++i;
        if (i < a.size()) best = std::max(best, i - start);
      }
      zero_run = best;
      return best >= 18;
    });
    run.cancel();
    try {
      co_await run;
    } catch (...) {
    }
  }(*this, *mode, resumed, zero_run));

  ASSERT_TRUE(resumed) << "longest silent run " << zero_run << " chunks";
  const auto conns = server.connections();
  ASSERT_FALSE(conns.empty());
  // The levels follow the mute: a run of 0.0 as long as the silent chunks.
  std::size_t zeros = 0, best = 0;
  for (const auto& e : got.of("level")) {
    if (e["value"].get<double>() == 0.0) {
      best = std::max(best, ++zeros);
    } else {
      zeros = 0;
    }
  }
  EXPECT_GE(best, 18u);
  EXPECT_TRUE(printed("  geri besleme  hoparlor loopback'i, kendi sesimiz calarken giris susturulur (mute)"));
}

// The room's endpoint going away mid-run ends the slot with the loopback's
// own error (not a cancel, not the plain end of the room stream), and the
// headphones are closed on the way out.
TEST_F(ListenPulse, UnloadingTheRoomEndsTheSlotWithTheLoopbackError) {
  Script script;
  script.steps = {Step::await_audio(5)};
  server.push_script(script);
  auto mode = build("understand");
  zorvik::testing::PulsePlayer hum("zorvik_listen_room" + pid, zorvik::testing::sine(250.0, 30.0, CABLE_RATE, 0.3),
                                   CABLE_RATE);

  std::string ended;
  bool flowing = false;
  loop::Loop loop;
  loop.run([](ListenPulse& t, ListenerMode& mode, bool& flowing, std::string& ended) -> loop::Task<void> {
    auto run = loop::spawn("zorvik-listen", mode.run());
    flowing = co_await eventually([&] {
      const auto c = t.server.connections();
      return !c.empty() && c[0].audio.size() >= 5;
    });
    t.room.remove();
    // A hang guard only: the run ends on its own once the room is gone.
    auto guard = loop::spawn("zorvik-test-guard", []() -> loop::Task<void> { co_await loop::sleep(30.0); }());
    std::vector<loop::AnyTask> tasks{run, guard};
    (void)co_await loop::wait_first(tasks);
    guard.cancel();
    try {
      co_await guard;
    } catch (const loop::Cancelled&) {
    }
    if (!run.done()) run.cancel();
    try {
      co_await run;
    } catch (const loop::Cancelled&) {
      ended = "cancelled";
    } catch (const std::exception& e) {
      ended = e.what();
    }
  }(*this, *mode, flowing, ended));

  ASSERT_TRUE(flowing) << "the room's sound never reached the model";
  EXPECT_EQ(ended.rfind("Loopback yakalama hatasi", 0), 0u) << "ended with: '" << ended << "'";
}

// 16-bit little-endian PCM as the live service is sent it: times 32767,
// clipped, truncated toward zero.
std::string wire_pcm(const float* samples, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = std::clamp(static_cast<double>(samples[i]) * 32767.0, -32768.0, 32767.0);
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

bool calls(const std::optional<std::string>& text) { return text && text->find("asistan") != std::string::npos; }

// What the gate must have sent for these transcriptions: every called
// utterance in 100 ms messages (the last one shorter), then eight 100 ms
// messages of silence; nothing of the others.
std::vector<std::string> owed(const std::vector<zorvik::testing::listen::Transcribed::Entry>& heard) {
  std::vector<std::string> out;
  for (const auto& e : heard) {
    if (!calls(e.text)) continue;
    for (std::size_t at = 0; at < e.samples.size(); at += 1600) {
      out.push_back(wire_pcm(e.samples.data() + at, std::min<std::size_t>(1600, e.samples.size() - at)));
    }
    for (int i = 0; i < 8; ++i) out.emplace_back(3200, '\0');
  }
  return out;
}

std::vector<std::string> all_audio(const std::vector<fake_live::Connection>& conns) {
  std::vector<std::string> out;
  for (const auto& c : conns) out.insert(out.end(), c.audio.begin(), c.audio.end());
  return out;
}

// The assistant with the local wake gate: the room's speech is cut into
// utterances by the real speech model, an utterance that does not call the
// assistant stays on the machine, and the one that calls it goes to the
// model as its own audio followed by eight silences, in one session opened
// for that call.
TEST_F(ListenPulse, GatedAssistantSendsTheCalledUtterancePlusEightSilences) {
  ASSERT_TRUE(std::filesystem::exists(VAD_MODEL)) << "no speech model at " << VAD_MODEL << " (the build copies it)";
  cfg.listener.wake_gate = "whisper";
  cfg.listener.wake_words = {"asistan"};
  std::string error;
  const std::vector<float> chatter = testing::spoken(dir.path(), "good morning everyone", CABLE_RATE, error);
  ASSERT_FALSE(chatter.empty()) << error;
  const std::vector<float> call = testing::spoken(dir.path(), "assistant what time is it", CABLE_RATE, error);
  ASSERT_FALSE(call.empty()) << error;
  const std::vector<float> closing =
      testing::spoken(dir.path(), "thank you very much see you later", CABLE_RATE, error);
  ASSERT_FALSE(closing.empty()) << error;
  // Three remarks well apart, and quiet after them.
  std::vector<float> room_sound(CABLE_RATE / 2, 0.0f);
  for (const auto* remark : {&chatter, &call, &closing}) {
    room_sound.insert(room_sound.end(), remark->begin(), remark->end());
    room_sound.insert(room_sound.end(), static_cast<std::size_t>(CABLE_RATE), 0.0f);
  }

  // Chatter, then the call; nothing is recognised after it. The gate takes
  // one utterance at a time, so the third transcription starting shows that
  // the call's hand-off is over.
  const std::vector<std::optional<std::string>> texts{"bugün hava güzel", "asistan, saat kaç?"};
  auto heard = std::make_shared<zorvik::testing::listen::Transcribed>();
  // How many utterances had been transcribed when each session was opened.
  auto opened_after = std::make_shared<std::vector<std::size_t>>();
  server.push_script(Script{});
  auto mode = build("assistant", [&](ListenerParts& p) {
    p.detector = [](const config::Config& c) -> std::unique_ptr<UtterancePort> {
      // The program's own detector, on the model the build copies.
      return silero_utterances(c, VAD_MODEL);
    };
    stt::SttModule m;
    m.import = [](const stt::SttOptions&) {};
    m.build = [texts, heard](const stt::SttOptions&) -> std::unique_ptr<stt::Transcriber> {
      return std::make_unique<zorvik::testing::listen::FakeTranscriber>(texts, heard);
    };
    p.stt = m;
    p.enter_session = [heard, opened_after](std::unique_ptr<gemini::LiveSession> s) {
      opened_after->push_back(heard->all().size());
      return enter_live_session(std::move(s));
    };
  });

  bool live = false;
  bool handed_off = false;
  loop::Loop loop;
  loop.run([](ListenPulse& t, ListenerMode& mode, const std::vector<float>& room_sound,
              zorvik::testing::listen::Transcribed& heard, bool& live, bool& handed_off) -> loop::Task<void> {
    auto run = loop::spawn("zorvik-listen", mode.run());
    // "live" comes once the readers are about to listen; the sound starts
    // after it.
    live = co_await eventually(
        [&] {
          const auto s = t.got.of("status");
          return std::any_of(s.begin(), s.end(), [](const state::Event& e) { return e["status"] == "live"; });
        },
        60.0);
    if (live) {
      zorvik::testing::PulsePlayer speech("zorvik_listen_room" + t.pid, room_sound, CABLE_RATE);
      handed_off = co_await eventually([&] { return heard.all().size() >= 3; }, 60.0);
    }
    // Ending the slot closes the session after everything it was sent.
    run.cancel();
    try {
      co_await run;
    } catch (...) {
    }
  }(*this, *mode, room_sound, *heard, live, handed_off));

  ASSERT_TRUE(live) << "the slot never went live";
  const auto h = heard->all();
  ASSERT_TRUE(handed_off) << h.size() << " utterances transcribed, " << all_audio(server.connections()).size()
                          << " chunks at the server";
  ASSERT_TRUE(server.wait_until([](const auto& c) { return !c.empty() && c[0].client_closed; },
                                std::chrono::seconds(20)))
      << "the session was not closed";
  // Only the call went out, sliced and followed by the silences, in order.
  const auto conns = server.connections();
  ASSERT_EQ(conns.size(), 1u) << "one session, opened for the call";
  const auto expected = owed(h);
  const auto got_audio = all_audio(conns);
  ASSERT_EQ(got_audio.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(got_audio[i].size(), expected[i].size()) << "message " << i;
    ASSERT_TRUE(got_audio[i] == expected[i]) << "message " << i << " differs";
  }
  // The call carries the room's speech: longer than the shortest utterance
  // and not silent.
  ASSERT_GE(h.size(), 2u);
  EXPECT_GE(h[1].samples.size(), 4000u);
  EXPECT_GT(zorvik::testing::rms(h[1].samples), 0.01);
  EXPECT_FALSE(all_zero(got_audio.front()));
  // The session opened only after the call was heard, with no handle to
  // resume.
  ASSERT_EQ(opened_after->size(), 1u);
  EXPECT_EQ((*opened_after)[0], 2u);
  EXPECT_EQ(conns[0].setup.find("\"handle\""), std::string::npos) << conns[0].setup;
  // The chatter stayed on the machine: a line and a turn with no answer.
  EXPECT_TRUE(printed("  (oda: duydum, cagrilmadim) bugün hava güzel[/dim]"));
  EXPECT_TRUE(printed("  cagrildi (oda): asistan, saat kaç?[/dim]"));
  // Nothing recognised: no line, no turn.
  const auto turns = got.of("turn");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["heard"], "bugün hava güzel");
  EXPECT_EQ(turns[0]["text"], "");
  // "starting" while the transcriber loads, then "live".
  std::vector<std::string> statuses;
  for (const auto& e : got.of("status")) statuses.push_back(e["status"].get<std::string>());
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], "starting");
  EXPECT_EQ(got.of("status")[0]["detail"], "Whisper yükleniyor");
  EXPECT_EQ(statuses[1], "live");
}

}  // namespace
}  // namespace zorvik::modes
