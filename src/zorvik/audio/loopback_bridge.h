#pragma once
// The room line's loopback bridge: what an output endpoint plays, recorded
// through the loopback facility of the audio host and played into the
// player's headphones.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zorvik/audio/devices.h"
#include "zorvik/audio/jitter.h"
#include "zorvik/audio/router.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/thread.h"

namespace zorvik::audio {

// The room line's player for an output endpoint: a recorder thread,
// "zorvik-loopback-rec", records the loopback of that endpoint and a player
// thread, "zorvik-loopback-play", plays it into the headphones, with an
// adaptive jitter buffer between them. Both run at 48 kHz stereo in blocks
// of 10 ms. Each bridge is started at most once; its owner (the room route)
// builds a new one for every attempt.
//
// The workers co-own the bridge's shared state, so a worker that outlives
// stop's wait (stuck in a sound-system call) ends on its own without
// touching a destroyed bridge.
class LoopbackBridge final : public RouteAudio {
 public:
  static constexpr int RATE = 48000;
  static constexpr std::size_t BLOCK = 480;
  static constexpr double TARGET_MS = 60.0;
  static constexpr double MIN_TARGET_MS = 30.0;
  static constexpr double MAX_TARGET_MS = 200.0;
  static constexpr double BUFFER_MS = 600.0;
  static constexpr double TRIM_ABOVE_MS = 300.0;
  static constexpr double START_WAIT_S = 5.0;
  static constexpr double JOIN_WAIT_S = 3.0;

  // Opens nothing; a negative gain is taken as 0.0.
  LoopbackBridge(std::string source, DeviceSpec sink, double gain = 1.0);
  ~LoopbackBridge() override;
  LoopbackBridge(const LoopbackBridge&) = delete;
  LoopbackBridge& operator=(const LoopbackBridge&) = delete;

  // Finds the loopback of the source (its failure propagates, nothing is
  // started) and the headphones (a missing one falls back to the default
  // output with a warning), starts both workers and waits up to 5 s for
  // each. A worker failure seen by then stops the bridge and is thrown.
  void start();
  // Sets the stop flag and waits up to 3 s for each worker, recorder
  // first; a worker that has not ended is left to end by itself.
  void stop() override;
  bool active() const override;
  Stats stats() const override;
  void set_gain(double gain) override;
  // The largest absolute sample recorded since the last call (before the
  // gain), and 0.0 from then on.
  double take_peak();
  std::string description() const override;

  struct Shared;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<platform::Event> ended;
  };
  void end_worker(std::optional<Worker> worker);

  std::string _source_name;
  DeviceSpec _sink_name;
  std::shared_ptr<Shared> _shared;
  mutable std::mutex _workers_mutex;  // guards the two handles and the description
  std::optional<Worker> _thread;
  std::optional<Worker> _player;
  std::string _description;
};

// The headphones output for a spec: the default output for none, "" or
// "default"; the matching output otherwise, or the default with the warning
// "'<spec>' cikisi yok; sistem varsayilanina dusuluyor" when none matches or
// the sound system fails the lookup.
platform::PlaybackEndpoint _speaker_for(platform::AudioHost& sc, const DeviceSpec& name);

}  // namespace zorvik::audio
