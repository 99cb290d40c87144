#pragma once
// The audio host: the one door to the machine's sound system.
//
// An AudioHost lists host APIs and devices, names the default devices, opens
// callback streams with PortAudio's contract (fixed frames per buffer, a
// suggested latency, status flags per callback) for input and output, and
// offers the loopback facility: recording what an output endpoint plays.
//
// Implementations:
//   - PortAudioHost (portaudio_host.h): every host API of the linked
//     PortAudio (ALSA, JACK on Linux).
//   - PulseHost (pulse_host.h): every PulseAudio sink and source, named by its
//     description, under the host API "PulseAudio"; a sink's monitor is that
//     sink's loopback.
//   - FakeAudioHost (fake_audio_host.h): scripted devices and streams for tests.
//   - The process host (audio_host() below) merges the real hosts into one
//     catalogue: device and host-API indices run over the hosts in turn.
//     Its PortAudio leaves ALSA's way to the sound server (the pulse
//     plugin) to the PulseAudio host, so no call waits for a hung server
//     without a bound.
//
// Device and host-API indices are those of one call: nothing is cached, the
// lists are read anew from the sound system on every call.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvik::platform {

// An error reported by the sound system (a stream that cannot be opened, a
// server that is gone). Its text can be shown to the user.
class AudioHostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No endpoint of the loopback facility matches a name.
class EndpointNotFound : public AudioHostError {
 public:
  using AudioHostError::AudioHostError;
};

struct HostApiInfo {
  std::string name;            // "ALSA", "JACK Audio Connection Kit", "PulseAudio"
  int device_count = 0;
  int default_input = -1;      // global device index, -1: none
  int default_output = -1;
};

struct DeviceInfo {
  std::string name;
  int host_api = -1;           // global host-API index, -1: not known
  int max_input_channels = 0;
  int max_output_channels = 0;
  double default_sample_rate = 0.0;  // Hz
  double default_low_input_latency = 0.0;   // seconds
  double default_high_input_latency = 0.0;
  double default_low_output_latency = 0.0;
  double default_high_output_latency = 0.0;
};

// What one look at the sound system shows: every host API, every device
// and both defaults, numbered consistently with one another.
struct HostSnapshot {
  std::vector<HostApiInfo> apis;
  std::vector<DeviceInfo> devices;
  int default_input = -1;   // device index, -1: none
  int default_output = -1;
};

enum class StreamDirection { input, output };

// Status flags handed to every callback (PortAudio's values).
using StreamFlags = std::uint32_t;
inline constexpr StreamFlags INPUT_UNDERFLOW = 0x01;
inline constexpr StreamFlags INPUT_OVERFLOW = 0x02;
inline constexpr StreamFlags OUTPUT_UNDERFLOW = 0x04;
inline constexpr StreamFlags OUTPUT_OVERFLOW = 0x08;
inline constexpr StreamFlags PRIMING_OUTPUT = 0x10;

// Stream clock readings in seconds (PortAudio's PaStreamCallbackTimeInfo).
struct StreamTime {
  double input_adc = 0.0;
  double current = 0.0;
  double output_dac = 0.0;
};

enum class CallbackResult { continue_stream, complete, abort };

// The audio callback. Runs on the host's audio thread, once per buffer of
// exactly `frames` frames (the stream's frames_per_buffer when one was asked
// for). For an input stream `input` holds frames x channels interleaved
// samples and `output` is null; for an output stream `input` is null and the
// callback fills `output` with frames x channels interleaved samples.
//
// The callback must never allocate, block, log or take a lock that a slower
// thread may hold.
using StreamCallback = std::function<CallbackResult(
    const float* input, float* output, std::size_t frames, const StreamTime& time,
    StreamFlags status)>;

// Called at most once, after the last audio callback, when the stream ends
// without being asked to: its device vanished, the server went away. It runs
// on a host thread (PulseAudio's main loop, or PortAudio's callback thread
// as it winds down), so it must be short and must not touch the stream.
// The text says why.
using StreamFailureCallback = std::function<void(const std::string& reason)>;

// Carries one stream's failure from the thread that notices it (an audio
// thread, which must not allocate, lock or log) to the process's reporting
// thread "zorvik-audio-fail", which runs the stream's failure callback there.
// A host's stream owns one and posts to it at most once; its destructor
// waits for a report that is running, and a report not yet run is dropped.
// The callback must not destroy its own relay (close its own stream).
class FailureRelay {
 public:
  // Turns the code posted into the callback's text, on the reporting thread.
  using Describe = std::string (*)(int code);
  FailureRelay(StreamFailureCallback callback, Describe describe);
  ~FailureRelay();
  FailureRelay(const FailureRelay&) = delete;
  FailureRelay& operator=(const FailureRelay&) = delete;

  // Notes the failure and wakes the reporting thread; later posts are
  // ignored. Never allocates, locks or logs.
  void post(int code) noexcept;

  struct Hub;

 private:
  friend struct Hub;
  void deliver();  // on the reporting thread

  Hub* hub_;
  StreamFailureCallback callback_;
  Describe describe_;
  std::atomic<int> code_{0};
  std::atomic<int> state_{0};  // 0 quiet, 1 posted, 2 reported
};

enum class LatencyHint { high, low };

struct StreamParams {
  StreamDirection direction = StreamDirection::input;
  std::optional<int> device;        // none: the default device of the direction
  int channels = 1;
  double sample_rate = 48000.0;
  std::size_t frames_per_buffer = 0;  // 0: the host chooses (and may vary it)
  // The suggested latency in seconds; when absent, the device's default
  // high or low latency of the direction (after `latency_hint`).
  std::optional<double> suggested_latency_s;
  LatencyHint latency_hint = LatencyHint::high;
  StreamCallback callback;
  StreamFailureCallback on_failure;  // optional
};

// One open stream. Created stopped by AudioHost::open_stream; start() runs the
// callback, stop() waits until the last callback has returned, close()
// releases the device. The destructor closes a stream that is still open and
// never throws.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  virtual void start() = 0;   // throws AudioHostError
  virtual void stop() = 0;    // throws AudioHostError; no callback runs after it
  virtual void abort() = 0;   // as stop, without draining queued output
  virtual void close() = 0;   // stops first when needed; idempotent
  virtual bool active() const = 0;
  virtual double sample_rate() const = 0;
  virtual double latency_s() const = 0;  // the latency the host settled on

 protected:
  AudioStream() = default;
};

// A recording endpoint of the loopback facility: a microphone-like source, or
// the loopback of an output endpoint (then `name` is the output's own name).
struct RecordingEndpoint {
  std::string name;
  bool is_loopback = false;
  std::string id;  // the host's own handle (a PulseAudio source name)
};

// A blocking recorder on a recording endpoint. open() starts recording;
// read() waits for `frames` frames and returns frames x channels interleaved
// float samples; it returns within about one block's duration even when the
// endpoint is silent or idle (then with silence). close() is idempotent and
// the destructor closes without throwing.
class Recorder {
 public:
  virtual ~Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  virtual void open() = 0;                           // throws AudioHostError
  virtual std::vector<float> read(std::size_t frames) = 0;  // throws AudioHostError
  virtual void close() = 0;
  virtual int channels() const = 0;
  // Samples lost because the reader fell behind (0 where nothing can be lost).
  virtual std::uint64_t dropped_samples() const { return 0; }

 protected:
  Recorder() = default;
};

// A playback endpoint of the loopback facility: an output by its name.
struct PlaybackEndpoint {
  std::string name;
  std::string id;  // the host's own handle (a PulseAudio sink name)
};

// A blocking player on a playback endpoint, pinned to it. open() connects;
// write() hands over `frames` frames x channels interleaved float samples and
// returns once the endpoint took them all, waiting while its buffer (a few
// blocks) is full; the caller may reuse the block at once. write() throws
// AudioHostError when the endpoint went away or stopped taking audio for
// about two seconds. close() is idempotent and the destructor closes without
// throwing.
class Player {
 public:
  virtual ~Player() = default;
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  virtual void open() = 0;                                         // throws AudioHostError
  virtual void write(const float* samples, std::size_t frames) = 0;  // throws AudioHostError
  virtual void close() = 0;
  virtual int channels() const = 0;

 protected:
  Player() = default;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // Catalogue. Every call reads the sound system anew. A failure of the sound
  // system itself throws AudioHostError.
  virtual std::vector<HostApiInfo> host_apis() = 0;
  virtual std::vector<DeviceInfo> devices() = 0;
  // One device; none for an index the host does not know.
  virtual std::optional<DeviceInfo> device(int index);
  // One host API; none for an index the host does not know.
  virtual std::optional<HostApiInfo> host_api(int index);
  // The default devices, -1 when there is none.
  virtual int default_input_device() = 0;
  virtual int default_output_device() = 0;
  // Host APIs, devices and defaults of one reading, so that an operation
  // that needs several of them asks the sound system once and sees one
  // consistent numbering. Throws AudioHostError as the parts do.
  virtual HostSnapshot snapshot();

  // Opens a stopped callback stream. Throws AudioHostError when the device is
  // unknown or refuses the format.
  virtual std::unique_ptr<AudioStream> open_stream(StreamParams params) = 0;

  // The loopback facility.
  // All recording endpoints, with the loopbacks of the outputs when asked.
  virtual std::vector<RecordingEndpoint> recording_endpoints(bool include_loopback) = 0;
  // The name of the default output endpoint. Throws AudioHostError when there
  // is none.
  virtual std::string default_output_name() = 0;
  // The recording endpoint of this name (loopbacks included). Throws
  // AudioHostError with a text for the user when nothing matches.
  virtual RecordingEndpoint find_recording_endpoint(const std::string& name) = 0;
  // A recorder on `endpoint` at `sample_rate` with `channels` channels and
  // reads of `block_frames` frames. Not yet open.
  virtual std::unique_ptr<Recorder> make_recorder(const RecordingEndpoint& endpoint,
                                                  int sample_rate, int channels,
                                                  std::size_t block_frames) = 0;
  // The playback endpoint matching `name` as recording endpoints are matched
  // (exact, then in any case, then a fragment). Throws EndpointNotFound when
  // nothing matches, AudioHostError when the sound system fails. Hosts
  // without a playback facility throw AudioHostError.
  virtual PlaybackEndpoint find_playback_endpoint(const std::string& name);
  // The system's default playback endpoint; AudioHostError when there is none.
  virtual PlaybackEndpoint default_playback_endpoint();
  // A player on `endpoint`; not yet open.
  virtual std::unique_ptr<Player> make_player(const PlaybackEndpoint& endpoint, int sample_rate,
                                              int channels, std::size_t block_frames);
};

// The process's host: on first use the real hosts (PortAudio, and PulseAudio
// when a server answers) merged into one catalogue. Thread-safe.
std::shared_ptr<AudioHost> audio_host();

// Replaces the process's host (tests install a FakeAudioHost); null restores
// the real one on next use. Returns the previous host.
std::shared_ptr<AudioHost> set_audio_host(std::shared_ptr<AudioHost> host);

// Installs `host` for the life of the scope and puts the previous one back.
class ScopedAudioHost {
 public:
  explicit ScopedAudioHost(std::shared_ptr<AudioHost> host)
      : previous_(set_audio_host(std::move(host))) {}
  ~ScopedAudioHost() { set_audio_host(std::move(previous_)); }
  ScopedAudioHost(const ScopedAudioHost&) = delete;
  ScopedAudioHost& operator=(const ScopedAudioHost&) = delete;

 private:
  std::shared_ptr<AudioHost> previous_;
};

// Merges several hosts into one: host APIs and devices of the first host
// come first, then those of the next; the defaults are those of the first
// host that has one, trying `default_order` (indices into `hosts`) in turn.
// A host whose sound system fails (a server that went away) is left out of
// the catalogue while it fails, logged once when it starts failing, and the
// others are served; put such hosts last so the others keep their numbers.
std::shared_ptr<AudioHost> merge_hosts(std::vector<std::shared_ptr<AudioHost>> hosts,
                                       std::vector<std::size_t> default_order);

}  // namespace zorvik::platform
