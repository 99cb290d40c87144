#pragma once
// Loopback capture: what an output endpoint plays (the game and the room as
// the user hears them), recorded through the loopback facility of the audio
// host and handed out as 16 kHz mono float32 frames, like the microphone.
//
// One reader thread, "zorvik-loopback", reads blocks of 100 ms back to back
// into a bounded queue (a full queue drops the newest block) and ends the
// sequence with an end marker, carrying its failure when it failed.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zorvik/audio/capture.h"
#include "zorvik/audio/devices.h"
#include "zorvik/platform/audio_host.h"

namespace zorvik::audio {

inline constexpr std::size_t BLOCK_SAMPLES = SAMPLE_RATE / 10;

class LoopbackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The names of every loopback recording endpoint (one per output endpoint).
std::vector<std::string> list_loopback_devices();
// The name of the system's default output endpoint.
std::string default_speaker_name();

class LoopbackCapture final : public FrameSource {
 public:
  static constexpr std::size_t DEFAULT_QUEUE_SIZE = 64;
  static constexpr double STOP_WAIT_S = 2.0;

  // Finds the loopback of the output named `device` (the default output when
  // none or empty). Throws LoopbackError listing the loopbacks there are.
  explicit LoopbackCapture(const std::optional<std::string>& device = std::nullopt,
                           std::size_t queue_size = DEFAULT_QUEUE_SIZE);
  ~LoopbackCapture() override;
  LoopbackCapture(const LoopbackCapture&) = delete;
  LoopbackCapture& operator=(const LoopbackCapture&) = delete;

  // Starts the reader thread.
  void start() override;
  // Sets the stop flag and waits at most STOP_WAIT_S for the reader; a reader
  // stuck in a read is left to end by itself.
  void stop() override;
  // Throws LoopbackError "Loopback yakalama hatasi: ..." at the end marker of
  // a reader that failed.
  std::optional<Frame> next_frame(std::size_t size = FRAME_SAMPLES) override;
  const std::string& description() const override { return _description; }

  struct Shared;

 private:
  friend class LoopbackCapturePeer;
  // Whether the reader thread has ended (its recorder closed).
  bool _reader_ended() const;

  std::string _description;
  std::shared_ptr<Shared> _shared;  // with the reader thread
  bool _thread_running = false;
  FrameTail _tail;      // consumer only
  std::vector<float> _block;
};

}  // namespace zorvik::audio
