// The wire test's workers: the recorder and the sender, each a process of
// its own on the devices the parent hands over.
#include "zorvik/cli/wiretest.h"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zorvik/audio/devices.h"
#include "zorvik/audio/passthrough.h"
#include "zorvik/audio/tone_source.h"
#include "zorvik/config/config.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/process.h"
#include "zorvik/text/json.h"

namespace zorvik::cli {

namespace {

struct WireDevices {
  audio::DeviceSpec output;
  audio::DeviceSpec input;
  // The cable's recording side as the parent found it; none: found anew.
  audio::DeviceSpec recording;
};

audio::DeviceSpec spec_from(const nlohmann::json& j) {
  if (j.is_number_integer()) {
    // get<int>() would wrap a value outside int onto another device.
    const bool fits = j.is_number_unsigned()
                          ? j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                          : j.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                j.get<std::int64_t>() <= std::numeric_limits<int>::max();
    if (!fits) throw std::runtime_error("device index out of range: " + j.dump());
    return audio::DeviceSpec(static_cast<int>(j.get<std::int64_t>()));
  }
  if (j.is_string()) return audio::DeviceSpec(j.get<std::string>());
  if (j.is_null()) return audio::DeviceSpec();
  throw std::runtime_error("device entry is neither an index, a name nor null");
}

// The devices the parent announced, else the worker's own settings.
WireDevices worker_devices(const config::Config& cfg) {
  WireDevices d{audio::from_setting(cfg.audio.output_device), audio::from_setting(cfg.audio.input_device), {}};
  const char* env = std::getenv(std::string(WIRE_DEVICES_ENV).c_str());
  if (env == nullptr) return d;
  text::JsonFault fault;
  const std::optional<nlohmann::json> parsed = text::read_json(env, &fault);
  if (!parsed) throw std::runtime_error(std::string(WIRE_DEVICES_ENV) + ": " + fault.message);
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) throw std::runtime_error(std::string(WIRE_DEVICES_ENV) + " is not an object");
  if (j.contains("output_device")) d.output = spec_from(j.at("output_device"));
  if (j.contains("input_device")) d.input = spec_from(j.at("input_device"));
  if (j.contains("recording_device")) d.recording = spec_from(j.at("recording_device"));
  return d;
}

// The recording side the recorder opens: the one the parent named, else the
// one of the cable's playback side; a missing one is an error, never the
// default recording device.
std::optional<int> recording_side(const WireDevices& devices) {
  if (!devices.recording.is_none()) return audio::resolve(devices.recording, "input");
  const CableEnds ends = cable_ends(devices.output);
  if (!ends.recording) throw audio::DeviceError("kablonun kayit tarafi yok: " + devices.output.to_string());
  return ends.recording;
}

double parse_seconds(const std::vector<std::string>& args) {
  if (args.empty()) throw std::invalid_argument("sure eksik");
  const std::string& text = args.front();
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) {
    throw std::invalid_argument("sure bir sayi degil: " + text);
  }
  if (value < 0) throw std::invalid_argument("sure negatif olamaz: " + text);
  return value;
}

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// How long a worker waits for its stream's first block before it counts its
// seconds anyway.
constexpr double FIRST_BLOCK_LIMIT_S = 5.0;

// Waits until `count` is above zero, at most FIRST_BLOCK_LIMIT_S.
template <class Counter>
void wait_for_first(const Counter& count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(FIRST_BLOCK_LIMIT_S);
  while (count.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Records `frames` frames (at most) from the cable's recording side into a
// buffer sized before the stream opens; the callback copies and counts,
// nothing else. Returns the frames recorded.
struct Capture {
  std::vector<float> samples;
  std::atomic<std::size_t> filled{0};
  std::atomic<std::size_t> dropped{0};
  std::atomic<std::size_t> blocks{0};
  // The overflows the stream reported: the server had to discard sound this
  // side did not read in time.
  std::atomic<std::size_t> overflows{0};
  platform::Event full;

  explicit Capture(std::size_t capacity) : samples(capacity) {}

  platform::StreamCallback callback(bool stop_when_full) {
    return [this, stop_when_full](const float* in, float*, std::size_t frames, const platform::StreamTime&,
                                  platform::StreamFlags status) {
      blocks.fetch_add(1, std::memory_order_relaxed);
      if ((status & platform::INPUT_OVERFLOW) != 0) overflows.fetch_add(1, std::memory_order_relaxed);
      const std::size_t at = filled.load(std::memory_order_relaxed);
      if (in == nullptr || frames > samples.size() - at) {
        // A partial last block still fills the buffer for a fixed-length read.
        if (in != nullptr && stop_when_full) {
          std::copy(in, in + (samples.size() - at), samples.begin() + static_cast<std::ptrdiff_t>(at));
          filled.store(samples.size(), std::memory_order_release);
        } else {
          dropped.fetch_add(1, std::memory_order_relaxed);
        }
      } else {
        std::copy(in, in + frames, samples.begin() + static_cast<std::ptrdiff_t>(at));
        filled.store(at + frames, std::memory_order_release);
      }
      if (stop_when_full && filled.load(std::memory_order_relaxed) == samples.size()) full.set();
      return platform::CallbackResult::continue_stream;
    };
  }
};

std::unique_ptr<platform::AudioStream> open_input(std::optional<int> device, int rate, platform::StreamCallback cb) {
  platform::StreamParams p;
  p.direction = platform::StreamDirection::input;
  p.device = device;
  p.channels = 1;
  p.sample_rate = rate;
  p.frames_per_buffer = 0;
  p.callback = std::move(cb);
  return platform::audio_host()->open_stream(std::move(p));
}

int run_recorder(const WireDevices& devices, double seconds, int samples_fd) {
  [[maybe_unused]] const auto apartment = audio::com_apartment();
  const auto device = recording_side(devices);
  const int rate = audio::device_rate(device, "input");
  Capture capture(static_cast<std::size_t>((seconds + 1.0) * rate));
  {
    auto stream = open_input(device, rate, capture.callback(false));
    stream->start();
    // The recording's length counts from its first block: an endpoint can
    // take a while to deliver (an idle virtual cable renders in blocks of up
    // to two seconds), and that wait is no part of what was asked for.
    wait_for_first(capture.filled);
    sleep_seconds(seconds);
    stream->stop();
    stream->close();
  }
  if (const auto dropped = capture.dropped.load()) {
    get_logger("zorvik.wiretest")->warn("kayit tamponu doldu; " + std::to_string(dropped) + " blok atildi");
  }
  // The stream's own glitch counters go to the log, as the sender's do: a
  // gap in the measurement that the server saw too points at this side.
  // Standard error carries the rate line alone, for the parent.
  get_logger("zorvik.wiretest")
      ->info("kaydedici: bloklar={} stream_overflows={} dropped={}", capture.blocks.load(), capture.overflows.load(),
             capture.dropped.load());
  const std::string line = "rate=" + std::to_string(rate) + "\n";
  if (!write_all(2, line.data(), line.size())) return 1;
  static_assert(std::endian::native == std::endian::little, "the samples are written as they lie in memory");
  const std::size_t n = capture.filled.load(std::memory_order_acquire);
  if (!write_all(samples_fd, reinterpret_cast<const char*>(capture.samples.data()), n * sizeof(float))) return 1;
  return 0;
}

int run_sender(const WireDevices& devices, double seconds) {
  [[maybe_unused]] const auto apartment = audio::com_apartment();
  // The tone goes into the cable or nowhere: the pass-through under it would
  // play into the default output when the cable is gone.
  if (!cable_ends(devices.output).playback) {
    throw audio::DeviceError("kablonun calma tarafi yok: " + devices.output.to_string());
  }
  audio::ToneSource tone(devices.input, devices.output);
  tone.start();
  // The microphone paces the tone: its seconds count from its first block.
  wait_for_first(tone.blocks_in);
  // The output's underflows while the tone plays: an output that underruns
  // as it starts, before the microphone's first block, plays silence that
  // no measurement sees.
  const std::uint64_t underflows_before = tone.underflows.load();
  sleep_seconds(seconds);
  const std::uint64_t underflows = tone.underflows.load() - underflows_before;
  tone.stop();
  // The path's own glitch counters go to the log (the sender prints
  // nothing): a gap in the measurement that the buffer saw too points at
  // this side.
  std::string line = "verici: bloklar=" + std::to_string(tone.blocks_in.load());
  for (const auto& [name, value] : tone.stats()) line += fmt::format(" {}={:g}", name, value);
  line += " stream_underflows=" + std::to_string(underflows);
  get_logger("zorvik.wiretest")->info(line);
  return 0;
}

}  // namespace

CableEnds cable_ends(const audio::DeviceSpec& output) {
  CableEnds ends;
  const platform::HostSnapshot snap = platform::audio_host()->snapshot();
  auto device = [&](std::optional<int> index) -> const platform::DeviceInfo* {
    if (!index || *index < 0 || static_cast<std::size_t>(*index) >= snap.devices.size()) return nullptr;
    return &snap.devices[static_cast<std::size_t>(*index)];
  };
  try {
    ends.playback = audio::resolve(snap, output, "output");
  } catch (const audio::DeviceError&) {
  }
  const platform::DeviceInfo* played = device(ends.playback);
  if (played == nullptr || played->max_output_channels < 1) {
    ends.playback.reset();
    return ends;
  }
  ends.playback_name = played->name;
  // The other end of a known cable has another name (no recording device's
  // name holds "CABLE Input"); any other cable's recording side is named
  // after its playback side.
  const std::optional<std::string> id = audio::cable_id(audio::DeviceSpec(played->name));
  std::optional<std::string> other;
  if (id) {
    for (const auto& dev : snap.devices) {
      if (dev.max_input_channels > 0 && audio::cable_id(audio::DeviceSpec(dev.name)) == id) {
        other = dev.name;
        break;
      }
    }
  } else {
    other = played->name;
  }
  if (other) {
    try {
      ends.recording = audio::resolve(snap, audio::DeviceSpec(*other), "input");
    } catch (const audio::DeviceError&) {
    }
  }
  if (const platform::DeviceInfo* recorded = device(ends.recording); recorded && recorded->max_input_channels > 0) {
    ends.recording_name = recorded->name;
  } else {
    ends.recording.reset();
  }
  return ends;
}

std::optional<double> _cable_activity(const config::Config& cfg, double seconds) {
  try {
    [[maybe_unused]] const auto apartment = audio::com_apartment();
    const CableEnds ends = cable_ends(audio::from_setting(cfg.audio.output_device));
    if (!ends.recording) return std::nullopt;
    const auto device = ends.recording;
    const int rate = audio::device_rate(device, "input");
    Capture capture(static_cast<std::size_t>(std::trunc(rate * seconds)));
    if (!capture.samples.empty()) {
      auto stream = open_input(device, rate, capture.callback(true));
      stream->start();
      // A stream that stops delivering is quiet; the guard only bounds the wait.
      capture.full.wait_for(seconds + 5.0);
      stream->stop();
      stream->close();
    }
    float peak = 0.0f;
    const std::size_t n = capture.filled.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(capture.samples[i]));
    if (peak < 0.001f) return std::nullopt;
    return 20.0 * std::log10(static_cast<double>(peak));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int cmd_wire_worker(const config::Config& cfg, const std::string& role, const std::vector<std::string>& args) {
  // A worker ends with the wire test that started it, and never outlives it.
  if (const char* parent = std::getenv(std::string(WIRE_PARENT_ENV).c_str()); parent != nullptr) {
    pid_t pid = 0;
    const char* end = parent + std::strlen(parent);
    const auto [at, ec] = std::from_chars(parent, end, pid);
    if (ec != std::errc() || at != end || pid <= 0 || !platform::end_with_parent(pid)) {
      const std::string line = std::string("_wire ") + role + ": the wire test that started it has ended\n";
      write_all(2, line.data(), line.size());
      return 1;
    }
  }
  // Standard output carries the samples and nothing else: whatever else this
  // process prints (console, libraries) goes to standard error.
  const int samples_fd = ::dup(1);
  if (samples_fd < 0 || ::dup2(2, 1) < 0) return 1;
  try {
    const double seconds = parse_seconds(args);
    const WireDevices devices = worker_devices(cfg);
    const int code = role == "record" ? run_recorder(devices, seconds, samples_fd) : run_sender(devices, seconds);
    ::close(samples_fd);
    return code;
  } catch (const std::exception& e) {
    const std::string line = std::string("_wire ") + role + ": " + e.what() + "\n";
    write_all(2, line.data(), line.size());
    ::close(samples_fd);
    return 1;
  }
}

}  // namespace zorvik::cli
