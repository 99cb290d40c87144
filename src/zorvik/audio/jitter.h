#pragma once
// JitterBuffer: the adaptive ring of float32 frames between a producer that
// delivers blocks of any length at an irregular pace (model speech off the
// network, a capture stream) and an output callback that pulls fixed blocks
// at the device's pace.
//
// It keeps a target depth buffered (the playout latency) and stays silent
// until that depth is reached (priming), fades in and out at every start and
// every gap so that nothing clicks, drops the oldest audio with a short
// cross-fade when the producer runs too far ahead, grows its target after
// every underrun and shrinks it again after a long calm stretch. Audio
// conditions are never errors and nothing is logged; incidents are counted.
//
// Threads: one producer calls write(); the output callback calls
// read_into(); any thread may call clear(), stats() and the read-outs.
// One mutex guards the ring. The producer does its layout work (type
// conversion, channel widening, cutting an oversized block) before taking
// it, so the callback waits at most for index arithmetic, one or two
// contiguous copies and, on a drop, one cross-fade of `fade` frames.
// read_into() allocates nothing: the ring, both ramps and the scratch space
// are allocated in the constructor.
//
// Memory: the ring is reserved at its full capacity but costs only the rows
// it has held. Its rows are anonymous zero pages that the system backs on
// first write; a ring that runs empty starts again at its first row, and a
// ring about to write into pages it never used while holding little moves
// what it holds to its first rows instead, so a ring that never held more
// than a few seconds keeps only those seconds' pages.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::audio {

// Diagnostics read-out: named numbers in a fixed order.
using Stats = std::vector<std::pair<std::string, double>>;

// The value stored under `key`, or none.
std::optional<double> find_stat(const Stats& stats, std::string_view key);

struct JitterOptions {
  int rate = 0;                         // frames per second, at least 1
  int channels = 1;                     // channels per frame (at least 1 is used)
  double target_ms = 0.0;               // initial target depth
  double max_ms = 0.0;                  // capacity of the ring
  std::optional<double> min_target_ms;  // none: target_ms
  std::optional<double> max_target_ms;  // none: 0.6 x max_ms
  double fade_ms = 2.5;                 // fade and cross-fade length
  double grow_ms = 10.0;                // adaptation step
  double calm_s = 20.0;                 // clean output before the target shrinks a step
  double prime_timeout_ms = 250.0;      // output time after which priming stops waiting
  std::optional<double> trim_above_ms;  // none or 0: never trim
};

class JitterBuffer {
 public:
  // Throws std::invalid_argument when options.rate is below 1 (every
  // millisecond read-out divides by it). Other out-of-range values are
  // clamped, never rejected.
  explicit JitterBuffer(const JitterOptions& options);

  ~JitterBuffer();

  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  // Producer side. A mono block: one sample per frame, copied into every
  // channel when the buffer has more than one.
  void write(std::span<const float> mono);

  // Producer side. A frames x `columns` block, the channel values of a
  // frame adjacent. One column is widened to every channel; extra columns
  // beyond `channels` are discarded. Two or more columns but fewer than
  // `channels` (or no columns) throws std::invalid_argument and changes
  // nothing.
  void write_frames(std::span<const float> interleaved, std::size_t columns);

  // Consumer side (the output callback). `out` holds frames x channels
  // floats, interleaved; every sample is written, with audio or with 0.0.
  // True only when all of `out` came from buffered audio while playing.
  bool read_into(std::span<float> out) noexcept;

  // Drops the buffered audio. With `fade_out`, the first `fade` frames are
  // kept as a faded-out tail that the next reads play ahead of new audio;
  // with `prime`, playback waits for the target depth again.
  void clear(bool prime = true, bool fade_out = true);

  // "underruns", "overflows", "dropped_ms", "starved_ms", "buffer_ms",
  // "target_ms", in this order.
  Stats stats() const;

  int rate() const { return rate_; }
  int channels() const { return channels_; }

  double target_ms() const;             // no lock
  double available_ms() const;          // under the lock
  std::int64_t pending_frames() const;  // under the lock

  // Incident counters (no lock).
  std::int64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
  std::int64_t overflows() const { return overflows_.load(std::memory_order_relaxed); }
  std::int64_t dropped_frames() const { return dropped_frames_.load(std::memory_order_relaxed); }
  std::int64_t starved_frames() const { return starved_frames_.load(std::memory_order_relaxed); }

  // Derived sizes in frames, for diagnostics and tests.
  std::int64_t capacity_frames() const { return cap_; }
  std::int64_t min_target_frames() const { return min_target_; }
  std::int64_t max_target_frames() const;  // under the lock: it rises on underruns
  std::int64_t target_frames() const { return target_.load(std::memory_order_relaxed); }
  std::int64_t grow_frames() const { return grow_; }
  std::int64_t calm_frames() const { return calm_; }
  std::int64_t fade_frames() const { return fade_; }
  std::int64_t prime_limit_frames() const { return prime_limit_; }
  std::int64_t trim_above_frames() const;  // under the lock: it rises with the ceiling

  // Milliseconds to frames at `rate`: rate x max(0, ms) / 1000 rounded to
  // the nearest integer, halves to even.
  static std::int64_t frames_for(int rate, double ms);

 private:
  std::int64_t frames(double ms) const { return frames_for(rate_, ms); }

  // All of these run with lock_ held.
  void crossfade_locked(std::int64_t drop, std::int64_t keep);
  void gather(float* dest, std::int64_t start, std::int64_t n) const;
  void scatter(const float* src, std::int64_t start, std::int64_t n);
  void copy_out(float* dest, std::int64_t take) const { gather(dest, read_, take); }
  void store_locked(const float* block, std::int64_t n);

  // Takes a block already in the buffer's layout (n frames x channels_).
  void write_layout(const float* block, std::int64_t n);
  // Before storing n frames: where the block and what is held go so that
  // the ring touches as few new pages as it can.
  void place_locked(std::int64_t n);

  friend class JitterBufferPeer;

  // Whole pages of their own, between two inaccessible guard pages: rows
  // never written cost nothing, and a stray index faults instead of
  // scribbling on a neighbour.
  class Ring {
   public:
    explicit Ring(std::size_t floats);  // all 0.0; throws std::bad_alloc
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    float* data() const { return rows_; }
    std::size_t bytes() const { return bytes_; }  // the rows' pages

   private:
    void* mapping_ = nullptr;
    std::size_t mapped_ = 0;
    float* rows_ = nullptr;
    std::size_t bytes_ = 0;
  };

  int rate_;
  int channels_;
  std::int64_t cap_;
  Ring buf_;  // cap_ rows x channels_

  mutable std::mutex lock_;
  std::int64_t read_ = 0;   // ring row of the oldest unread frame
  std::int64_t write_ = 0;  // ring row of the next written frame
  std::int64_t avail_ = 0;  // frames held
  std::int64_t touched_ = 0;  // rows [0, touched_) have been written

  std::int64_t min_target_;
  std::int64_t max_target_;
  // Written under lock_ only; read without it by target_ms() and stats().
  std::atomic<std::int64_t> target_;
  std::int64_t grow_;
  std::int64_t calm_;
  std::int64_t fade_;
  std::vector<float> ramp_up_;    // max(fade_, 1) gains, 0.0 .. 1.0
  std::vector<float> ramp_down_;  // the same gains reversed
  std::vector<float> scratch_;    // 2 x fade_ frames for cross-fades and the clear tail

  bool priming_ = true;
  bool fade_in_ = true;
  std::int64_t tail_ = 0;   // faded-out remnant left by clear()
  std::int64_t clean_ = 0;  // frames of consecutive complete reads
  std::int64_t prime_limit_;
  std::int64_t prime_wait_ = 0;
  std::int64_t trim_above_;  // 0: never trim

  // Written under lock_ only; read without it.
  std::atomic<std::int64_t> underruns_{0};
  std::atomic<std::int64_t> overflows_{0};
  std::atomic<std::int64_t> dropped_frames_{0};
  std::atomic<std::int64_t> starved_frames_{0};
};

}  // namespace zorvik::audio
