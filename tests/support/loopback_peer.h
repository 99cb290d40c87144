#pragma once
// Test peer of the loopback capture: whether its reader thread has ended.
#include "zorvik/audio/loopback.h"

namespace zorvik::audio {

class LoopbackCapturePeer {
 public:
  static bool reader_ended(const LoopbackCapture& c) { return c._reader_ended(); }
};

}  // namespace zorvik::audio
