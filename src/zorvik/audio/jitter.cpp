/*
 * Runs a ring of interleaved float frames that trades playout delay against gaps. Blocks pass
 * through write_frames, which cuts and reshapes them unlocked, to write_layout, which drops old
 * frames when needed, chooses where the block goes and stores it. read_into checks its states in
 * order: the tail left by clear, then priming, then playback, and an underrun leads back to
 * priming. Both sides meet in avail_ and target_: the target bounds what a drop keeps and decides
 * when priming ends. gather, scatter and the _locked methods take no lock themselves.
 */
#include "zorvik/audio/jitter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

namespace zorvik::audio {

namespace {

constexpr auto RELAXED = std::memory_order_relaxed;

void bump(std::atomic<std::int64_t>& counter, std::int64_t by) {
  // Only ever written under the buffer's lock: a plain read-modify-store
  // keeps the unlocked readers race-free without a locked instruction.
  counter.store(counter.load(RELAXED) + by, RELAXED);
}

int checked_rate(int rate) {
  // Every millisecond read-out divides by it.
  if (rate < 1) {
    throw std::invalid_argument("jitter buffer rate must be at least 1 Hz, got " + std::to_string(rate));
  }
  return rate;
}

// One row more than the usable capacity, so a full ring never has write_ equal to read_; equal
// indices mean empty. 1000 ms at 48000 Hz gives 48001 rows, of which 48000 can be held.
std::int64_t ring_rows(int rate, double max_ms) {
  return std::max<std::int64_t>(2, JitterBuffer::frames_for(rate, max_ms)) + 1;
}

// A ring holding at most this share of the rows it has touched moves to its
// first rows rather than touch new ones: the extra copying stays below a
// third of what is written.
constexpr std::int64_t RELOCATE_SLACK = 4;
// Seconds of audio a ring moves at most, under the lock the callback waits
// for: one copy of some hundred kilobytes.
constexpr std::int64_t RELOCATE_MAX_S = 1;

}  // namespace

std::optional<double> find_stat(const Stats& stats, std::string_view key) {
  for (const auto& [name, value] : stats) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// Example: 2.5 ms is 120 frames at 48000 Hz, but 2 frames at 1000 Hz, where 2.5 falls to the even
// neighbour.
std::int64_t JitterBuffer::frames_for(int rate, double ms) {
  // nearbyint rounds halves to the even neighbour in the default mode.
  return static_cast<std::int64_t>(std::nearbyint(rate * std::max(0.0, ms) / 1000.0));
}

JitterBuffer::Ring::Ring(std::size_t floats) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  bytes_ = (floats * sizeof(float) + page - 1) / page * page;
  mapped_ = bytes_ + 2 * page;
  void* at = ::mmap(nullptr, mapped_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  mapping_ = at;
  rows_ = reinterpret_cast<float*>(static_cast<char*>(at) + page);
  // A constructor that throws gets no destructor call, so the mapping has to be released here by
  // hand.
  if (::mprotect(rows_, bytes_, PROT_READ | PROT_WRITE) != 0) {
    ::munmap(mapping_, mapped_);
    throw std::bad_alloc();
  }
}

JitterBuffer::Ring::~Ring() { ::munmap(mapping_, mapped_); }

JitterBuffer::~JitterBuffer() = default;

JitterBuffer::JitterBuffer(const JitterOptions& o)
    : rate_(checked_rate(o.rate)),
      channels_(std::max(1, o.channels)),
      cap_(ring_rows(o.rate, o.max_ms)),
      buf_(static_cast<std::size_t>(cap_ * channels_)) {
  min_target_ = std::max<std::int64_t>(1, frames(o.min_target_ms.value_or(o.target_ms)));
  const double ceil_ms = o.max_target_ms.value_or(o.max_ms * 0.6);
  // The capacity wins over both limits: a minimum target beyond cap_ - 1 still leaves ceiling and
  // target at cap_ - 1. Otherwise a target deeper than the ring can hold would never be reached,
  // and priming could end only by its time-out.
  max_target_ = std::min(cap_ - 1, std::max(min_target_, frames(ceil_ms)));
  target_.store(std::min(max_target_, std::max(min_target_, frames(o.target_ms))), RELAXED);
  grow_ = std::max<std::int64_t>(1, frames(o.grow_ms));
  calm_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::trunc(o.rate * o.calm_s)));
  fade_ = std::max<std::int64_t>(0, std::min(frames(o.fade_ms), cap_ - 1));

  const std::int64_t count = std::max<std::int64_t>(fade_, 1);
  ramp_up_.resize(static_cast<std::size_t>(count));
  for (std::int64_t k = 0; k < count; ++k) {
    // A ramp of one entry would divide by zero, so it becomes a single 0.0. With fade_ at 120 the
    // gains are k / 119, from exactly 0.0 to exactly 1.0.
    ramp_up_[k] = count == 1 ? 0.0f : static_cast<float>(static_cast<double>(k) / (count - 1));
  }
  ramp_down_.assign(ramp_up_.rbegin(), ramp_up_.rend());
  scratch_.assign(static_cast<std::size_t>(2 * fade_ * channels_), 0.0f);

  prime_limit_ = std::max<std::int64_t>(1, frames(o.prime_timeout_ms));
  trim_above_ = (o.trim_above_ms && *o.trim_above_ms != 0.0) ? frames(*o.trim_above_ms) : 0;
}

void JitterBuffer::write(std::span<const float> mono) { write_frames(mono, 1); }

void JitterBuffer::write_frames(std::span<const float> data, std::size_t columns) {
  const auto want = static_cast<std::size_t>(channels_);
  if (columns == 0 || (columns > 1 && columns < want)) {
    throw std::invalid_argument("jitter buffer block has " + std::to_string(columns) +
                                " columns for " + std::to_string(want) + " channels");
  }
  // Samples after the last full row are ignored, and an empty block returns without taking the
  // lock.
  const auto n = static_cast<std::int64_t>(data.size() / columns);
  if (n == 0) return;

  // Cut an oversized block to its newest frames before any copy.
  const std::int64_t limit = cap_ - 1;
  const std::int64_t keep = std::min(n, limit);
  const float* src = data.data() + (n - keep) * static_cast<std::int64_t>(columns);

  if (columns == want) {
    write_layout(src, keep);
    return;
  }
  std::vector<float> shaped(static_cast<std::size_t>(keep) * want);
  for (std::int64_t f = 0; f < keep; ++f) {
    const float* row = src + f * static_cast<std::int64_t>(columns);
    float* dst = shaped.data() + f * static_cast<std::int64_t>(want);
    if (columns == 1) {
      std::fill(dst, dst + want, row[0]);
    } else {
      std::copy(row, row + want, dst);
    }
  }
  write_layout(shaped.data(), keep);
}

// Makes room, then stores. Callers pass at most cap_ - 1 frames, which is why dropping can always
// free enough space.
void JitterBuffer::write_layout(const float* block, std::int64_t n) {
  const std::int64_t limit = cap_ - 1;
  std::lock_guard guard(lock_);
  const std::int64_t free = limit - avail_;
  const bool too_deep = trim_above_ > 0 && avail_ + n > trim_above_;
  if (n > free || too_deep) {
    // Example: limit 1000, 900 held, target 300, block of 200. Only 100 are free, so keep is 300,
    // drop is 600, and 500 are held afterwards. The limit - n term guarantees the fit; a block
    // that fills the ring keeps nothing. If a trim finds no more than the target held, drop is 0
    // and no overflow is counted.
    const std::int64_t keep =
        std::max<std::int64_t>(0, std::min({avail_, target_.load(RELAXED), limit - n}));
    const std::int64_t drop = avail_ - keep;
    if (drop > 0) {
      // Must run before read_ moves, since it finds the cut by adding drop to the old read_.
      crossfade_locked(drop, keep);
      read_ = (read_ + drop) % cap_;
      avail_ -= drop;
      // The clear() tail sits at the front of the held frames, so it may never be counted longer
      // than what remains.
      tail_ = std::min(tail_, avail_);
      bump(dropped_frames_, drop);
      bump(overflows_, 1);
    }
  }
  place_locked(n);
  store_locked(block, n);
}

void JitterBuffer::place_locked(std::int64_t n) {
  // Only rows [read_, read_ + avail_) are ever read, so where they sit is
  // the ring's own business.
  if (avail_ == 0) {
    read_ = 0;
    write_ = 0;
    return;
  }
  // Held frames that wrap past the ring's end fail this test and stay put, because the move below
  // is a single memcpy from read_.
  const bool contiguous = read_ < write_;
  const bool new_pages = write_ + n > touched_;
  const std::int64_t movable = std::max(max_target_, RELOCATE_MAX_S * rate_);
  // Example: 100 held at row 800, a block of 100, touched_ at 950. 900 + 100 passes 950 and 4 x
  // 200 does not exceed 800, so the held frames move to rows 0 to 99 and the block follows at row
  // 100.
  if (contiguous && new_pages && avail_ <= movable && RELOCATE_SLACK * (avail_ + n) <= read_) {
    // What is held and the block then lie in rows already touched, and the
    // copy cannot overlap its source.
    float* ring = buf_.data();
    std::memcpy(ring, ring + read_ * channels_, sizeof(float) * avail_ * channels_);
    read_ = 0;
    write_ = avail_;
  }
}

// Needs n free rows, which write_layout has ensured; more would overwrite unread frames. A block
// that reaches the last row marks the whole ring as touched.
void JitterBuffer::store_locked(const float* block, std::int64_t n) {
  scatter(block, write_, n);
  touched_ = write_ + n >= cap_ ? cap_ : std::max(touched_, write_ + n);
  write_ = (write_ + n) % cap_;
  avail_ += n;
}

void JitterBuffer::crossfade_locked(std::int64_t drop, std::int64_t keep) {
  const std::int64_t n = fade_;
  // Blending needs a full fade length on each side of the cut. Without it the next playing read
  // ramps in instead.
  if (n == 0 || drop < n || keep < n) {
    fade_in_ = true;
    return;
  }
  const std::int64_t cut = (read_ + drop) % cap_;
  const std::int64_t tail_at = ((cut - n) % cap_ + cap_) % cap_;
  float* tail = scratch_.data();
  float* head = scratch_.data() + n * channels_;
  gather(tail, tail_at, n);
  gather(head, cut, n);
  for (std::int64_t f = 0; f < n; ++f) {
    const float up = ramp_up_[f];
    const float down = ramp_down_[f];
    for (int c = 0; c < channels_; ++c) {
      const std::int64_t i = f * channels_ + c;
      head[i] = head[i] * up + tail[i] * down;
    }
  }
  scatter(head, cut, n);
}

// With cap_ 1001, start 900 and n 200, the first copy takes 101 rows up to the end and the second
// takes 99 from row 0. As n never exceeds cap_, two copies suffice.
void JitterBuffer::gather(float* dest, std::int64_t start, std::int64_t n) const {
  const std::int64_t end = cap_ - start;
  const float* ring = buf_.data();
  if (n <= end) {
    std::memcpy(dest, ring + start * channels_, sizeof(float) * n * channels_);
  } else {
    std::memcpy(dest, ring + start * channels_, sizeof(float) * end * channels_);
    std::memcpy(dest + end * channels_, ring, sizeof(float) * (n - end) * channels_);
  }
}

void JitterBuffer::scatter(const float* src, std::int64_t start, std::int64_t n) {
  const std::int64_t end = cap_ - start;
  float* ring = buf_.data();
  if (n <= end) {
    std::memcpy(ring + start * channels_, src, sizeof(float) * n * channels_);
  } else {
    std::memcpy(ring + start * channels_, src, sizeof(float) * end * channels_);
    std::memcpy(ring, src + end * channels_, sizeof(float) * (n - end) * channels_);
  }
}

bool JitterBuffer::read_into(std::span<float> out) noexcept {
  const auto frames = static_cast<std::int64_t>(out.size() / channels_);
  float* dst = out.data();
  // A trailing partial frame (a caller bug) still gets silence.
  std::fill(dst + frames * channels_, dst + out.size(), 0.0f);
  auto zero_from = [&](std::int64_t row) {
    std::fill(dst + row * channels_, dst + frames * channels_, 0.0f);
  };

  std::lock_guard guard(lock_);

  // The faded-out remnant of a clear() plays before anything else.
  if (tail_ > 0) {
    // Tail frames play without waiting for priming, and the rest of this call is silence even if
    // new audio is already queued. A tail of 120 in a 480-frame read gives 120 frames and 360 of
    // silence; new audio waits for a later call.
    const std::int64_t take = std::min({frames, tail_, avail_});
    if (take > 0) {
      copy_out(dst, take);
      read_ = (read_ + take) % cap_;
      avail_ -= take;
      tail_ -= take;
    } else {
      tail_ = 0;
    }
    zero_from(take);
    if (tail_ == 0) fade_in_ = true;
    return false;
  }

  if (priming_) {
    bool ready = avail_ >= target_.load(RELAXED);
    if (!ready && avail_ > 0) {
      // The time-out only runs while something is buffered.
      prime_wait_ += frames;
      // Lets a short sound play even if it never fills the target. With a limit of 12000 frames
      // and 480-frame reads, the twenty-fifth waiting call starts playback.
      ready = prime_wait_ >= prime_limit_;
    }
    if (!ready) {
      zero_from(0);
      bump(starved_frames_, frames);
      return false;
    }
    priming_ = false;
    prime_wait_ = 0;
    fade_in_ = true;
  }

  const std::int64_t take = std::min(frames, avail_);
  if (take > 0) {
    copy_out(dst, take);
    read_ = (read_ + take) % cap_;
    avail_ -= take;
    if (fade_in_) {
      if (fade_ > 0) {
        const std::int64_t fade = std::min(take, fade_);
        for (std::int64_t f = 0; f < fade; ++f) {
          for (int c = 0; c < channels_; ++c) dst[f * channels_ + c] *= ramp_up_[f];
        }
      }
      fade_in_ = false;
    }
  }

  if (take == frames) {
    clean_ += frames;
    const std::int64_t target = target_.load(RELAXED);
    // Lowering the target discards nothing that is held; it takes effect at the next priming or
    // drop.
    if (clean_ > calm_ && target > min_target_) {
      target_.store(std::max(min_target_, target - grow_), RELAXED);
      clean_ = 0;
    }
    return true;
  }

  // Underrun: fade out what is left, then silence; prime again with a
  // deeper target.
  if (take > 0 && fade_ > 0) {
    const std::int64_t fade = std::min(take, fade_);
    // Uses the end of the ramp so that the last real frame lands on 0.0. With fade_ 120 and 50
    // frames left, the gains run from entry 70, about 0.41, down to entry 119.
    const float* gains = ramp_down_.data() + (fade_ - fade);
    for (std::int64_t f = 0; f < fade; ++f) {
      for (int c = 0; c < channels_; ++c) dst[(take - fade + f) * channels_ + c] *= gains[f];
    }
  }
  zero_from(take);
  bump(starved_frames_, frames - take);
  bump(underruns_, 1);
  clean_ = 0;
  priming_ = true;
  prime_wait_ = 0;
  fade_in_ = true;

  // A target no deeper than one read would be emptied by the first callback after priming.
  // Example: reads of 1024, grow_ 480 and target 960 give max(1440, 1504) = 1504, and a ceiling
  // below 1504 is raised to it, within the capacity. An active trim level rises along with the
  // ceiling, so that trimming does not cut into the deeper target.
  const std::int64_t need = frames + grow_;
  if (need > max_target_) {
    max_target_ = std::min(cap_ - 1, need);
    if (trim_above_ > 0) trim_above_ = std::min(cap_ - 1, std::max(trim_above_, 2 * max_target_));
  }
  target_.store(std::min(max_target_, std::max(target_.load(RELAXED) + grow_, need)), RELAXED);
  return false;
}

void JitterBuffer::clear(bool prime, bool fade_out) {
  std::lock_guard guard(lock_);
  const std::int64_t n = fade_out ? std::min(avail_, fade_) : 0;
  if (n > 0) {
    float* kept = scratch_.data();
    // Going through scratch_ lets the frames move to row 0 even where old and new rows overlap.
    // The lock also keeps crossfade_locked from using the same space.
    copy_out(kept, n);
    const float* gains = ramp_down_.data() + (fade_ - n);
    for (std::int64_t f = 0; f < n; ++f) {
      for (int c = 0; c < channels_; ++c) kept[f * channels_ + c] *= gains[f];
    }
    scatter(kept, 0, n);
    touched_ = std::max(touched_, n);
  }
  read_ = 0;
  write_ = n % cap_;
  avail_ = n;
  tail_ = n;
  priming_ = prime;
  prime_wait_ = 0;
  // With a tail kept, read_into sets this flag once the tail has played out; setting it here too
  // would be early.
  fade_in_ = n == 0;
}

Stats JitterBuffer::stats() const {
  std::int64_t avail = 0;
  {
    // Only the depth needs the lock. The atomics are read after its release, so the figures may
    // belong to slightly different moments.
    std::lock_guard guard(lock_);
    avail = avail_;
  }
  return Stats{
      {"underruns", static_cast<double>(underruns())},
      {"overflows", static_cast<double>(overflows())},
      {"dropped_ms", static_cast<double>(dropped_frames()) * 1000.0 / rate_},
      {"starved_ms", static_cast<double>(starved_frames()) * 1000.0 / rate_},
      {"buffer_ms", static_cast<double>(avail) * 1000.0 / rate_},
      {"target_ms", target_ms()},
  };
}

double JitterBuffer::target_ms() const {
  return static_cast<double>(target_.load(RELAXED)) * 1000.0 / rate_;
}

double JitterBuffer::available_ms() const {
  return static_cast<double>(pending_frames()) * 1000.0 / rate_;
}

std::int64_t JitterBuffer::pending_frames() const {
  std::lock_guard guard(lock_);
  return avail_;
}

std::int64_t JitterBuffer::max_target_frames() const {
  std::lock_guard guard(lock_);
  return max_target_;
}

std::int64_t JitterBuffer::trim_above_frames() const {
  std::lock_guard guard(lock_);
  return trim_above_;
}

}  // namespace zorvik::audio
