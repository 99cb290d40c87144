#include "zorvik/audio/capture_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace zorvik::audio {
namespace {

// A producer pushes counted blocks as fast as it can while the consumer pulls:
// every block that arrives is whole and in order, drops leave only gaps, and
// the end marker comes after everything queued before it.
TEST(BlockQueue, ProducerAndConsumerStress) {
  for (std::size_t capacity : {1u, 3u, 64u}) {
    BlockQueue queue(capacity, 64);
    constexpr int BLOCKS = 20000;
    std::thread producer([&] {
      float block[64];
      for (int b = 0; b < BLOCKS; ++b) {
        for (int i = 0; i < 64; ++i) block[i] = static_cast<float>(b);
        queue.try_push(block, 64);
      }
      queue.push_end();
    });
    std::vector<float> out;
    std::optional<std::string> error;
    float last = -1;
    int received = 0;
    while (queue.pop(out, error)) {
      ASSERT_EQ(out.size(), 64u);
      for (float x : out) ASSERT_EQ(x, out[0]);
      ASSERT_GT(out[0], last);
      last = out[0];
      ++received;
    }
    producer.join();
    EXPECT_FALSE(error);
    EXPECT_GT(received, 0);
    EXPECT_LE(last, static_cast<float>(BLOCKS - 1));
  }
}

TEST(BlockQueue, MarkerFromAnotherThreadCarriesItsError) {
  BlockQueue queue(2, 4);
  float block[4] = {1, 2, 3, 4};
  EXPECT_TRUE(queue.try_push(block, 4));
  EXPECT_TRUE(queue.try_push(block, 4));
  EXPECT_FALSE(queue.try_push(block, 4));  // full: the newest is dropped
  std::thread([&] { queue.push_end("gone"); }).join();
  std::vector<float> out;
  std::optional<std::string> error;
  EXPECT_TRUE(queue.pop(out, error));
  EXPECT_TRUE(queue.pop(out, error));
  EXPECT_FALSE(queue.pop(out, error));
  EXPECT_EQ(error, "gone");
}

}  // namespace
}  // namespace zorvik::audio
