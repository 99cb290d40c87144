/*
 * Carries live audio from a capture stream to a playback stream, with a jitter buffer between
 * their two callbacks. Construction resolves the devices and sizes the buffer; start() makes the
 * resampler if one is needed, then opens and starts both streams. From then on _on_input cuts each
 * block into chunks, feed() shapes them for the output and writes them to the buffer, and
 * _on_output drains it. Besides the buffer, both callbacks write only the atomic xruns. stop() and
 * _close_streams() let go of _streams_mutex before they wait for the stream lock, because start()
 * takes the mutex while holding that lock.
 */
#include "zorvik/audio/passthrough.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

#include "zorvik/platform/log.h"

namespace zorvik::audio {

namespace {

constexpr const char* LOGGER = "zorvik.audio.passthrough";

// Input frames fitted per pass of the callback: a block of any length is
// worked through in pieces of this size, so the scratch never grows.
constexpr std::size_t MIN_CHUNK_FRAMES = 1024;

// Without an index the system default of the wanted direction is looked up. A device the host does
// not know gives a default-made DeviceInfo instead of an error, so the caller must cope with its
// values.
platform::DeviceInfo info_for(std::optional<int> index, bool input) {
  auto host = platform::audio_host();
  int at = index ? *index : (input ? host->default_input_device() : host->default_output_device());
  if (auto info = host->device(at)) return *info;
  return {};
}

}  // namespace

// The 10 ms block is the floor before doubling: a device reporting 5 ms gives 20 ms, one reporting
// 30 ms gives 60 ms.
double output_stream_latency_s(double device_low_latency_s) {
  return 2.0 * std::max(BLOCK_MS / 1000.0, device_low_latency_s);
}

// For example, 22050 Hz gives 220.5 and so 220 frames, 48000 Hz gives 480, and 4000 Hz gives 40,
// which is raised to 64.
std::size_t passthrough_block(int rate) {
  // nearbyint rounds halves to the even neighbour in the default mode.
  const double frames = std::nearbyint(static_cast<double>(rate) * BLOCK_MS / 1000.0);
  return static_cast<std::size_t>(std::max(64.0, frames));
}

MicPassthrough::MicPassthrough(const DeviceSpec& input_device, const DeviceSpec& output_device, double gain,
                               int channels) {
  SoftResolution in = resolve_soft(input_device, "input");
  SoftResolution out = resolve_soft(output_device, "output");
  _in_index = in.index;
  _out_index = out.index;
  if (in.warning && !in.warning->empty()) warnings.push_back(*in.warning);
  if (out.warning && !out.warning->empty()) warnings.push_back(*out.warning);
  _in_rate = device_rate(_in_index, "input");
  _out_rate = device_rate(_out_index, "output");
  const platform::DeviceInfo out_info = info_for(_out_index, false);
  const platform::DeviceInfo in_info = info_for(_in_index, true);
  _out_low_latency = out_info.default_low_output_latency;
  _in_low_latency = in_info.default_low_input_latency;
  // Both counts are capped by what the device offers and never fall below 1. With channels = 2, a
  // one-channel microphone and stereo headphones give 1 in and 2 out, which feed() bridges by
  // copying the one channel to both.
  _in_channels = std::max(1, std::min(channels, in_info.max_input_channels));
  _out_channels = std::max(1, std::min(channels, out_info.max_output_channels));
  _gain.store(std::max(0.0, gain));
  _description = describe(_in_index, "input") + "  ->  " + describe(_out_index, "output");
  if (channels > 1) _description += _out_channels > 1 ? "  (stereo)" : "  (mono)";

  JitterOptions o;
  // The buffer works at the output device's rate and channel count, so feed() has to fit and
  // resample before it writes, and _on_output can read without converting.
  o.rate = _out_rate;
  o.channels = _out_channels;
  o.target_ms = PASSTHROUGH_TARGET_MS;
  o.min_target_ms = PASSTHROUGH_MIN_TARGET_MS;
  o.max_target_ms = PASSTHROUGH_MAX_TARGET_MS;
  o.max_ms = PASSTHROUGH_BUFFER_MS;
  o.trim_above_ms = PASSTHROUGH_TRIM_ABOVE_MS;
  _buffer = std::make_unique<JitterBuffer>(o);

  _in_block = passthrough_block(_in_rate);
  // At 48000 Hz the block is 480 frames and the chunk 1024; at 192000 Hz the block of 1920 frames
  // sets the chunk, so a regular block still passes in one piece.
  _chunk_frames = std::max(MIN_CHUNK_FRAMES, _in_block);
  _fitted.assign(_chunk_frames * static_cast<std::size_t>(_out_channels), 0.0f);
}

MicPassthrough::~MicPassthrough() { _close_streams(); }

void MicPassthrough::_close_streams() noexcept {
  std::vector<std::unique_ptr<platform::AudioStream>> all;
  {
    std::lock_guard lock(_streams_mutex);
    if (_in_stream) all.push_back(std::move(_in_stream));
    if (_out_stream) all.push_back(std::move(_out_stream));
    for (auto& s : _orphans) all.push_back(std::move(s));
    _orphans.clear();
  }
  if (all.empty()) return;
  // Closing under the stream lock when it can be had; a stream must not
  // outlive the object its callback points at, so it is closed regardless.
  std::optional<StreamLockGuard> guard;
  try {
    guard.emplace(stream_lock());
  } catch (const std::exception&) {
  }
  for (auto& s : all) {
    try {
      s->close();
    } catch (const std::exception&) {
      log_current_exception(*get_logger(LOGGER), LogLevel::DEBUG, "akis kapatilamadi");
    }
    // Destroys the stream even when close() threw, and while the stream lock, if it was had, is
    // still held.
    s.reset();
  }
}

void MicPassthrough::start() {
  // The resampler and its scratch must be in place before the input stream starts, since the
  // callback uses both without a lock. The scratch holds the largest output of one chunk, so
  // feed() need not grow it.
  if (_in_rate != _out_rate) {
    _resampler = std::make_unique<Resampler>(_in_rate, _out_rate, _out_channels);
    _resampled.assign(_resampler->max_output(_chunk_frames) * static_cast<std::size_t>(_out_channels), 0.0f);
  }
  auto host = platform::audio_host();
  auto guard = stream_lock(_lock_timeout_s);

  platform::StreamParams in;
  in.direction = platform::StreamDirection::input;
  in.device = _in_index;
  in.channels = _in_channels;
  in.sample_rate = _in_rate;
  in.frames_per_buffer = _in_block;
  in.suggested_latency_s = std::max(BLOCK_MS / 1000.0, _in_low_latency);
  in.latency_hint = platform::LatencyHint::low;
  in.callback = [this](const float* input, float*, std::size_t frames, const platform::StreamTime& t,
                       platform::StreamFlags flags) {
    _on_input(input, frames, t, flags);
    return platform::CallbackResult::continue_stream;
  };
  auto opened_in = host->open_stream(std::move(in));
  platform::AudioStream* in_stream = opened_in.get();
  {
    std::lock_guard lock(_streams_mutex);
    _in_stream = std::move(opened_in);
  }

  platform::StreamParams out;
  out.direction = platform::StreamDirection::output;
  out.device = _out_index;
  out.channels = _out_channels;
  out.sample_rate = _out_rate;
  // Zero leaves the callback size to the host, so _on_output takes whatever frame count it is
  // given.
  out.frames_per_buffer = 0;
  out.suggested_latency_s =
      _ride_out_holds ? output_stream_latency_s(_out_low_latency) : std::max(BLOCK_MS / 1000.0, _out_low_latency);
  out.latency_hint = platform::LatencyHint::low;
  out.callback = [this](const float*, float* output, std::size_t frames, const platform::StreamTime& t,
                        platform::StreamFlags flags) {
    _on_output(output, frames, t, flags);
    return platform::CallbackResult::continue_stream;
  };
  auto opened_out = host->open_stream(std::move(out));
  platform::AudioStream* out_stream = opened_out.get();
  {
    std::lock_guard lock(_streams_mutex);
    _out_stream = std::move(opened_out);
  }
  // A stop on another thread takes the handles out but closes them only
  // under the stream lock, which this thread holds: both stay valid here.
  in_stream->start();
  out_stream->start();
}

void MicPassthrough::stop() {
  // The handles leave the members before the wait for the lock, so another stop() finds nothing to
  // do and returns, even after a time-out has moved them to _orphans.
  std::vector<std::unique_ptr<platform::AudioStream>> taken;
  {
    std::lock_guard lock(_streams_mutex);
    if (_in_stream) taken.push_back(std::move(_in_stream));
    if (_out_stream) taken.push_back(std::move(_out_stream));
  }
  if (taken.empty()) return;
  std::optional<StreamLockGuard> guard;
  try {
    guard.emplace(stream_lock(_lock_timeout_s));
  } catch (...) {
    std::lock_guard lock(_streams_mutex);
    for (auto& s : taken) _orphans.push_back(std::move(s));
    throw;
  }
  for (auto& s : taken) {
    try {
      s->stop();
      s->close();
    } catch (const std::exception&) {
      log_current_exception(*get_logger(LOGGER), LogLevel::DEBUG, "akis kapatilamadi");
    }
  }
  // Destroys the handles while guard still holds the stream lock. Left to the end of the function,
  // guard would go first, being declared later, and the streams would be destroyed without the
  // lock.
  taken.clear();
}

void MicPassthrough::set_gain(double gain) { _gain.store(std::max(0.0, gain)); }

bool MicPassthrough::active() const {
  std::lock_guard lock(_streams_mutex);
  return _in_stream && _out_stream && _in_stream->active() && _out_stream->active();
}

Stats MicPassthrough::stats() const {
  Stats s = _buffer->stats();
  s.emplace_back("xruns", static_cast<double>(xruns.load()));
  return s;
}

void MicPassthrough::_on_input(const float* indata, std::size_t frames, const platform::StreamTime&,
                               platform::StreamFlags status) {
  if (status != 0) xruns.fetch_add(1, std::memory_order_relaxed);
  if (frames == 0 || !indata) {
    feed(nullptr, 0);
    return;
  }
  const auto in_ch = static_cast<std::size_t>(_in_channels);
  // With 1024-frame chunks, 2500 frames go through as 1024, 1024 and 452, so blocks_in can rise by
  // three for one callback.
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(_chunk_frames, frames - done);
    feed(indata + done * in_ch, n);
    done += n;
  }
}

// frames must not exceed _chunk_frames, because _fitted is written without a bounds check. A null
// block is allowed only with zero frames.
void MicPassthrough::feed(const float* block, std::size_t frames) {
  const auto in_ch = static_cast<std::size_t>(_in_channels);
  const auto out_ch = static_cast<std::size_t>(_out_channels);
  float* fitted = _fitted.data();
  float block_peak = 0.0f;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* row = block + f * in_ch;
    float* dst = fitted + f * out_ch;
    if (in_ch == 1) {
      std::fill(dst, dst + out_ch, row[0]);
    } else {
      // Channels are dropped or padded, not mixed: stereo into mono keeps the first channel alone.
      const std::size_t keep = std::min(in_ch, out_ch);
      std::copy(row, row + keep, dst);
      std::fill(dst + keep, dst + out_ch, 0.0f);
    }
    for (std::size_t c = 0; c < out_ch; ++c) block_peak = std::max(block_peak, std::fabs(dst[c]));
  }
  // The peak is taken before the gain, so it shows the microphone's level even at gain 0.
  raise_peak(peak, block_peak);

  const std::size_t samples = frames * out_ch;
  const double gain = _gain.load(std::memory_order_relaxed);
  // A gain of exactly 1.0 skips the clamp as well as the product. At gain 2, a sample of 0.7
  // becomes 1.4 and is cut to 1.0.
  if (gain != 1.0) {
    const auto g = static_cast<float>(gain);
    for (std::size_t i = 0; i < samples; ++i) fitted[i] = std::clamp(fitted[i] * g, -1.0f, 1.0f);
  }

  if (_resampler) {
    // process() counts in frames, so the scratch size is divided by the channel count here and the
    // result multiplied by it below.
    const std::size_t made =
        _resampler->process(fitted, frames, _resampled.data(), _resampled.size() / out_ch);
    if (made == 0) return;
    blocks_in.fetch_add(1, std::memory_order_relaxed);
    _buffer->write_frames(std::span<const float>(_resampled.data(), made * out_ch), out_ch);
    return;
  }
  blocks_in.fetch_add(1, std::memory_order_relaxed);
  _buffer->write_frames(std::span<const float>(fitted, samples), out_ch);
}

void MicPassthrough::_on_output(float* outdata, std::size_t frames, const platform::StreamTime&,
                                platform::StreamFlags status) {
  if (status != 0) xruns.fetch_add(1, std::memory_order_relaxed);
  // An underflow is counted twice, in xruns with every other non-zero status and here by itself.
  if ((status & platform::OUTPUT_UNDERFLOW) != 0) underflows.fetch_add(1, std::memory_order_relaxed);
  const std::size_t samples = frames * static_cast<std::size_t>(_out_channels);
  if (_buffer->read_into(std::span<float>(outdata, samples))) blocks_out.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zorvik::audio
