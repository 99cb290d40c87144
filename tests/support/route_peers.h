/*
 * Lets a test push one block or one error at a time through a pass-through or a route on its own
 * thread, then read the result; the peers hold no state, so effects land in the object passed in.
 */
#pragma once
// Test peers of the audio routes: the pass-through's callbacks and settings,
// and the supervision's inner steps.
#include <memory>
#include <string>

#include "zorvik/audio/passthrough.h"
#include "zorvik/audio/router.h"

namespace zorvik::audio {

class MicPassthroughPeer {
 public:
  static void on_input(MicPassthrough& p, const float* data, std::size_t frames, platform::StreamFlags flags = 0) {
    // The stream time is blank, so only samples, frame count and flags vary between calls.
    p._on_input(data, frames, platform::StreamTime{}, flags);
  }
  static void on_output(MicPassthrough& p, float* data, std::size_t frames, platform::StreamFlags flags = 0) {
    p._on_output(data, frames, platform::StreamTime{}, flags);
  }
  static double gain(const MicPassthrough& p) { return p._gain.load(); }
  static void set_lock_timeout(MicPassthrough& p, double seconds) { p._lock_timeout_s = seconds; }
  // Dereferenced unchecked: the buffer must exist and outlive the reference.
  static JitterBuffer& buffer(MicPassthrough& p) { return *p._buffer; }
};

class RoutePeer {
 public:
  static int backoff(Route& r, const std::exception& e, int failures) { return r._backoff(e, failures); }
  static void report_glitches(Route& r, const RouteAudio* audio) { r._report_glitches(audio); }
  static std::shared_ptr<RouteAudio> audio(Route& r) {
    // Held while the pointer is copied; the copy then keeps that audio alive even if the route
    // drops it.
    std::lock_guard lock(r._lock);
    return r._passthrough;
  }
  // A reference taken without the lock: copy it before a further step changes the text.
  static const std::string& last_error(const Route& r) { return r._last_error; }
  static void set(Route& r, const std::string& status, const std::string& detail) { r._set(status, detail); }
};

}  // namespace zorvik::audio
