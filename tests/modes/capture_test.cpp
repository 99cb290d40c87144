/*
 * Checks the conversion of float samples to 16-bit PCM, the peak of a block, and the cutting of a
 * sample stream into fixed-size chunks. The cutter tests push ramps through a ChunkCutter into a
 * Cut, which records each chunk's size and its samples. Since every ramp sample has its own value,
 * a lost, repeated or reordered one would show.
 */
#include "zorvik/modes/live_translator_capture.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace zorvik::modes {
namespace {

TEST(Pcm16, ConversionTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    int value;
    // Expected bytes, low byte first: -0.5 gives -16383, which is 0xC001, so lo is 0x01 and hi
    // 0xC0.
    unsigned char lo, hi;
  } cases[] = {
      {1.0f, 32767, 0xFF, 0x7F},  {-1.0f, -32767, 0x01, 0x80}, {0.5f, 16383, 0xFF, 0x3F},
      {1.5f, 32767, 0xFF, 0x7F},  {-1.5f, -32768, 0x00, 0x80}, {0.0f, 0, 0x00, 0x00},
      {-0.5f, -16383, 0x01, 0xC0}, {nan, 0, 0x00, 0x00},       {inf, 32767, 0xFF, 0x7F},
      {-inf, -32768, 0x00, 0x80},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pcm16_sample(c.in), c.value) << c.in;
    const float one[] = {c.in};
    const std::string b = to_pcm16(one);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(b[0]), c.lo) << c.in;
    EXPECT_EQ(static_cast<unsigned char>(b[1]), c.hi) << c.in;
  }
}

TEST(Pcm16, BlockPeak) {
  const std::vector<float> mixed = {-0.8f, 0.3f, 0.1f, -0.2f};
  EXPECT_FLOAT_EQ(block_peak(mixed), 0.8f);
  EXPECT_EQ(block_peak(std::vector<float>(512, 0.0f)), 0.0f);
  EXPECT_EQ(block_peak({}), 0.0f);
}

struct Cut {
  std::vector<std::size_t> sizes;
  std::vector<float> samples;
  ChunkCutter::Emit emit() {
    // The callback holds a pointer to this Cut, which must outlive it; the samples are copied out
    // of the span.
    return [this](std::span<const float> c) {
      sizes.push_back(c.size());
      samples.insert(samples.end(), c.begin(), c.end());
    };
  }
};

std::vector<float> ramp(std::size_t n, float start) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

TEST(ChunkCutter, ElevenFrameBurstGivesThreeChunksThenRemainderOnClose) {
  ChunkCutter cutter(1600);
  Cut cut;
  auto e = cut.emit();
  // 5632 samples make three chunks of 1600, 4800 in all, and leave 832.
  cutter.push(ramp(11 * 512, 0), e);  // the opening burst
  EXPECT_EQ(cut.sizes, (std::vector<std::size_t>{1600, 1600, 1600}));
  EXPECT_EQ(cutter.pending(), 832u);
  cutter.push(ramp(512, 5632), e);  // 1344 pending
  EXPECT_EQ(cut.sizes.size(), 3u);
  cutter.push(ramp(512, 6144), e);  // 1856: one more chunk, 256 left
  EXPECT_EQ(cut.sizes.size(), 4u);
  EXPECT_EQ(cutter.pending(), 256u);
  cutter.flush(e);  // the closing edge
  EXPECT_EQ(cut.sizes, (std::vector<std::size_t>{1600, 1600, 1600, 1600, 256}));
  EXPECT_EQ(cut.samples, ramp(6656, 0));  // every sample once, in order
  cutter.flush(e);  // nothing pending: nothing emitted
  EXPECT_EQ(cut.sizes.size(), 5u);
}

TEST(ChunkCutter, ShortBurstWaitsForTheNextFrame) {
  ChunkCutter cutter(1600);
  Cut cut;
  auto e = cut.emit();
  cutter.push(ramp(3 * 512, 0), e);
  EXPECT_TRUE(cut.sizes.empty());
  EXPECT_EQ(cutter.pending(), 1536u);
  cutter.push(ramp(512, 1536), e);
  EXPECT_EQ(cut.sizes, (std::vector<std::size_t>{1600}));
  EXPECT_EQ(cutter.pending(), 448u);
  cutter.drop();  // stop with samples pending: they are lost
  cutter.flush(e);
  // The count stays at 1 because drop() discarded the 448 pending samples, so flush had nothing to
  // emit.
  EXPECT_EQ(cut.sizes.size(), 1u);
}

TEST(ChunkCutter, BurstLongerThanItsBufferCutsTheSame) {
  // The second argument, 512, is smaller than a chunk, yet 5000 samples still give three full
  // chunks and 200 pending.
  ChunkCutter cutter(1600, 512);
  Cut cut;
  cutter.push(ramp(5000, 0), cut.emit());
  EXPECT_EQ(cut.sizes, (std::vector<std::size_t>{1600, 1600, 1600}));
  EXPECT_EQ(cutter.pending(), 200u);
  EXPECT_EQ(cut.samples, ramp(4800, 0));
}

}  // namespace
}  // namespace zorvik::modes
