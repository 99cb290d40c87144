// Model speech through the speaker into the private PulseAudio server: 24 kHz
// PCM16 written to the speaker must come out of the cable's monitor (and the
// speakers' monitor, at the monitor volume) at its frequency and level,
// without a break. Both ends are recorded outside the program, beside the
// test's own reference sound.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/pulse.h"
#include "support/reference_sound.h"
#include "support/speech.h"
#include "zorvik/audio/playback.h"

namespace zorvik::audio {
namespace {

namespace t = zorvik::testing;
using namespace std::chrono_literals;

const std::string CABLE_IN = "CABLE Input (VB-Audio Virtual Cable)";
constexpr int RECORD_RATE = 48000;
constexpr std::size_t BLOCK = 480;  // 10 ms
constexpr double SPEAKER_TONE_HZ = 1000.0;
constexpr double SPEAKER_TONE_AMPLITUDE = 0.5;
constexpr double SPEAKER_MONITOR_VOLUME = 0.5;

struct SpeakerPulse : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(t::pulse_available()) << "no PulseAudio test server (scripts/test starts one)"; }
};

std::vector<std::uint8_t> to_pcm16(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (float s : samples) {
    const auto v = static_cast<std::int16_t>(std::lrint(s * 32767.0f));
    const auto u = static_cast<std::uint16_t>(v);
    bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

// The steady middle of the loud stretch of a recording: from its first
// 10 ms block whose RMS clears `floor` to its last, the first and last
// quarter left out (fades and the resampler's start-up). Quiet blocks in
// between stay in: they are gaps, for the continuity check to find.
std::vector<float> steady_part(const std::vector<float>& recording, double floor) {
  std::vector<std::size_t> loud;
  for (std::size_t at = 0; at + BLOCK <= recording.size(); at += BLOCK) {
    std::vector<float> block(recording.begin() + static_cast<std::ptrdiff_t>(at),
                             recording.begin() + static_cast<std::ptrdiff_t>(at + BLOCK));
    if (t::rms(block) > floor) loud.push_back(at);
  }
  if (loud.empty()) return {};
  const std::size_t blocks = (loud.back() - loud.front()) / BLOCK + 1;
  const std::size_t from = loud.front() + blocks / 4 * BLOCK;
  const std::size_t to = loud.front() + blocks * 3 / 4 * BLOCK;
  return std::vector<float>(recording.begin() + static_cast<std::ptrdiff_t>(from),
                            recording.begin() + static_cast<std::ptrdiff_t>(to));
}

// The rate verdict on the steady part of a recording of the 1 kHz tone,
// window by window: empty when the tone is at 1 kHz in all its windows but
// the two that one break of the tone may spoil, and in none at the 2 kHz or
// 500 Hz of a rate taken half or twice what it is; else the counts.
std::string rate_verdict(const std::vector<float>& steady) {
  const int windows = t::windows_in(steady, RECORD_RATE);
  const int at_tone = t::windows_at(steady, RECORD_RATE, SPEAKER_TONE_HZ);
  const int at_double = t::windows_at(steady, RECORD_RATE, 2 * SPEAKER_TONE_HZ);
  const int at_half = t::windows_at(steady, RECORD_RATE, SPEAKER_TONE_HZ / 2);
  if (windows >= 3 && at_tone >= windows - 2 && at_double == 0 && at_half == 0) return {};
  return "of " + std::to_string(windows) + " windows " + std::to_string(at_tone) + " at 1000 Hz, " +
         std::to_string(at_double) + " at 2000 Hz, " + std::to_string(at_half) + " at 500 Hz";
}

// What the speaker's two ends played of `pcm`, declared to the speaker as
// `source_rate`, recorded from the cable's and the speakers' monitors.
struct Heard {
  std::vector<float> cable, monitor;
  std::string description;
  std::vector<std::string> warnings;
  std::size_t sinks = 0;
  std::int64_t underflows = 0;
  double overflows = -1;
};

bool loud_then_quiet(const std::vector<float>& recording, double floor) {
  if (recording.size() < RECORD_RATE / 5) return false;
  const std::vector<float> tail(recording.end() - RECORD_RATE / 10, recording.end());
  return t::rms(recording) > floor && t::rms(tail) < 0.01;
}

Heard play(t::ReferenceSound& reference, int source_rate, const std::vector<std::uint8_t>& pcm) {
  Heard heard;
  t::CableRecorder cable("Monitor of " + CABLE_IN, RECORD_RATE);
  t::CableRecorder speakers("Monitor of Speakers", RECORD_RATE);
  EXPECT_TRUE(cable.ok() && speakers.ok()) << "the test's recorders did not start";
  {
    Speaker speaker("CABLE Input", source_rate, "Speakers", SPEAKER_MONITOR_VOLUME);
    heard.warnings = speaker.warnings();
    heard.sinks = speaker.sink_count();
    heard.description = speaker.description();
    speaker.start();
    // In 100 ms chunks with an odd split now and then, as the live session
    // delivers it.
    const std::size_t chunk = static_cast<std::size_t>(source_rate / 10) * 2;
    for (std::size_t at = 0; at < pcm.size();) {
      const std::size_t n = std::min<std::size_t>(pcm.size() - at, at % 3 == 0 ? chunk + 1 : chunk - 1);
      speaker.write_pcm16(std::span<const std::uint8_t>(pcm.data() + at, n));
      at += n;
    }
    // Until both ends played the tone out; the hang guard only ends a wait
    // for sound that never comes.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until &&
           (speaker.is_draining() || !loud_then_quiet(cable.samples(), 0.1) ||
            !loud_then_quiet(speakers.samples(), 0.05))) {
      std::this_thread::sleep_for(20ms);
    }
    speaker.stop();
    heard.underflows = speaker.main_sink().underflows() +
                       (speaker.monitor_sink() ? speaker.monitor_sink()->underflows() : 0);
    heard.overflows = find_stat(speaker.stats(), "overflows").value_or(-1);
  }
  heard.cable = cable.samples();
  heard.monitor = speakers.samples();
  reference.recorder_lost("the cable's recorder", cable.overflows());
  reference.recorder_lost("the speakers' recorder", speakers.overflows());
  if (heard.underflows > 0) std::cerr << "the speaker's streams reported " << heard.underflows << " underflow(s)\n";
  return heard;
}

// The tone, `seconds` long as played, made at `made_rate` and written as
// PCM16 to a speaker told it is `source_rate`.
t::BesideReference<Heard> measure(int source_rate, int made_rate, double seconds) {
  const auto pcm = to_pcm16(t::sine(SPEAKER_TONE_HZ, seconds * source_rate / made_rate, made_rate, SPEAKER_TONE_AMPLITUDE));
  return t::measure_beside_reference([&](t::ReferenceSound& reference) { return play(reference, source_rate, pcm); },
                                     t::speaker_buffer());
}

TEST_F(SpeakerPulse, ModelSpeechReachesTheCableAndTheMonitor) {
  const auto m = measure(24000, 24000, 1.5);
  ZORVIK_REQUIRE_JUDGED(m);
  const Heard& heard = m.value;
  EXPECT_TRUE(heard.warnings.empty());
  ASSERT_EQ(heard.sinks, 2u);
  EXPECT_EQ(heard.description, CABLE_IN + " [PulseAudio] @ 48000 Hz");

  const std::vector<float> main = steady_part(heard.cable, 0.1);
  ASSERT_GT(main.size(), RECORD_RATE / 2) << "the tone did not reach the cable";
  // At 1 kHz, not at the 2 kHz or 500 Hz of a rate mix-up.
  EXPECT_EQ(rate_verdict(main), "") << m.figures;
  // Every gap of the speaker's is one the game hears: judged by the
  // continuity check, block by block.
  EXPECT_EQ(t::tone_breaks(main, RECORD_RATE, SPEAKER_TONE_HZ, SPEAKER_TONE_AMPLITUDE), "")
      << "the speaker left a gap in what the cable played (" << m.figures << ")";
  EXPECT_NEAR(t::rms(main), SPEAKER_TONE_AMPLITUDE / std::sqrt(2.0), 0.03);

  const std::vector<float> monitor = steady_part(heard.monitor, 0.05);
  ASSERT_GT(monitor.size(), RECORD_RATE / 2) << "the tone did not reach the monitor";
  EXPECT_EQ(rate_verdict(monitor), "") << m.figures;
  EXPECT_EQ(t::tone_breaks(monitor, RECORD_RATE, SPEAKER_TONE_HZ, SPEAKER_TONE_AMPLITUDE * SPEAKER_MONITOR_VOLUME), "")
      << "the speaker left a gap in what the monitor played (" << m.figures << ")";
  EXPECT_NEAR(t::rms(monitor), SPEAKER_TONE_AMPLITUDE * SPEAKER_MONITOR_VOLUME / std::sqrt(2.0), 0.02);

  EXPECT_EQ(heard.overflows, 0.0);
}

// The rate verdict tells a rate mix-up on the real streams: sound made at
// twice or half the rate the speaker is told plays an octave off, on both
// ends, and the verdict names that frequency in most windows.
TEST_F(SpeakerPulse, ARateMixUpIsToldByItsFrequency) {
  struct Row {
    const char* name;
    int made_rate;
    const char* heard;
  };
  const Row rows[] = {
      {"48 kHz sound taken for 24 kHz", 48000, " at 500 Hz"},
      {"12 kHz sound taken for 24 kHz", 12000, " at 2000 Hz"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto m = measure(24000, row.made_rate, 1.5);
    ZORVIK_REQUIRE_JUDGED(m);
    for (const auto* recording : {&m.value.cable, &m.value.monitor}) {
      const std::vector<float> steady = steady_part(*recording, 0.05);
      ASSERT_GT(steady.size(), RECORD_RATE / 2) << "nothing played";
      const std::string verdict = rate_verdict(steady);
      const int windows = t::windows_in(steady, RECORD_RATE);
      EXPECT_NE(verdict.find(" 0 at 1000 Hz"), std::string::npos) << verdict;
      const auto named = verdict.find(row.heard);
      ASSERT_NE(named, std::string::npos) << verdict;
      // The windows at the wrong frequency: all but the two one break may
      // spoil.
      const auto count_at = verdict.rfind(", ", named);
      const int wrong = std::stoi(verdict.substr(count_at + 2, named - count_at - 2));
      EXPECT_GE(wrong, windows - 2) << verdict;
    }
  }
}

}  // namespace
}  // namespace zorvik::audio
