// The ring between an audio thread and its reader: nothing lost or reordered
// while there is room, and when it overflows only whole runs of the newest
// samples are refused, never a torn or repeated one.
#include "zorvik/platform/spsc_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zorvik::platform {
namespace {

TEST(SpscRing, WrapsAndRefusesWhatDoesNotFit) {
  SpscRing ring(5);
  const float a[] = {1, 2, 3, 4};
  float out[8] = {};
  EXPECT_EQ(ring.write(a, 4), 4u);
  EXPECT_EQ(ring.read(out, 3), 3u);
  EXPECT_EQ(ring.write(a, 4), 4u);  // wraps past the end
  EXPECT_EQ(ring.write(a, 4), 0u);  // full: nothing taken
  EXPECT_EQ(ring.write(nullptr, 1), 0u);
  EXPECT_EQ(ring.readable(), 5u);
  EXPECT_EQ(ring.read(out, 8), 5u);
  EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{4, 1, 2, 3, 4}));
  EXPECT_EQ(ring.write(nullptr, 2), 2u);  // a hole in the stream: zeros
  out[0] = out[1] = 9;
  EXPECT_EQ(ring.read(out, 8), 2u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
}

// Producer and consumer on two threads with uneven chunk sizes: the
// consumer sees 0, 1, 2, ... with gaps only where the producer was told its
// samples did not fit, and every refused sample is accounted for.
void run_pair(bool producer_waits) {
  constexpr std::size_t TOTAL = 200000;
  SpscRing ring(257);
  std::atomic<bool> done{false};
  std::vector<std::size_t> refused_at;  // producer only, read after join
  std::thread producer([&] {
    std::vector<float> chunk(64);
    std::size_t next = 0;
    std::size_t size = 1;
    while (next < TOTAL) {
      size = size % 61 + 3;
      const std::size_t n = std::min(size, TOTAL - next);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<float>(next + i);
      std::size_t kept = ring.write(chunk.data(), n);
      if (producer_waits) {
        while (kept < n) {
          std::this_thread::yield();
          kept += ring.write(chunk.data() + kept, n - kept);
        }
      } else if (kept < n) {
        refused_at.push_back(next + kept);
      }
      next += n;
    }
    done.store(true);
  });
  std::vector<float> got;
  got.reserve(TOTAL);
  std::vector<float> buf(50);
  std::size_t size = 7;
  for (;;) {
    const bool finished = done.load();
    size = size % 47 + 1;
    const std::size_t n = ring.read(buf.data(), size);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (n == 0 && finished && ring.readable() == 0) break;
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
  if (producer_waits) {
    ASSERT_EQ(got.size(), TOTAL);
    for (std::size_t i = 0; i < TOTAL; ++i) ASSERT_EQ(got[i], static_cast<float>(i)) << i;
    return;
  }
  ASSERT_FALSE(got.empty());
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << i;
  // Each gap starts where a write was cut short.
  std::size_t cuts = 0;
  for (std::size_t i = 1; i < got.size(); ++i) {
    if (got[i] != got[i - 1] + 1) {
      auto start = static_cast<std::size_t>(got[i - 1]) + 1;
      while (cuts < refused_at.size() && refused_at[cuts] < start) ++cuts;
      ASSERT_LT(cuts, refused_at.size());
      EXPECT_EQ(refused_at[cuts], start);
    }
  }
}

TEST(SpscRingConcurrency, NothingLostWhileTheProducerWaitsForRoom) { run_pair(true); }
TEST(SpscRingConcurrency, OverflowRefusesOnlyTheNewest) { run_pair(false); }

}  // namespace
}  // namespace zorvik::platform
