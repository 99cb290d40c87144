// The speak mode end to end with real audio through the private PulseAudio
// server: spoken words (espeak-ng) are played into a private cable whose
// output side is the configured microphone; the production microphone,
// speech gate (Silero) and speaker carry them to the fake live server over
// loopback and the model's answer back into a second private cable, the
// game's microphone, which the test records. The chatbox is a liblo
// receiver on 127.0.0.1.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <lo/lo.h>

#include "fake_live/fake_live_server.h"
#include "support/pulse.h"
#include "support/reference_sound.h"
#include "support/speech.h"
#include "support/speak_peers.h"
#include "support/temp_dir.h"
#include "support/threads.h"
#include "zorvik/audio/capture.h"
#include "zorvik/config/config.h"
#include "zorvik/gemini/client.h"
#include "zorvik/gemini/providers.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/live_translator.h"

namespace zorvik::modes {
namespace {

using zorvik::testing::pcm16;

using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;
using testing::CountingSpeaker;
using testing::ServerClients;
using testing::ChatboxReceiver;

using zorvik::testing::VAD_MODEL;
constexpr int SPEAK_CABLE_RATE = 48000;          // the private cables' rate
constexpr int SPEAK_RECORD_RATE = 16000;         // what the recorder's capture delivers
constexpr double TONE_HZ = 440.0;          // the model's "voice"
constexpr double QUIET_BEFORE_S = 0.5;     // quiet microphone before the words
const std::string SPEECH_TEXT = "hello, how are you today, this is a test";
const std::string TRANSLATED = "merhaba, bugun nasilsin, bu bir deneme";

// The production reports, counting the level reports on the way.
class LevelTap final : public SpeakReports {
 public:
  LevelTap(std::shared_ptr<SpeakReports> inner, std::atomic<int>& levels) : inner_(std::move(inner)), levels_(levels) {}
  void status(const std::string& s, const std::string& d, std::optional<double> u) override { inner_->status(s, d, u); }
  void quota(std::int64_t used, std::int64_t budget) override { inner_->quota(used, budget); }
  void usage(double a, double b, double c, std::optional<double> d) override { inner_->usage(a, b, c, d); }
  void level(double value) override {
    ++levels_;
    inner_->level(value);
  }
  void turn(const Turn& t) override { inner_->turn(t); }
  void log(const std::string& l, const std::string& t) override { inner_->log(l, t); }
  void target(const std::string& code) override { inner_->target(code); }
  void partial_update(const std::string& h, const std::string& t) override { inner_->partial_update(h, t); }
  void partial_flush() override { inner_->partial_flush(); }
  void partial_clear() override { inner_->partial_clear(); }

 private:
  std::shared_ptr<SpeakReports> inner_;
  std::atomic<int>& levels_;
};

// Uniform noise at -54 dBFS.
std::vector<float> noise_floor(double seconds, int rate) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  std::uint32_t x = 12345;
  for (auto& s : out) {
    x = x * 1664525u + 1013904223u;
    s = 0.002f * (static_cast<float>(x >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
  }
  return out;
}

// RMS of little-endian 16-bit chunks as floats.
double pcm16_rms(const std::vector<std::string>& chunks) {
  double sum = 0;
  std::size_t n = 0;
  for (const auto& c : chunks) {
    for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
      const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(c[i]) |
                                               (static_cast<std::uint8_t>(c[i + 1]) << 8));
      sum += (v / 32768.0) * (v / 32768.0);
      ++n;
    }
  }
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

// The 32 ms blocks of a recording whose RMS clears `floor`.
std::vector<float> loud_part(const std::vector<float>& recording, double floor) {
  constexpr std::size_t BLOCK = 512;
  std::vector<float> out;
  for (std::size_t at = 0; at + BLOCK <= recording.size(); at += BLOCK) {
    std::vector<float> block(recording.begin() + at, recording.begin() + at + BLOCK);
    if (zorvik::testing::rms(block) > floor) out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// The recording from its first 32 ms block whose RMS clears `floor` to its
// last, without those two (the tone's onset and its end).
std::vector<float> voice_span(const std::vector<float>& recording, double floor) {
  constexpr std::size_t BLOCK = 512;
  std::size_t first = recording.size(), last = 0;
  for (std::size_t at = 0; at + BLOCK <= recording.size(); at += BLOCK) {
    std::vector<float> block(recording.begin() + at, recording.begin() + at + BLOCK);
    if (zorvik::testing::rms(block) > floor) {
      first = std::min(first, at);
      last = at;
    }
  }
  if (first >= last || last - first < 2 * BLOCK) return {};
  return std::vector<float>(recording.begin() + static_cast<std::ptrdiff_t>(first + BLOCK),
                            recording.begin() + static_cast<std::ptrdiff_t>(last));
}

struct SpeakPulse : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(zorvik::testing::pulse_available()) << "no PulseAudio test server (scripts/test starts one)";
    ASSERT_TRUE(testing::have_program("espeak-ng")) << "espeak-ng is not installed (scripts/setup installs it)";
    ASSERT_TRUE(testing::have_program("sox")) << "sox is not installed (scripts/setup installs it)";
    ASSERT_TRUE(std::filesystem::exists(VAD_MODEL)) << "no speech model at " << VAD_MODEL << " (the build copies it)";
  }
};

TEST_F(SpeakPulse, SpokenWordsComeBackAsTheModelsVoiceOnTheGameCable) {
  const std::string pid = std::to_string(::getpid());
  const std::string mic_name = "zorvik_speak_mic" + pid;
  const std::string game_name = "zorvik_speak_game" + pid;
  const std::string mic_desc = "Speak Mic " + pid;
  const std::string game_desc = "Speak Game " + pid;
  zorvik::testing::TempCable mic_cable(mic_name, mic_desc);
  zorvik::testing::TempCable game_cable(game_name, game_desc);
  ASSERT_TRUE(mic_cable.ok());
  ASSERT_TRUE(game_cable.ok());

  testing::TempDir dir;
  std::string error;
  const std::vector<float> words = testing::spoken(dir.path(), SPEECH_TEXT, SPEAK_CABLE_RATE, error);
  ASSERT_FALSE(words.empty()) << error;
  const double words_s = static_cast<double>(words.size()) / SPEAK_CABLE_RATE;

  // One run of the mode, beside the test's reference sound: what it sent,
  // printed and played. Each run has a fresh live server, chatbox, mode and
  // recorder of the game cable.
  struct Run {
    bool connected = false;
    bool mic_live = false;
    bool tone_done = false;
    bool capture_seen = false;
    bool gate_closed = false;
    std::size_t chunks_before_words = 0;
    std::size_t chunks_during_words = 0;
    std::vector<std::string> lines;
    std::vector<fake_live::Connection> conns;
    std::vector<float> recording;
    bool chatbox_got = false;
    int capture_threads = -1;
    int osc_threads = -1;
    std::string usage;
  };
  const auto m = zorvik::testing::measure_beside_reference(
      [&](zorvik::testing::ReferenceSound& reference) {
        Run r;
        std::filesystem::remove(dir / "usage.jsonl");
      // The model answers once it has heard a little speech: what it heard, its
      // translation, and one second of its voice in 100 ms messages.
      FakeLiveServer server;
      const std::string tone = pcm16(zorvik::testing::sine(TONE_HZ, 1.0, 24000, 0.5));
      Script script;
      script.steps = {Step::await_audio(5), Step::send(FakeLiveServer::input_transcription("hello, how are you")),
                      Step::send(FakeLiveServer::output_transcription(TRANSLATED))};
      for (std::size_t at = 0; at < tone.size(); at += 4800) {
        script.steps.push_back(Step::send(FakeLiveServer::audio(tone.substr(at, 4800))));
      }
      script.steps.push_back(Step::send(FakeLiveServer::turn_complete()));
      server.push_script(script);

      ChatboxReceiver chatbox;
      config::Config cfg;
      cfg.audio.input_device = mic_desc + " Out";
      cfg.audio.output_device = game_desc;
      cfg.audio.monitor_enabled = false;  // no line into the shared speakers
      cfg.translator.speech_gate = true;
      cfg.translator.auto_target_switch = false;
      cfg.vrchat.osc_enabled = true;
      cfg.vrchat.chatbox = true;
      cfg.vrchat.osc_host = "127.0.0.1";
      cfg.vrchat.osc_port = chatbox.port();
      cfg.vrchat.chatbox_min_interval = 0.0;

      // The production microphone, speaker and OSC sender; the production gate
      // on the model the build ships beside the programs.
      SpeakParts parts;
      parts.usage_path = dir / "usage.jsonl";
      parts.build_gate = [](const config::Config& c) { return make_speech_gate(c, VAD_MODEL); };
      // The slot's reports as in production, with the capture thread's level
      // reports counted: they show when the microphone delivers.
      std::atomic<int> levels{0};
      parts.reports = [&levels](std::shared_ptr<state::SlotEvents> events) -> std::shared_ptr<SpeakReports> {
        return std::make_shared<LevelTap>(default_speak_reports(std::move(events)), levels);
      };
      std::vector<std::string> lines;
      LiveTranslatorMode mode(cfg, std::make_shared<Console>([&](std::string_view l) { lines.emplace_back(l); }),
                              std::move(parts));
      mode.set_clients(std::make_shared<ServerClients>(server.base_url()));

      testing::CableRecorder game(game_desc + " Out");
      // A faint noise floor on the microphone from the start, as a real one
      // has.
      zorvik::testing::PulsePlayer floor(mic_name, noise_floor(20.0, SPEAK_CABLE_RATE), SPEAK_CABLE_RATE);
      std::size_t chunks_before_words = 0;
      std::size_t chunks_during_words = 0;
      bool connected = false;
      bool tone_done = false;
      bool capture_seen = false;
      bool gate_closed = false;
      bool mic_live = false;

      auto scenario = [&]() -> loop::Task<void> {
        auto audio_count = [&] {
          const auto c = server.connections();
          return c.empty() ? std::size_t{0} : c[0].audio.size();
        };
        auto t = loop::spawn("zorvik-speak", mode.run());
        // The session opens, and the microphone delivers its noise floor (the
        // test server's cables take a second or two to start).
        for (int i = 0; i < 100 && !t.done() && !(connected && levels.load() > 0); ++i) {
          const auto c = server.connections();
          connected = !c.empty() && !c[0].setup.empty();
          co_await loop::sleep(0.05);
        }
        co_await loop::sleep(QUIET_BEFORE_S);
        // A few level reports show the microphone delivering (bounded wait).
        for (int i = 0; i < 200 && !t.done() && levels.load() < 4; ++i) co_await loop::sleep(0.05);
        mic_live = levels.load() >= 4;
        chunks_before_words = audio_count();
        capture_seen = zorvik::testing::threads_named("zorvik-capture") > 0;
        {
          zorvik::testing::PulsePlayer player(mic_name, words, SPEAK_CABLE_RATE);
          co_await loop::sleep(words_s);
          chunks_during_words = audio_count();
          // The model's voice: loud blocks on the game cable, then quiet again.
          for (int i = 0; i < 400 && !t.done() && !tone_done; ++i) {  // a hang guard
            const auto rec = game.samples();
            const std::vector<float> loud = loud_part(rec, 0.1);
            const std::size_t tail = std::min<std::size_t>(rec.size(), SPEAK_RECORD_RATE / 5);
            const std::vector<float> last(rec.end() - static_cast<std::ptrdiff_t>(tail), rec.end());
            tone_done = loud.size() >= SPEAK_RECORD_RATE * 8 / 10 && zorvik::testing::rms(last) < 0.01 &&
                        chatbox.received_exactly(TRANSLATED);
            co_await loop::sleep(0.05);
          }
        }
        // After the words and the gate's hangover the chunks stop: 0.5 s
        // without one (they come every 100 ms while the gate is open).
        std::size_t seen = audio_count();
        int still = 0;
        for (int i = 0; i < 400 && !t.done() && still < 10; ++i) {  // a hang guard
          co_await loop::sleep(0.05);
          const std::size_t n = audio_count();
          still = n == seen ? still + 1 : 0;
          seen = n;
        }
        gate_closed = still >= 10;
        t.cancel();
        try {
          co_await t;
        } catch (...) {
        }
      };
      loop::Loop loop;
      loop.run(scenario());

        r.connected = connected;
        r.mic_live = mic_live;
        r.tone_done = tone_done;
        r.capture_seen = capture_seen;
        r.gate_closed = gate_closed;
        r.chunks_before_words = chunks_before_words;
        r.chunks_during_words = chunks_during_words;
        r.lines = lines;
        r.conns = server.connections();
        r.recording = game.samples();
        r.chatbox_got = chatbox.received_exactly(TRANSLATED);
        r.capture_threads = testing::threads_named("zorvik-capture");
        r.osc_threads = testing::threads_named("zorvik-osc");
        r.usage = testing::read_file(dir / "usage.jsonl");
        reference.recorder_lost("the game cable's recorder", game.overflows());
        return r;
      },
      zorvik::testing::speaker_buffer());
  const Run& run = m.value;
  const bool connected = run.connected;
  const bool mic_live = run.mic_live;
  const bool tone_done = run.tone_done;
  const bool capture_seen = run.capture_seen;
  const bool gate_closed = run.gate_closed;
  const std::size_t chunks_before_words = run.chunks_before_words;
  const std::size_t chunks_during_words = run.chunks_during_words;
  const std::vector<std::string>& lines = run.lines;

  ASSERT_TRUE(connected) << "the mode never opened its session";
  ASSERT_TRUE(mic_live) << "the microphone delivered nothing before the words";
  // The banner names the private cables: no device fell back to a default.
  auto printed = [&](const std::string& needle) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_TRUE(printed("  mikrofon    " + mic_desc + " Out"));
  EXPECT_TRUE(printed("  ses cikisi  " + game_desc));
  EXPECT_FALSE(printed("aygit uyarisi"));
  EXPECT_FALSE(printed("konusma kapisi kurulamadi"));

  // The gate kept the quiet microphone off the wire and let the words through.
  EXPECT_EQ(chunks_before_words, 0u);
  const auto& conns = run.conns;
  ASSERT_EQ(conns.size(), 1u);
  ASSERT_FALSE(conns[0].audio.empty());
  // The words, a few seconds of speech, went out whole: at least 8 chunks of
  // 100 ms once the gate had closed, however late the loop saw them.
  EXPECT_GE(conns[0].audio.size(), 8u) << chunks_during_words << " of them while the words played";
  EXPECT_EQ(conns[0].audio_mime[0], "audio/pcm;rate=16000");
  EXPECT_GT(pcm16_rms(conns[0].audio), 0.02) << "the chunks sent hold no speech";
  EXPECT_TRUE(gate_closed) << "the gate never closed after the words";
  // 100 ms chunks; only the last of the burst (the closing edge) may be short.
  for (std::size_t i = 0; i + 1 < conns[0].audio.size(); ++i) EXPECT_EQ(conns[0].audio[i].size(), 3200u) << i;
  EXPECT_GT(conns[0].audio.back().size(), 0u);
  EXPECT_LE(conns[0].audio.back().size(), 3200u);

  // The translation reached the chatbox; the turn reached the console.
  EXPECT_TRUE(run.chatbox_got);
  EXPECT_TRUE(printed("  [green]<[/green] " + TRANSLATED));

  // A clean stop: the mode's threads are gone and the run's usage line is
  // written once.
  EXPECT_TRUE(capture_seen) << "no capture thread while the mode ran";
  EXPECT_EQ(run.capture_threads, 0);
  EXPECT_EQ(run.osc_threads, 0);
  EXPECT_EQ(std::count(run.usage.begin(), run.usage.end(), '\n'), 1) << run.usage;

  // What the game cable played is judged on a run whose recorder and
  // reference stayed whole beside a punctual probe: the model's voice
  // reached it at its pitch and level, without a gap.
  ZORVIK_REQUIRE_JUDGED(m);
  EXPECT_TRUE(tone_done) << "the model's voice did not come back within the time";
  const std::vector<float> voice = loud_part(run.recording, 0.1);
  ASSERT_GT(voice.size(), static_cast<std::size_t>(SPEAK_RECORD_RATE / 2)) << "the model's voice did not reach the cable";
  // Measured per 100 ms block (a whole number of cycles of each frequency)
  // and taken at the median: a playback gap on a loaded machine spoils the
  // block it falls in, not the verdict on pitch and level.
  auto median_of_blocks = [&](auto measure) {
    constexpr std::size_t BLOCK = SPEAK_RECORD_RATE / 10;
    std::vector<double> values;
    for (std::size_t at = 0; at + BLOCK <= voice.size(); at += BLOCK) {
      values.push_back(measure(std::vector<float>(voice.begin() + static_cast<std::ptrdiff_t>(at),
                                                  voice.begin() + static_cast<std::ptrdiff_t>(at + BLOCK))));
    }
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  auto share_at = [](double hz) {
    return [hz](const std::vector<float>& b) { return zorvik::testing::tone_share(b, SPEAK_RECORD_RATE, hz); };
  };
  EXPECT_GT(median_of_blocks(share_at(TONE_HZ)), 0.8);
  EXPECT_LT(median_of_blocks(share_at(TONE_HZ * 2)), 0.05);
  EXPECT_LT(median_of_blocks(share_at(TONE_HZ / 2)), 0.05);
  EXPECT_NEAR(median_of_blocks([](const std::vector<float>& b) { return zorvik::testing::rms(b); }),
              0.5 / std::sqrt(2.0), 0.06);
  // From the voice's first loud block to its last, past one block at each
  // edge (its onset and its end), every 10 ms holds the tone at its level
  // and in phase: a gap or a lost stretch of the speaker's is one the game
  // hears.
  EXPECT_EQ(zorvik::testing::tone_breaks(voice_span(run.recording, 0.1), SPEAK_RECORD_RATE, TONE_HZ, 0.5), "")
      << m.figures;
}

}  // namespace
}  // namespace zorvik::modes

