#pragma once
// Reaches into a SileroVad for measurements: one bare run of its model on
// its own session and buffers, with none of the detector's work around it;
// and which session it runs.
#include "zorvik/audio/vad.h"

namespace zorvik::audio {

class SileroVadPeer {
 public:
  static void run_model(SileroVad& vad) { vad.run_model(); }
  static const void* session(const SileroVad& vad) { return vad.session_handle(); }
};

}  // namespace zorvik::audio
