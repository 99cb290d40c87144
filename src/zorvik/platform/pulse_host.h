#pragma once
// The PulseAudio host (libpulse, threaded main loop). Every sink is an output
// device and every source that is not a monitor an input device, each named
// by its description under the one host API "PulseAudio". A sink's monitor is
// that sink's loopback: the loopback facility lists it under the sink's own
// name. The default output is the server's default sink.
//
// Streams are pinned to their device: the server never moves them elsewhere,
// and a device that vanishes ends the stream with its failure callback.
// Callbacks of the streams run on the main loop's thread, which takes the
// lowest real-time round-robin priority where the system grants it (else it
// stays in the ordinary class). Every call that
// waits for the server's answer (a stream's open, start, stop and drain, a
// listing) gives up with AudioHostError after a few seconds without one, so
// a server that has stopped answering holds no caller for long.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/platform/audio_host.h"

namespace zorvik::platform {

class PulseHost final : public AudioHost {
 public:
  // A host on the server of this session (or `server`, a PulseAudio server
  // address such as "unix:/run/x/native") that connects on first use. When
  // the server goes away, the next call connects anew: streams of the old
  // connection end with their failure callbacks, device numbers stay with
  // their endpoints, and calls throw AudioHostError while no server answers.
  // Null only when libpulse cannot start its main loop.
  static std::shared_ptr<PulseHost> create(std::optional<std::string> server = std::nullopt);
  // As create, but null unless the server answers within a few seconds;
  // `error`, when given, then says why.
  static std::shared_ptr<PulseHost> connect(std::optional<std::string> server = std::nullopt,
                                            std::string* error = nullptr);
  ~PulseHost() override;

  // Waits until the server answers, at most `seconds`: a connection the
  // server has left unanswered is waited on, not failed on at once. Empty
  // once it answers; why not otherwise, at once for a connection refused
  // where no server listens, else when the time is up.
  std::string await_answer(double seconds);

  // How many calls failed for want of the server's answer (a connection or
  // a request it left unanswered).
  std::uint64_t unanswered() const;

  // Why the server's answer to the last call that waited for one did not
  // come, or empty once an answer came: what is known of the server without
  // asking it again. A ready connection whose server has fallen silent is
  // asked again by await_answer.
  std::string known_silence() const;

  // How many times the server was asked for its endpoints (one listing is
  // a few round trips).
  std::uint64_t listings() const;

  HostSnapshot snapshot() override;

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

  // The server's own administration, for setting up devices of the user's
  // sound server. Each call waits at most ADMIN_WAIT_S for the server's
  // answer and throws AudioHostError when none comes, the connection breaks
  // or the server refuses.
  static constexpr int ADMIN_WAIT_S = 10;
  struct Node {
    std::string name;         // the server's name ("murvane_cable")
    std::string description;  // what the user sees
  };
  struct ServerState {
    std::string name;  // "pulseaudio", or PipeWire's "PulseAudio (on PipeWire ...)"
    std::string default_sink;
    std::string default_source;
    std::vector<Node> sinks;
    std::vector<Node> sources;  // monitors included
  };
  ServerState server_state();
  // Loads a module of the server; its index.
  std::uint32_t load_module(const std::string& name, const std::string& arguments);
  void unload_module(std::uint32_t index);
  void set_default_sink(const std::string& name);
  void set_default_source(const std::string& name);

  struct Impl;

 private:
  explicit PulseHost(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Whether a server listens on the local socket `path`, whether or not it
// takes a new connection now: while its queue of connections not yet taken
// is full, a connection to it is refused as if nobody listened there.
bool listens_on_local_socket(const std::string& path);

// For the length of a scope, the calling thread's waits for any server's
// answer (a connection, a request, a stream's open or start, await_answer)
// end by `deadline` at the latest, and, with a `stop` flag, within a
// fraction of a second once the flag is set: such a wait then fails with
// AudioHostError. Scopes nest; the sooner deadline holds. Other threads'
// waits are left alone.
class AnswerBound {
 public:
  AnswerBound(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* stop = nullptr);
  ~AnswerBound();
  AnswerBound(const AnswerBound&) = delete;
  AnswerBound& operator=(const AnswerBound&) = delete;
  // Whether the calling thread's waits were asked to stop.
  static bool stopped();

 private:
  std::optional<std::chrono::steady_clock::time_point> saved_deadline_;
  const std::atomic<bool>* saved_stop_;
};

// The PulseAudio host inside the process's own catalogue (audio_host()),
// null while another catalogue is in place or it has none. Asking it, and
// not a new host, costs a hung server's wait once: its unanswered
// connection is kept, and later calls fail at once.
std::shared_ptr<PulseHost> process_pulse_host();

}  // namespace zorvik::platform
