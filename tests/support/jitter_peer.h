#pragma once
// The test peer of the jitter buffer: what its ring holds in memory, and a
// hold of its lock (the fault of a callback that waits in it).
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "zorvik/audio/jitter.h"

namespace zorvik::audio {

class JitterBufferPeer {
 public:
  // What the ring's storage holds in memory, read from the system: the rows
  // whose pages are resident, whatever the ring's capacity.
  static std::int64_t resident_frames(const JitterBuffer& jb) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t bytes = jb.buf_.bytes();
    std::vector<unsigned char> in_core((bytes + page - 1) / page);
    if (::mincore(jb.buf_.data(), bytes, in_core.data()) != 0) return -1;
    std::int64_t pages = 0;
    for (unsigned char c : in_core) pages += c & 1;
    return pages * static_cast<std::int64_t>(page / sizeof(float)) / jb.channels();
  }

  // Holds the ring's lock for `pause`: the producer and the output callback
  // that come meanwhile wait for it, as they would behind a slow holder.
  static void hold(JitterBuffer& jb, std::chrono::milliseconds pause) {
    std::lock_guard held(jb.lock_);
    std::this_thread::sleep_for(pause);
  }
};

}  // namespace zorvik::audio
