#include "support/reference_sound.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/pulse.h"
#include "zorvik/platform/audio_host.h"

namespace zorvik::testing {

namespace {

using namespace std::chrono_literals;

// Long enough for any one measured run; the player is stopped after it.
constexpr double PLAYED_S = 180.0;
constexpr std::size_t BLOCK = 480;
// The stretches at either end of the recording that the analysis leaves
// out: the player's start and the recorder's stop.
constexpr std::size_t EDGE = 2400;
// A pure tone fitted block by block: digital sound through a float sink
// keeps its level and phase to far better than these.
constexpr double LEVEL_TOLERANCE = 0.1;
constexpr double PHASE_TOLERANCE_RAD = 0.01;

std::vector<float> read_samples(const std::filesystem::path& file) {
  const std::string bytes = file_bytes(file);
  std::vector<float> samples(bytes.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

std::string read_text(const std::filesystem::path& file) { return file_bytes(file); }

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string at_time(std::size_t sample, int rate) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(sample) / rate);
  return buf;
}

// The blocks of `recording` from `from` to `to` fitted to the tone, what
// broke placed counted from `origin`.
std::string fitted_breaks(const std::vector<float>& recording, std::size_t from, std::size_t to, std::size_t origin,
                          int rate, double freq_hz, double amplitude, double level_tolerance) {
  std::ostringstream broke;
  int breaks = 0;
  bool have_phase = false;
  double phase0 = 0.0;
  for (std::size_t at = from; at + BLOCK <= to; at += BLOCK) {
    // The least-squares fit of a sine and a cosine of the tone's frequency:
    // exact for a pure tone over any block length.
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (std::size_t i = at; i < at + BLOCK; ++i) {
      const double turn = std::fmod(static_cast<double>(i) * freq_hz / rate, 1.0);
      const double s = std::sin(2.0 * M_PI * turn), c = std::cos(2.0 * M_PI * turn);
      ss += s * s;
      sc += s * c;
      cc += c * c;
      xs += recording[i] * s;
      xc += recording[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    const double level = std::hypot(a, b);
    std::string what;
    if (std::abs(level - amplitude) > level_tolerance * amplitude) {
      what = "level " + std::to_string(level);
    } else {
      const double phase = std::atan2(b, a);
      if (!have_phase) {
        phase0 = phase;
        have_phase = true;
      }
      const double step = std::remainder(phase - phase0, 2.0 * M_PI);
      if (std::abs(step) > PHASE_TOLERANCE_RAD) {
        what = "phase step " + std::to_string(step) + " rad";
        // Judged from here on against the new phase: one loss, one report.
        phase0 = phase;
      }
    }
    if (!what.empty()) {
      if (breaks < 5) broke << (breaks ? "; " : "") << what << " at " << at_time(at - origin, rate);
      ++breaks;
    }
  }
  if (breaks > 5) broke << "; " << breaks - 5 << " more";
  return broke.str();
}

}  // namespace

std::string tone_breaks(const std::vector<float>& recording, int rate, double freq_hz, double amplitude,
                        double level_tolerance) {
  return fitted_breaks(recording, 0, recording.size(), 0, rate, freq_hz, amplitude, level_tolerance);
}

std::string reference_breaks(const std::vector<float>& recording, int rate) {
  const double amplitude = ReferenceSound::AMPLITUDE;
  std::size_t first = 0;
  while (first < recording.size() && std::abs(recording[first]) < 0.5 * amplitude) ++first;
  if (first == recording.size()) return "no tone recorded";
  const std::size_t from = first + EDGE;
  if (recording.size() < from + EDGE + BLOCK) return "the tone recorded for too short a time";
  const std::size_t to = recording.size() - EDGE;
  return fitted_breaks(recording, from, to, first, rate, ReferenceSound::FREQ_HZ, amplitude, LEVEL_TOLERANCE);
}

std::chrono::microseconds speaker_buffer() {
  auto host = platform::audio_host();
  const auto info = host->device(host->default_output_device());
  return std::chrono::microseconds(std::llround((info ? info->default_high_output_latency : 0.0) * 1e6));
}

ReferenceSound::ReferenceSound(std::chrono::microseconds buffer) {
  char name[] = "/tmp/zorvik-reference-XXXXXX";
  if (::mkdtemp(name) == nullptr) return;
  folder_ = name;
  const std::string sink = "zt_reference_" + std::to_string(::getpid());
  module_ = load_module("module-null-sink sink_name=" + sink +
                        " rate=48000 channels=1 format=float32le "
                        "\"sink_properties='device.description=\\\"Test reference\\\"'\"");
  if (module_ < 0) return;
  // A whole number of the tone's cycles fits in one second (the frequency
  // is whole): that second again and again is the tone without a seam.
  const auto second = sine(FREQ_HZ, 1.0, RATE, AMPLITUDE);
  {
    std::ofstream tone(folder_ / "tone.f32", std::ios::binary);
    for (int i = 0; i < static_cast<int>(PLAYED_S); ++i) {
      tone.write(reinterpret_cast<const char*>(second.data()),
                 static_cast<std::streamsize>(second.size() * sizeof(float)));
    }
  }
  const std::vector<std::string> format = {"--format=float32le", "--rate=48000", "--channels=1", "-v"};
  std::vector<std::string> rec = {"--record", "--device=" + sink + ".monitor", "--latency-msec=20"};
  rec.insert(rec.end(), format.begin(), format.end());
  recorder_ = spawn_sound_tool(rec, folder_ / "recorded.f32", folder_ / "recorder.log");
  std::vector<std::string> play = {"--playback", "--device=" + sink, "--latency-msec=50"};
  play.insert(play.end(), format.begin(), format.end());
  play.push_back((folder_ / "tone.f32").string());
  player_ = spawn_sound_tool(play, {}, folder_ / "player.log");
  if (recorder_ <= 0 || player_ <= 0) return;
  // The tone recorded a little past its start, so that the measurement
  // runs beside a reference that is already whole.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    const auto got = read_samples(folder_ / "recorded.f32");
    std::size_t first = 0;
    while (first < got.size() && std::abs(got[first]) < 0.5 * AMPLITUDE) ++first;
    if (first < got.size() && got.size() - first > 2 * EDGE) {
      ok_ = true;
      probe_ = std::make_unique<StrainProbe>(buffer);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

ReferenceSound::~ReferenceSound() {
  finish();
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

void ReferenceSound::recorder_lost(const std::string& recorder, long long lost) {
  if (lost <= 0) return;
  lost_ += (lost_.empty() ? "" : "; ") + recorder + " lost " + std::to_string(lost);
}

void ReferenceSound::hold_player(std::chrono::milliseconds pause) {
  if (player_ <= 0) return;
  ::kill(player_, SIGSTOP);
  std::this_thread::sleep_for(pause);
  ::kill(player_, SIGCONT);
}

std::string ReferenceSound::finish() {
  if (finished_) return verdict_;
  finished_ = true;
  // The run is over: what held the machine up from here is no part of it.
  if (probe_) probe_->stop();
  // The recorder first: the player's end is no part of the reference.
  end(recorder_);
  end(player_);
  unload_module(module_);
  module_ = -1;
  if (folder_.empty()) return verdict_ = "no folder for the reference";
  verdict_ = reference_breaks(read_samples(folder_ / "recorded.f32"), RATE);
  const int underruns = count_of(read_text(folder_ / "player.log"), "Stream underrun");
  const int overruns = count_of(read_text(folder_ / "recorder.log"), "Stream overrun");
  if (underruns > 0) verdict_ += (verdict_.empty() ? "" : "; ") + std::to_string(underruns) + " player underrun(s)";
  if (overruns > 0) verdict_ += (verdict_.empty() ? "" : "; ") + std::to_string(overruns) + " recorder overrun(s)";
  if (!lost_.empty()) verdict_ += (verdict_.empty() ? "" : "; ") + lost_;
  if (probe_ && probe_->held_beyond_buffer()) verdict_ += (verdict_.empty() ? "" : "; ") + probe_->verdict();
  return verdict_;
}

}  // namespace zorvik::testing
