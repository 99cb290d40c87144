// The self-test on the private PulseAudio server: private cables for the
// microphone, the game's microphone and the headphones, a liblo receiver
// for the game's OSC port, the fake live server on loopback for the live
// step, and the real speech detector with a scripted transcriber for the
// local step.
#include <unistd.h>

#include <gtest/gtest.h>
#include <lo/lo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "fake_live/fake_live_server.h"
#include "support/engine_process.h"
#include "support/private_pulse.h"
#include "support/pulse.h"
#include "support/reference_sound.h"
#include "support/speech.h"
#include "support/temp_dir.h"
#include "support/threads.h"
#include "zorvik/cli/tools.h"
#include "zorvik/gemini/client.h"
#include "zorvik/gemini/live.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/fake_audio_host.h"
#include "zorvik/platform/log.h"

namespace zorvik::cli {
namespace {

namespace t = zorvik::testing;
using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;

using zorvik::testing::VAD_MODEL;
const std::string SELFTEST_PID = std::to_string(::getpid());
const std::string SELFTEST_MIC = "Zv Selftest Mic " + SELFTEST_PID;
const std::string SELFTEST_GAME = "Zv Selftest Game " + SELFTEST_PID;
const std::string SELFTEST_PHONES = "Zv Selftest Phones " + SELFTEST_PID;
constexpr int RECORD_RATE = 16000;
constexpr int CABLE_RATE = 48000;

double db(double amplitude) { return 20.0 * std::log10(amplitude); }

std::vector<float> decode_pcm16(const std::string& bytes) {
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                             (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

std::vector<float> slice(const std::vector<float>& s, double from_s, double to_s) {
  const auto a = static_cast<std::size_t>(std::max(0.0, from_s) * RECORD_RATE);
  const auto b = std::min(s.size(), static_cast<std::size_t>(to_s * RECORD_RATE));
  return a < b ? std::vector<float>(s.begin() + static_cast<std::ptrdiff_t>(a), s.begin() + static_cast<std::ptrdiff_t>(b))
               : std::vector<float>{};
}

// The first and last sample above `level`, in seconds; none when silent.
std::optional<std::pair<double, double>> loud_span(const std::vector<float>& s, double level) {
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) > level) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first == s.size()) return std::nullopt;
  return std::make_pair(static_cast<double>(first) / RECORD_RATE, static_cast<double>(last + 1) / RECORD_RATE);
}

// Where the tone `from` gives way to `to`, searched in 5 ms steps near `around`.
double change_point(const std::vector<float>& s, double around, double from, double to) {
  for (double at = around - 0.06; at < around + 0.06; at += 0.005) {
    const auto window = slice(s, at - 0.01, at + 0.01);
    if (t::tone_share(window, RECORD_RATE, to) > t::tone_share(window, RECORD_RATE, from)) return at;
  }
  return -1.0;
}

// Every OSC message the game would receive, in order: address and first
// argument as text.
class OscLog {
 public:
  OscLog() {
    server_ = lo_server_thread_new_with_proto(nullptr, LO_UDP, nullptr);
    if (!server_) throw std::runtime_error("no OSC receiver");
    lo_server_thread_add_method(server_, nullptr, nullptr, &OscLog::on_message, this);
    lo_server_thread_start(server_);
  }
  ~OscLog() { lo_server_thread_free(server_); }
  int port() const { return lo_server_thread_get_port(server_); }
  std::vector<std::string> messages() const {
    std::lock_guard l(m_);
    return messages_;
  }

 private:
  static int on_message(const char* path, const char* types, lo_arg** argv, int argc, lo_message, void* self) {
    auto* me = static_cast<OscLog*>(self);
    std::string m = path;
    if (argc >= 1 && types[0] == 's') m += " '" + std::string(&argv[0]->s) + "'";
    if (argc >= 1 && types[0] == 'T') m += " true";
    if (argc >= 1 && types[0] == 'F') m += " false";
    std::lock_guard l(me->m_);
    me->messages_.push_back(m);
    return 0;
  }
  lo_server_thread server_ = nullptr;
  mutable std::mutex m_;
  std::vector<std::string> messages_;
};

bool selftest_thread_alive() {
  return t::threads_named("zorvik-selftest") > 0;
}

class SelftestTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t::pulse_available()) << "no PulseAudio test server (scripts/test starts one)";
    ASSERT_TRUE(mic_.ok() && game_.ok() && phones_.ok());
    cfg_.audio.input_device = SELFTEST_MIC + " Out";
    cfg_.audio.output_device = SELFTEST_GAME;
    cfg_.audio.headphones = SELFTEST_PHONES;
    cfg_.audio.monitor_enabled = true;
    cfg_.audio.monitor_volume = 0.3;
    cfg_.vrchat.osc_enabled = true;
    cfg_.vrchat.osc_host = "127.0.0.1";
    cfg_.vrchat.osc_port = osc_.port();
    cfg_.gemini_api_key = "test-key";
    cfg_.translator.target_language = "en";
    hooks_.vad_model = VAD_MODEL;
    const std::string base = server_.base_url();
    hooks_.live_client = [base](const std::string& key) {
      gemini::ClientOptions o;
      o.api_key = key;
      o.base_url = base;
      return gemini::LiveClient::create(std::move(o));
    };
  }

  // Runs `body` (which prints) and gives its exit code and console output.
  template <class F>
  std::pair<int, std::string> output_of(F body) {
    ::testing::internal::CaptureStdout();
    const int code = body();
    return {code, ::testing::internal::GetCapturedStdout()};
  }

  t::TempCable mic_{"zv_st_mic" + SELFTEST_PID, SELFTEST_MIC};
  t::TempCable game_{"zv_st_game" + SELFTEST_PID, SELFTEST_GAME};
  t::TempCable phones_{"zv_st_phones" + SELFTEST_PID, SELFTEST_PHONES};
  OscLog osc_;
  FakeLiveServer server_;
  config::Config cfg_;
  ToolHooks hooks_ = ToolHooks::program();
};

// One whole self-test with both cables recorded, and what the tone step
// reported of its streams (its log line and their underflows).
struct SelftestRun {
  int code = -1;
  std::string out;
  std::vector<float> game, phones;
  std::vector<std::string> osc;
  std::string streams;
  long drops = 0;
};

// The sum of every "stream_underflows=N" in `text`.
long underflows_in(const std::string& text) {
  long sum = 0;
  const std::regex re("stream_underflows=([0-9]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    sum += std::stol((*it)[1]);
  }
  return sum;
}

// The sound the tone step's streams keep in the server's hands: they ask
// for the device's high output latency. A hold of this process (the step
// runs in it) shorter than that costs the tones nothing.
std::chrono::microseconds tone_buffer() {
  auto host = platform::audio_host();
  const auto info = host->device(host->default_output_device());
  return std::chrono::microseconds(std::llround((info ? info->default_high_output_latency : 0.0) * 1e6));
}

TEST_F(SelftestTool, TonesChatboxAndTheLiveStepInOrder) {
  // A loaded machine, or the server itself, can cost sound that no fault
  // of ours made; it then costs the test's own reference sound beside the
  // tones too, or the test's own recorders report an overflow (the server
  // discarded what they did not read in time), or it holds the strain probe
  // up for longer than the tones' buffer. Such a run says nothing of the
  // tones and is run again. A run whose reference and recorders stayed
  // whole beside a punctual probe is judged whatever the tone step's
  // streams reported, so a gap of ours fails the case on the run it came
  // in; when none could be judged the case is skipped.
  const auto measured = t::measure_beside_reference([&](t::ReferenceSound& reference) {
    SelftestRun run;
    Script script;
    script.steps = {Step::send(FakeLiveServer::input_transcription("Mer")),
                    Step::send(FakeLiveServer::input_transcription("haba")),
                    Step::send(FakeLiveServer::output_transcription(" Hello "))};
    server_.push_script(script);
    const std::size_t osc_before = osc_.messages().size();
    auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
    log->set_formatter(make_record_formatter());
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_record_formatter());
    set_root_sinks({log, err});
    set_log_level("zorvik.cli", LogLevel::INFO);
    long long recorder_overflows = 0;
    {
      t::CableRecorder game(SELFTEST_GAME + " Out");
      t::CableRecorder phones(SELFTEST_PHONES + " Out");
      std::tie(run.code, run.out) = output_of([&] { return cmd_selftest(cfg_, 0.0, hooks_); });
      run.game = game.samples();
      run.phones = phones.samples();
      recorder_overflows = game.overflows() + phones.overflows();
    }
    set_log_level("zorvik.cli", std::nullopt);
    set_root_sinks({err});
    const auto messages = osc_.messages();
    run.osc.assign(messages.begin() + static_cast<std::ptrdiff_t>(osc_before), messages.end());
    for (const auto& line : log->last_formatted()) {
      if (line.find("test tone streams:") != std::string::npos) run.streams += line;
    }
    EXPECT_FALSE(run.streams.empty()) << "the tone step reported nothing of its streams\n" << run.out;
    run.drops = underflows_in(run.streams);
    reference.recorder_lost("the test's recorders of the cables (overflows)", recorder_overflows);
    return run;
  }, tone_buffer());
  ZORVIK_REQUIRE_JUDGED(measured);
  const SelftestRun& run = measured.value;
  if (run.drops > 0) std::cerr << "the tone step's streams dropped sound beside a whole reference: " << run.streams;
  const int code = run.code;
  const std::string& out = run.out;
  EXPECT_EQ(code, 0) << out;

  // The console: the three steps in order, the transcripts joined.
  const std::vector<std::string> in_order = {
      "\n1/3  Sanal kabloya test tonu\n  cikis:   ",
      "\n  monitor: ",
      "\n  Tonu kendi kulakliginda da kisik duymalisin.\n  VRChat aciksa mikrofon seviye gostergesinin oynamasi lazim.\n",
      "\n2/3  VRChat chatbox (OSC)\n  127.0.0.1:" + std::to_string(osc_.port()) +
          " adresine gonderildi. Oyunda chatbox'ta 'Murvane test' gorunmeli.\n",
      "\n3/3  Gemini canli ceviri  (0 sn, hedef: English)\n  giris: ",
      "\n  >>> Simdi konus <<<\n\n  > Merhaba\n  < Hello\n\nHer sey calisiyor.  murvane run\n\n"};
  std::size_t at = 0;
  for (const auto& piece : in_order) {
    const auto found = out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << piece << "\n" << out;
    at = found + piece.size();
  }
  EXPECT_EQ(at, out.size()) << out;

  // The game's cable: 440, 660 and 880 Hz back to back, 0.35 s each, peak
  // 0.25 of full scale.
  const std::vector<float>& rec = run.game;
  const auto span = loud_span(rec, 0.1);
  ASSERT_TRUE(span) << "nothing on the game cable";
  const double start = span->first, end = span->second;
  const double b1 = change_point(rec, start + 0.35, 440, 660);
  const double b2 = change_point(rec, start + 0.70, 660, 880);
  ASSERT_GT(b1, 0);
  ASSERT_GT(b2, 0);
  const double lengths[] = {b1 - start, b2 - b1, end - b2};
  const double freqs[] = {440, 660, 880};
  const double bounds[] = {start, b1, b2, end};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(freqs[i]);
    EXPECT_NEAR(lengths[i], 0.35, 0.02);
    const auto inner = slice(rec, bounds[i] + 0.03, bounds[i + 1] - 0.03);
    EXPECT_GT(t::tone_share(inner, RECORD_RATE, freqs[i]), 0.95);
    EXPECT_NEAR(db(t::rms(inner) * std::sqrt(2.0)), -12.04, 0.3);
  }
  // The headphones: the same tones at the monitor volume.
  const std::vector<float>& mon = run.phones;
  const auto mon_span = loud_span(mon, 0.03);
  ASSERT_TRUE(mon_span) << "nothing on the headphones";
  const auto mon_inner = slice(mon, mon_span->first + 0.03, mon_span->first + 0.32);
  EXPECT_GT(t::tone_share(mon_inner, RECORD_RATE, 440), 0.95);
  EXPECT_NEAR(db(t::rms(mon_inner) * std::sqrt(2.0)), -22.5, 0.3);

  // The game's OSC port: the test text, then typing off and the clearing
  // as the sender shuts down.
  EXPECT_EQ(run.osc, (std::vector<std::string>{"/chatbox/input 'Murvane test'", "/chatbox/typing false",
                                               "/chatbox/input ''"}));
}

TEST_F(SelftestTool, NoMonitorLineWhenTheHeadphonesAreTheOutput) {
  cfg_.audio.headphones = SELFTEST_GAME;
  cfg_.translator.backend = "claude_pipeline";
  hooks_.vad_model = "/nonexistent/silero_vad.onnx";
  int setups = 0;
  hooks_.setup = [&](const config::Config&) {
    ++setups;
    return 1;
  };
  // The header names the length the step listens for, as it was given.
  const std::vector<std::pair<double, std::string>> lengths = {{6.0, "6"}, {2.5, "2.5"}, {599.75, "599.75"}};
  for (const auto& length : lengths) {
    const double seconds = length.first;
    const std::string& shown = length.second;
    const auto [code, out] = output_of([&] { return cmd_selftest(cfg_, seconds, hooks_); });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out.find("monitor:"), std::string::npos) << out;
    EXPECT_NE(out.find("\n  VRChat aciksa mikrofon"), std::string::npos) << out;
    // A failed model fetch ends the step before the microphone opens.
    EXPECT_NE(out.find("\n3/3  Mikrofon + Whisper  (" + shown + " sn)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("giris:"), std::string::npos) << out;
  }
  EXPECT_EQ(setups, 3);
}

// --- the live step ------------------------------------------------------------

TEST_F(SelftestTool, LiveStepSendsTheMicrophoneAsPcmChunks) {
  Script script;
  script.steps = {Step::await_audio(8), Step::send(FakeLiveServer::input_transcription("hello"))};
  server_.push_script(script);
  t::PulsePlayer tone("zv_st_mic" + SELFTEST_PID, t::sine(440.0, 6.0, CABLE_RATE, 0.5), CABLE_RATE);
  // Four seconds: an idle null-sink cable may hand a new recording stream
  // its first block up to two seconds late.
  const auto [code, out] = output_of([&] { return selftest_live(cfg_, 4.0, hooks_); });
  EXPECT_EQ(code, 0) << out;
  const auto conns = server_.connections();
  ASSERT_EQ(conns.size(), 1u);
  const auto& audio = conns[0].audio;
  ASSERT_GE(audio.size(), 8u);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(audio[i].size(), 3200u);
    EXPECT_EQ(conns[0].audio_mime[i], "audio/pcm;rate=16000");
  }
  // Past the player's start, the chunks carry the tone.
  int toned = 0;
  for (const auto& chunk : audio) {
    const auto s = decode_pcm16(chunk);
    if (t::rms(s) > 0.2 && t::tone_share(s, RECORD_RATE, 440.0) > 0.95) ++toned;
  }
  EXPECT_GE(toned, 5) << out;
  EXPECT_FALSE(selftest_thread_alive());
}

TEST_F(SelftestTool, AudioCapturedWhileConnectingIsSentFirst) {
  Script script;
  script.setup_delay_s = 1.0;
  server_.push_script(script);
  int code = -1;
  std::string out;
  std::thread run([&] {
    // Two seconds after setupComplete: room for the 440 Hz chunks on a
    // slow machine.
    std::tie(code, out) = output_of([&] { return selftest_live(cfg_, 2.0, hooks_); });
  });
  // The microphone is open once the connection is made: 660 Hz now, while
  // the server still holds back setupComplete, 440 Hz afterwards.
  const bool connected = server_.wait_until([](const auto& c) { return !c.empty() && !c[0].setup.empty(); });
  std::vector<float> signal = t::sine(660.0, 0.4, CABLE_RATE, 0.5);
  const auto later = t::sine(440.0, 3.0, CABLE_RATE, 0.5);
  signal.insert(signal.end(), later.begin(), later.end());
  {
    t::PulsePlayer player("zv_st_mic" + SELFTEST_PID, signal, CABLE_RATE);
    run.join();
  }
  ASSERT_TRUE(connected);
  EXPECT_EQ(code, 1) << out;  // nothing heard or translated
  const auto conns = server_.connections();
  ASSERT_EQ(conns.size(), 1u);
  std::vector<int> kinds;  // 660, 440 or 0 per chunk
  for (const auto& chunk : conns[0].audio) {
    const auto s = decode_pcm16(chunk);
    int kind = 0;
    if (t::rms(s) > 0.2 && t::tone_share(s, RECORD_RATE, 660.0) > 0.9) kind = 660;
    if (t::rms(s) > 0.2 && t::tone_share(s, RECORD_RATE, 440.0) > 0.9) kind = 440;
    kinds.push_back(kind);
  }
  const auto first_440 = std::find(kinds.begin(), kinds.end(), 440);
  const auto n660 = std::count(kinds.begin(), kinds.end(), 660);
  EXPECT_GE(n660, 2) << ::testing::PrintToString(kinds);
  EXPECT_EQ(std::count(first_440, kinds.end(), 660), 0) << ::testing::PrintToString(kinds);
  EXPECT_NE(first_440, kinds.end()) << ::testing::PrintToString(kinds);
}

TEST_F(SelftestTool, LiveStepResultFollowsWhatWasHeardAndTranslated) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string tail;
    int code;
  };
  const std::vector<Case> cases = {
      {"heard only", {Step::send(FakeLiveServer::input_transcription(" Mer")), Step::send(FakeLiveServer::input_transcription("haba "))},
       "\n  > Merhaba\n  < \n\nHer sey calisiyor.  murvane run\n\n", 0},
      {"translated only", {Step::send(FakeLiveServer::output_transcription("Hello"))},
       "\n  > \n  < Hello\n\nHer sey calisiyor.  murvane run\n\n", 0},
      {"nothing", {},
       "\nHic konusma yakalanmadi. Mikrofon dogru mu diye bak (`murvane devices`).\n\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.steps = c.steps;
    server_.push_script(script);
    const auto [code, out] = output_of([&] { return selftest_live(cfg_, 0.0, hooks_); });
    EXPECT_EQ(code, c.code) << out;
    ASSERT_GE(out.size(), c.tail.size());
    EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail) << out;
    EXPECT_FALSE(selftest_thread_alive());
  }
  // With no listening time nothing was sent.
  for (const auto& conn : server_.connections()) EXPECT_TRUE(conn.audio.empty());
}

TEST_F(SelftestTool, SessionFailuresPrintTheRedLineAndJoinTheReader) {
  Script quota;
  quota.setup = Script::CloseFirst;
  quota.setup_close_code = 1011;
  quota.setup_close_reason = "quota exceeded";
  Script refused;
  refused.refuse_status = 403;
  for (const Script& script : {quota, refused}) {
    server_.push_script(script);
    const auto [code, out] = output_of([&] { return selftest_live(cfg_, 1.0, hooks_); });
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("\n  giris: "), std::string::npos) << out;
    EXPECT_NE(out.find("\n\nGemini oturumu acilamadi: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Simdi konus"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n") << out;
    EXPECT_FALSE(selftest_thread_alive());
  }
  EXPECT_NE(server_.connections().size(), 0u);
}

TEST_F(SelftestTool, AnEmptyKeyOrUnknownTargetOpensNoStream) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  const int api = host->add_host_api("PulseAudio");
  host->add_device("Fake Mic", api, 1, 0);
  host->add_device("Fake Cable", api, 0, 2);
  host->default_input = 0;
  host->default_output = 1;
  platform::ScopedAudioHost scoped(host);
  cfg_.audio.input_device = {};
  cfg_.audio.output_device = {};
  cfg_.audio.headphones = {};
  cfg_.gemini_api_key = "";
  // The relay setting makes no difference: the live step always needs the
  // user's own key, and says so.
  for (const bool relay : {true, false}) {
    cfg_.relay.enabled = relay;
    const auto [code, out] = output_of([&] { return selftest_live(cfg_, 1.0, ToolHooks::program()); });
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("\nGemini oturumu acilamadi: GEMINI_API_KEY is not set. The self-test's live step uses your "
                       "own key whatever relay.enabled says: add GEMINI_API_KEY=... to " +
                       config::env_path().string() + " (get one at aistudio.google.com/apikey).\n\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("turn the relay on"), std::string::npos) << out;
    EXPECT_EQ(out.find("giris:"), std::string::npos) << out;
  }
  cfg_.gemini_api_key = "key";
  cfg_.translator.target_language = "xx";
  const auto [code2, out2] = output_of([&] { return selftest_live(cfg_, 1.0, hooks_); });
  EXPECT_EQ(code2, 1);
  EXPECT_EQ(out2.find("Gemini canli ceviri"), std::string::npos) << out2;
  EXPECT_NE(out2.find("xx"), std::string::npos) << out2;
  EXPECT_TRUE(host->streams.empty());
  EXPECT_EQ(server_.connection_count(), 0u);
}

// --- the local step --------------------------------------------------------------

class ScriptedTranscriber final : public stt::Transcriber {
 public:
  explicit ScriptedTranscriber(std::atomic<int>& calls) : calls_(calls) {}
  void warmup() override {}
  std::optional<std::string> transcribe(std::span<const float> samples) override {
    ++calls_;
    if (samples.empty()) return std::nullopt;
    return "merhaba";
  }
  std::string language() const override { return "tr"; }

 private:
  std::atomic<int>& calls_;
};

class SelftestLocal : public SelftestTool {
 protected:
  void SetUp() override {
    SelftestTool::SetUp();
    cfg_.translator.backend = "claude_pipeline";
    hooks_.local_stt.import = [this](const stt::SttOptions& o) { imported_model = o.model; };
    hooks_.local_stt.build = [this](const stt::SttOptions&) {
      return std::make_unique<ScriptedTranscriber>(calls);
    };
  }
  std::atomic<int> calls{0};
  std::string imported_model;
};

TEST_F(SelftestLocal, SpokenWordsAreCountedAndPrinted) {
  t::TempDir dir;
  std::string error;
  std::vector<float> words = t::spoken(dir.path(), "hello, this is a test of the microphone", CABLE_RATE, error);
  ASSERT_FALSE(words.empty()) << error;
  // The words again and again, a second apart, until the step is over: an
  // idle null-sink cable may hand the step's new recording stream its first
  // block two seconds late, a loaded machine may take a while to load the
  // model first, and seven seconds from then still hold whole sentences.
  std::vector<float> signal(static_cast<std::size_t>(0.5 * CABLE_RATE), 0.0f);
  for (int i = 0; i < 20; ++i) {
    signal.insert(signal.end(), words.begin(), words.end());
    signal.resize(signal.size() + static_cast<std::size_t>(1.0 * CABLE_RATE), 0.0f);
  }
  cfg_.stt.model = "tiny";
  std::pair<int, std::string> result;
  {
    t::PulsePlayer player("zv_st_mic" + SELFTEST_PID, signal, CABLE_RATE);
    result = output_of([&] { return selftest_local(cfg_, 7.0, hooks_); });
  }
  const auto& [code, out] = result;
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(imported_model, "tiny");
  int lines = 0;
  for (auto at = out.find("\n  duydum (tr, "); at != std::string::npos; at = out.find("\n  duydum (tr, ", at + 1)) {
    ++lines;
    const auto end = out.find('\n', at + 1);
    EXPECT_EQ(out.substr(end - 9, 9), "  merhaba") << out;
  }
  EXPECT_GE(lines, 1) << out;
  EXPECT_EQ(lines, calls.load());
  EXPECT_NE(out.find("\nSes yolu calisiyor. " + std::to_string(lines) + " cumle yakalandi.\n\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.rfind("\n3/3  Mikrofon + Whisper  (7 sn)\n  Whisper yukleniyor...\n  giris: ", 0), 0u) << out;
}

TEST_F(SelftestLocal, SilenceCapturesNoUtterance) {
  const auto [code, out] = output_of([&] { return selftest_local(cfg_, 1.0, hooks_); });
  EXPECT_EQ(code, 1) << out;
  EXPECT_EQ(calls.load(), 0);
  const std::string tail =
      "\n\nHic cumle yakalanmadi. Mikrofon dogru mu, vad.threshold cok mu yuksek diye bak.\n\n";
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

TEST_F(SelftestLocal, ACaptureThatDeliversNothingEndsAtTheDeadline) {
  // The fake host's streams never run their callback: not one frame comes.
  auto host = std::make_shared<platform::FakeAudioHost>();
  const int api = host->add_host_api("PulseAudio");
  host->add_device("Quiet Mic", api, 1, 0, 16000.0);
  host->default_input = 0;
  platform::ScopedAudioHost scoped(host);
  cfg_.audio.input_device = {};
  const auto [code, out] = output_of([&] { return selftest_local(cfg_, 0.6, hooks_); });
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("\n  giris: "), std::string::npos) << out;
  EXPECT_NE(out.find("Hic cumle yakalanmadi."), std::string::npos) << out;
  EXPECT_EQ(host->streams.size(), 1u);
}

// --- without a cable ------------------------------------------------------------

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The program on a sound server of its own with speakers and a microphone
// and no cable, the shipped settings naming the standard cable: the tone
// step says there is no cable and how to get one, plays nothing (on the
// speakers the tones would pass for a working cable) and promises no meter,
// and the self-test ends there with 1.
TEST(SelftestWithoutCable, TheToneStepIsRefusedAndNothingPlays) {
  const std::vector<std::string> script = {
      "load-module module-null-sink sink_name=speakers rate=48000 sink_properties=device.description=Speakers",
      "load-module module-null-sink sink_name=micfeed rate=48000 sink_properties=device.description=MicFeed",
      "load-module module-remap-source master=micfeed.monitor source_name=mic "
      "source_properties=device.description=Microphone",
      "set-default-sink speakers",
      "set-default-source mic",
  };
  t::PrivatePulse pulse(script);
  ASSERT_TRUE(pulse.start());
  t::TempDir tmp;
  t::EngineProcess p(tmp, {.args = {"selftest"}, .env = {{"PULSE_SERVER", pulse.server()}}});
  const int code = p.wait(std::chrono::seconds(60));
  const std::string out = p.out();
  EXPECT_EQ(code, 1) << p.output();
  EXPECT_NE(out.find("1/3  Sanal kabloya test tonu\nTest tonu calinmadi: 'CABLE Input' adinda bir cikis aygiti yok.\n"),
            std::string::npos)
      << out;
  // The cable's help once: the audio set-up leaves it to the step.
  EXPECT_EQ(count_of(out, "murvane prereq cable"), 1u) << out;
  EXPECT_EQ(out.find("cikis:"), std::string::npos) << "no speaker opened:\n" << out;
  EXPECT_EQ(out.find("mikrofon seviye gostergesi"), std::string::npos) << out;
  EXPECT_EQ(out.find("2/3"), std::string::npos) << out;
}

}  // namespace
}  // namespace zorvik::cli
