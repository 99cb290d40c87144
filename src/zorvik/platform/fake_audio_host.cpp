/*
 * Plays an audio host entirely in memory: catalogue calls answer from public fields the test
 * fills, and each scripted error is thrown by the call it belongs to. Callers own the streams they
 * open while the host keeps raw pointers to them, so streams, recorders and players must not
 * outlive the host. Recorders and players share the host's block queues and counters under
 * `mutex`; the stream list has its own `streams_mutex`. There is no audio thread: a stream's
 * callback runs on whichever thread calls run_callback.
 */
#include "zorvik/platform/fake_audio_host.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "zorvik/text/ascii.h"

namespace zorvik::platform {

// Clears the host's raw pointer to this stream. Destruction alone reports no "close" step.
FakeStream::~FakeStream() { host_->forget(this); }

void FakeStream::start() {
  // Reported before the error check, so on_step sees a failed start too and can still set
  // start_error for this very call.
  host_->step("start");
  if (host_->start_error) throw AudioHostError(*host_->start_error);
  started_ = true;
  stopped_ = false;
}

void FakeStream::stop() {
  host_->step("stop");
  stopped_ = true;
}

void FakeStream::close() {
  // Once closed, further calls return here and report no second "close".
  if (closed_) return;
  host_->step("close");
  stopped_ = true;
  closed_ = true;
}

std::vector<float> FakeStream::run_callback(const std::vector<float>& input, StreamFlags flags) {
  std::size_t ch = static_cast<std::size_t>(params_.channels);
  StreamTime t;
  if (params_.direction == StreamDirection::input) {
    // The frame count comes from the input size: 512 samples on 2 channels are 256 frames. The
    // channel count must not be zero.
    params_.callback(input.data(), nullptr, input.size() / ch, t, flags);
    return {};
  }
  // A buffer size of zero means 256 frames here, so 2 channels give 512 samples. They start as
  // zeros, and whatever the callback leaves unwritten is silence.
  std::size_t frames = params_.frames_per_buffer ? params_.frames_per_buffer : 256;
  std::vector<float> out(frames * ch, 0.0f);
  params_.callback(nullptr, out.data(), frames, t, flags);
  return out;
}

void FakeStream::fail(const std::string& reason) {
  // Set before the handler runs, so a handler that asks active() already gets false.
  stopped_ = true;
  if (params_.on_failure) params_.on_failure(reason);
}

int FakeAudioHost::add_host_api(std::string name) {
  apis.push_back({std::move(name), 0, -1, -1});
  // The index is what add_device takes as `host_api`; the first call returns 0.
  return static_cast<int>(apis.size()) - 1;
}

int FakeAudioHost::add_device(std::string name, int host_api, int inputs, int outputs, double rate) {
  DeviceInfo d;
  d.name = std::move(name);
  d.host_api = host_api;
  d.max_input_channels = inputs;
  d.max_output_channels = outputs;
  d.default_sample_rate = rate;
  d.default_low_input_latency = 0.01;
  d.default_high_input_latency = 0.1;
  d.default_low_output_latency = 0.01;
  d.default_high_output_latency = 0.1;
  device_list.push_back(std::move(d));
  // A device with an unknown host API is still listed but counted nowhere: with two APIs, 0 and 1
  // are counted, -1 and 2 are not.
  if (host_api >= 0 && static_cast<std::size_t>(host_api) < apis.size()) apis[host_api].device_count++;
  return static_cast<int>(device_list.size()) - 1;
}

std::vector<HostApiInfo> FakeAudioHost::host_apis() {
  if (catalogue_error) throw AudioHostError(*catalogue_error);
  return apis;
}

std::vector<DeviceInfo> FakeAudioHost::devices() {
  if (catalogue_error) throw AudioHostError(*catalogue_error);
  // Counts from 0: with fail_devices_from_call at 1, the first call succeeds and the second
  // throws. Calls refused by catalogue_error are not counted.
  int call = devices_calls_++;
  if (fail_devices_from_call && call >= *fail_devices_from_call) {
    throw AudioHostError("device enumeration failed");
  }
  return device_list;
}

int FakeAudioHost::default_input_device() {
  if (catalogue_error) throw AudioHostError(*catalogue_error);
  return default_input;
}

int FakeAudioHost::default_output_device() {
  if (catalogue_error) throw AudioHostError(*catalogue_error);
  return default_output;
}

std::unique_ptr<AudioStream> FakeAudioHost::open_stream(StreamParams params) {
  step("open");
  if (open_error) throw AudioHostError(*open_error);
  // An absent device passes unchecked; a given one must index device_list, so 0 to 2 when there
  // are three.
  if (params.device && (*params.device < 0 ||
                        static_cast<std::size_t>(*params.device) >= device_list.size())) {
    throw AudioHostError("Invalid device");
  }
  auto s = std::make_unique<FakeStream>(this, std::move(params));
  // Taken only after the "open" step has been reported, so on_step may call last_stream without
  // deadlock.
  std::lock_guard lock(streams_mutex);
  streams.push_back(s.get());
  return s;
}

FakeStream* FakeAudioHost::last_stream() {
  std::lock_guard lock(streams_mutex);
  return streams.empty() ? nullptr : streams.back();
}

void FakeAudioHost::forget(FakeStream* s) {
  std::lock_guard lock(streams_mutex);
  // Nulled rather than erased, so later streams keep their positions: [a, b, c] becomes [a, null,
  // c]. It also keeps last_stream from falling back to an older stream.
  std::replace(streams.begin(), streams.end(), s, static_cast<FakeStream*>(nullptr));
}

std::vector<RecordingEndpoint> FakeAudioHost::recording_endpoints(bool include_loopback) {
  std::vector<RecordingEndpoint> out;
  for (const auto& e : endpoints) {
    if (e.is_loopback && !include_loopback) continue;
    out.push_back(e);
  }
  return out;
}

std::string FakeAudioHost::default_output_name() {
  if (!default_output_endpoint) throw AudioHostError("no default output");
  return *default_output_endpoint;
}

RecordingEndpoint FakeAudioHost::find_recording_endpoint(const std::string& name) {
  for (const auto& e : endpoints) {
    // Whole names are compared, case included; the first of several equal names wins.
    if (e.name == name) return e;
  }
  throw AudioHostError("no recording endpoint matches '" + name + "'");
}

namespace {

// Draws blocks from the host's one queue, so recorders open together share out the script instead
// of each getting a copy.
class FakeRecorder final : public Recorder {
 public:
  FakeRecorder(FakeAudioHost* host, int channels, std::size_t block)
      : host_(host), channels_(channels), block_(block) {}
  ~FakeRecorder() override { close(); }

  void open() override {
    std::lock_guard g(host_->mutex);
    // A refused open leaves open_ false, so the later close is not counted either.
    if (host_->recorder_open_error) throw AudioHostError(*host_->recorder_open_error);
    host_->recorders_opened++;
    open_ = true;
  }
  std::vector<float> read(std::size_t frames) override {
    {
      std::lock_guard g(host_->mutex);
      // Scripted blocks come first and are returned at their own length, whatever `frames` asks
      // for. recorder_error waits until the queue is empty, which lets a test script some good
      // blocks and then a failure.
      if (!host_->recorder_blocks.empty()) {
        auto b = std::move(host_->recorder_blocks.front());
        host_->recorder_blocks.pop_front();
        return b;
      }
      if (host_->recorder_error) throw AudioHostError(*host_->recorder_error);
    }
    // Nothing scripted: an idle endpoint answers silence after a short wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::vector<float>(frames * static_cast<std::size_t>(channels_), 0.0f);
  }
  void close() override {
    // Counts one close per successful open, although the destructor calls this again.
    if (!open_) return;
    std::lock_guard g(host_->mutex);
    host_->recorders_closed++;
    open_ = false;
  }
  int channels() const override { return channels_; }

 private:
  FakeAudioHost* host_;
  int channels_;
  std::size_t block_;
  bool open_ = false;
};

}  // namespace

std::unique_ptr<Recorder> FakeAudioHost::make_recorder(const RecordingEndpoint&, int, int channels,
                                                       std::size_t block_frames) {
  // A scripted count overrides the request: asked for 2 with 6 set, channels() says 6 and silence
  // holds 6 samples per frame.
  return std::make_unique<FakeRecorder>(this, recorder_channels.value_or(channels), block_frames);
}

PlaybackEndpoint FakeAudioHost::find_playback_endpoint(const std::string& name) {
  if (playback_lookup_error) throw AudioHostError(*playback_lookup_error);
  const std::string needle = text::ascii_lower(name);
  // Three full passes, so a better match later in the list beats a weaker earlier one: "usb" picks
  // an endpoint named "usb" even when "USB Speakers" stands before it.
  for (const auto& e : playback_endpoints) {
    if (e.name == name) return e;
  }
  for (const auto& e : playback_endpoints) {
    if (text::ascii_lower(e.name) == needle) return e;
  }
  for (const auto& e : playback_endpoints) {
    // An empty fragment would be found in every name, so an empty request is kept out of this
    // pass.
    if (!needle.empty() && text::ascii_lower(e.name).find(needle) != std::string::npos) return e;
  }
  throw EndpointNotFound("no playback endpoint matches '" + name + "'");
}

PlaybackEndpoint FakeAudioHost::default_playback_endpoint() {
  if (!default_playback) throw AudioHostError("no default output");
  for (const auto& e : playback_endpoints) {
    if (e.name == *default_playback) return e;
  }
  // A default that is not in the list still yields an endpoint, made from its name alone.
  return {*default_playback, *default_playback};
}

namespace {

class FakePlayer final : public Player {
 public:
  FakePlayer(FakeAudioHost* host, int channels) : host_(host), channels_(channels) {}
  ~FakePlayer() override { close(); }

  void open() override {
    std::lock_guard g(host_->mutex);
    if (host_->player_open_error) throw AudioHostError(*host_->player_open_error);
    host_->players_opened++;
    open_ = true;
  }
  void write(const float* samples, std::size_t frames) override {
    {
      std::lock_guard g(host_->mutex);
      if (host_->player_error) throw AudioHostError(*host_->player_error);
      // Past the limit a block is dropped but the write still succeeds and is paced: with a limit
      // of 2, the third write keeps nothing.
      if (host_->played.size() < host_->played_limit) {
        host_->played.emplace_back(samples, samples + frames * static_cast<std::size_t>(channels_));
      }
    }
    // Sleeps after releasing the lock, so a test can take `mutex` and inspect `played` between
    // writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(host_->player_pace_ms));
  }
  void close() override {
    if (!open_) return;
    std::lock_guard g(host_->mutex);
    host_->players_closed++;
    open_ = false;
  }
  int channels() const override { return channels_; }

 private:
  FakeAudioHost* host_;
  int channels_;
  bool open_ = false;
};

}  // namespace

std::unique_ptr<Player> FakeAudioHost::make_player(const PlaybackEndpoint&, int, int channels, std::size_t) {
  // Endpoint, rate and block size play no part; the player reports the channel count asked for.
  return std::make_unique<FakePlayer>(this, channels);
}

}  // namespace zorvik::platform
