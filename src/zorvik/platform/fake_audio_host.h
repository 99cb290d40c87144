#pragma once
// A scripted audio host for deterministic tests: the test sets the host APIs,
// devices and defaults, drives opened streams' callbacks itself, and scripts
// the loopback facility's endpoints and recorders.
#include <deque>
#include <functional>
#include <atomic>
#include <mutex>

#include "zorvik/platform/audio_host.h"

namespace zorvik::platform {

class FakeAudioHost;

// A stream of the fake host. The test calls run_callback to play the audio
// thread's part.
class FakeStream final : public AudioStream {
 public:
  FakeStream(FakeAudioHost* host, StreamParams params) : host_(host), params_(std::move(params)) {}
  ~FakeStream() override;

  void start() override;
  void stop() override;
  void abort() override { stop(); }
  void close() override;
  bool active() const override { return started_ && !stopped_; }
  double sample_rate() const override { return params_.sample_rate; }
  double latency_s() const override { return params_.suggested_latency_s.value_or(0.0); }

  // Runs the callback once as the host's audio thread would: `input` holds
  // frames x channels samples for an input stream; for an output stream the
  // produced samples are returned.
  std::vector<float> run_callback(const std::vector<float>& input, StreamFlags flags = 0);
  // Ends the stream as a vanished device would.
  void fail(const std::string& reason);

  const StreamParams& params() const { return params_; }
  bool closed() const { return closed_; }

 private:
  FakeAudioHost* host_;
  StreamParams params_;
  // Read by tests on another thread than the one that starts the stream.
  std::atomic<bool> started_ = false;
  std::atomic<bool> stopped_ = false;
  bool closed_ = false;
};

class FakeAudioHost final : public AudioHost {
 public:
  std::vector<HostApiInfo> apis;
  std::vector<DeviceInfo> device_list;
  int default_input = -1;
  int default_output = -1;
  // When set, every catalogue call throws AudioHostError with this text.
  std::optional<std::string> catalogue_error;
  // When set, the n-th (0-based) devices() call and those after it throw.
  std::optional<int> fail_devices_from_call;
  // When set, opening a stream throws AudioHostError with this text.
  std::optional<std::string> open_error;
  // When set, starting a stream throws AudioHostError with this text.
  std::optional<std::string> start_error;
  // Called inside open_stream and start/stop/close, to let tests observe
  // what happens under the stream lock.
  std::function<void(const std::string& step)> on_step;

  // Loopback facility.
  std::vector<RecordingEndpoint> endpoints;
  std::optional<std::string> default_output_endpoint;
  // Blocks that recorders return in turn (frames x channels each); when they
  // run out, a recorder returns silence, or throws `recorder_error` when set.
  std::deque<std::vector<float>> recorder_blocks;
  std::optional<std::string> recorder_error;
  std::optional<std::string> recorder_open_error;
  // When set, recorders report this channel count (blocks are scripted as
  // frames x that count) instead of the one asked for.
  std::optional<int> recorder_channels;
  int recorders_opened = 0;
  int recorders_closed = 0;
  // Playback side: endpoints found by name as recording endpoints are
  // (exact, any case, fragment); players keep what they are given, up to
  // `played_limit` blocks, pacing each write by `player_pace_ms`.
  std::vector<PlaybackEndpoint> playback_endpoints;
  std::optional<std::string> default_playback;
  std::optional<std::string> playback_lookup_error;  // AudioHostError from the lookup
  std::optional<std::string> player_open_error;
  std::optional<std::string> player_error;  // thrown by write
  std::deque<std::vector<float>> played;
  std::size_t played_limit = 4096;
  int player_pace_ms = 2;
  int players_opened = 0;
  int players_closed = 0;

  // Helpers to build the catalogue.
  int add_host_api(std::string name);
  int add_device(std::string name, int host_api, int inputs, int outputs, double rate = 48000.0);

  std::vector<HostApiInfo> host_apis() override;
  std::vector<DeviceInfo> devices() override;
  int default_input_device() override;
  int default_output_device() override;
  std::unique_ptr<AudioStream> open_stream(StreamParams params) override;

  std::vector<RecordingEndpoint> recording_endpoints(bool include_loopback) override;
  std::string default_output_name() override;
  RecordingEndpoint find_recording_endpoint(const std::string& name) override;
  std::unique_ptr<Recorder> make_recorder(const RecordingEndpoint& endpoint, int sample_rate,
                                          int channels, std::size_t block_frames) override;
  PlaybackEndpoint find_playback_endpoint(const std::string& name) override;
  PlaybackEndpoint default_playback_endpoint() override;
  std::unique_ptr<Player> make_player(const PlaybackEndpoint& endpoint, int sample_rate, int channels,
                                      std::size_t block_frames) override;

  // The streams opened so far (owned by their openers; null once destroyed).
  std::vector<FakeStream*> streams;
  // The stream opened last (null: none yet, or destroyed), for a test that
  // watches the opens of another thread.
  FakeStream* last_stream();
  std::mutex streams_mutex;  // guards `streams` against opens on workers
  std::mutex mutex;  // guards recorder_blocks, played and the counters

  void step(const std::string& what) {
    if (on_step) on_step(what);
  }
  void forget(FakeStream* s);

 private:
  int devices_calls_ = 0;
};

}  // namespace zorvik::platform
