/*
 * Checks loopback capture against a fake audio host, with no real sound device. A test scripts
 * blocks or an error into the host, starts a LoopbackCapture, and takes frames with next_frame
 * until it comes back empty or throws. Meanwhile the capture's reader empties recorder_blocks, so
 * both sides touch the host under its mutex. Scripts and errors are set before start, so the
 * reader meets them from its first read.
 */
#include "zorvik/audio/loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/loopback_peer.h"
#include "zorvik/platform/fake_audio_host.h"

namespace zorvik::audio {
namespace {

using platform::FakeAudioHost;

struct Loopback : ::testing::Test {
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::unique_ptr<platform::ScopedAudioHost> scope;

  void SetUp() override {
    // The flag decides what counts as a loopback: Queries gets back the two entries marked true
    // and not the microphone.
    host->endpoints = {{"Microphone", false, "mic"},
                       {"Speakers", true, "speakers.monitor"},
                       {"CABLE Input (VB-Audio Virtual Cable)", true, "vbcable.monitor"}};
    host->default_output_endpoint = "Speakers";
    scope = std::make_unique<platform::ScopedAudioHost>(host);
  }

  // Scripts `n` blocks of 1600 samples counting up from `next`.
  void script(int n, float& next) {
    std::lock_guard g(host->mutex);
    for (int b = 0; b < n; ++b) {
      std::vector<float> block(BLOCK_SAMPLES);
      // The ramp makes a sample's value its position in the stream. The longest script ends at
      // 15999, which a float holds exactly, so tests can compare with ==.
      for (auto& x : block) x = next++;
      host->recorder_blocks.push_back(std::move(block));
    }
  }

  // Whether the reader took every scripted block; the bound only guards
  // against a hang.
  bool wait_drained() {
    for (int i = 0; i < 15000; ++i) {
      {
        // The lock ends with this inner block, before the sleep; held through it, it would keep
        // the reader from taking blocks.
        std::lock_guard g(host->mutex);
        if (host->recorder_blocks.empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

TEST_F(Loopback, Queries) {
  EXPECT_EQ(list_loopback_devices(),
            (std::vector<std::string>{"Speakers", "CABLE Input (VB-Audio Virtual Cable)"}));
  EXPECT_EQ(default_speaker_name(), "Speakers");
}

TEST_F(Loopback, DefaultOutputWhenNoName) {
  EXPECT_EQ(LoopbackCapture().description(), "Speakers [loopback]");
  EXPECT_EQ(LoopbackCapture("").description(), "Speakers [loopback]");
}

TEST_F(Loopback, UnknownNameListsTheLoopbacks) {
  try {
    LoopbackCapture capture("Headphones");
    FAIL();
  } catch (const LoopbackError& e) {
    EXPECT_STREQ(e.what(),
                 "'Headphones' icin loopback acilamadi: no recording endpoint matches "
                 "'Headphones'\nKullanilabilir aygitlar: Speakers, CABLE Input (VB-Audio Virtual Cable)");
  }
}

TEST_F(Loopback, FramingOfHundredMillisecondBlocks) {
  float next = 0;
  script(8, next);
  LoopbackCapture capture("Speakers");
  capture.start();
  std::vector<Frame> frames;
  for (int i = 0; i < 25; ++i) {
    auto f = capture.next_frame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), 512u);
    // Frame 3 covers samples 1536 to 2047, across the block edge at 1600, so frame 4 starts at
    // 2048 only if the remainder is carried over.
    EXPECT_EQ((*f)[0], 512.0f * i);  // 8 blocks of 1600 are exactly 25 frames
    frames.push_back(std::move(*f));
  }
  // Without the stop, the reader could go on queueing silence and the loop below might not end.
  capture.stop();
  // Reads after the scripted blocks answer silence: only silent frames follow.
  while (auto f = capture.next_frame()) EXPECT_EQ((*f)[0], 0.0f);
}

TEST_F(Loopback, ErrorComesAfterTheQueuedFrames) {
  float next = 0;
  script(2, next);
  host->recorder_error = "device lost";
  LoopbackCapture capture("Speakers");
  capture.start();
  int frames = 0;
  try {
    while (capture.next_frame()) ++frames;
    FAIL() << "no error";
  } catch (const LoopbackError& e) {
    EXPECT_STREQ(e.what(), "Loopback yakalama hatasi: device lost");
  }
  EXPECT_EQ(frames, 6);  // 3200 samples: 6 frames, 128 samples lost
  capture.stop();
  std::lock_guard g(host->mutex);
  EXPECT_EQ(host->recorders_opened, 1);
  EXPECT_EQ(host->recorders_closed, 1);
}

TEST_F(Loopback, OpenFailureEndsWithTheError) {
  host->recorder_open_error = "busy";
  LoopbackCapture capture("Speakers");
  capture.start();
  // The failed open surfaces here, not in start(), which has to return normally for the test to
  // get this far.
  EXPECT_THROW(capture.next_frame(), LoopbackError);
  capture.stop();
}

TEST_F(Loopback, FullQueueKeepsTheOldestAndStopIsBounded) {
  float next = 0;
  script(10, next);
  LoopbackCapture capture("Speakers", 4);
  capture.start();
  // Stopping earlier could end the reader before it had met the full queue.
  ASSERT_TRUE(wait_drained());
  capture.stop();
  // The reader, never held by the full queue, ended within the stop: the
  // stop did not have to give up on it.
  EXPECT_TRUE(LoopbackCapturePeer::reader_ended(capture));
  {
    std::lock_guard g(host->mutex);
    EXPECT_EQ(host->recorders_closed, 1);
  }
  std::vector<float> firsts;
  while (auto f = capture.next_frame(1600)) firsts.push_back((*f)[0]);
  // The limit of 4 counts blocks: those starting at 0 to 4800 stay, and the six from 6400 on are
  // dropped.
  EXPECT_EQ(firsts, (std::vector<float>{0, 1600, 3200, 4800}));
}

TEST_F(Loopback, EnteringAgainRecordsNothing) {
  LoopbackCapture capture("Speakers");
  capture.start();
  capture.stop();
  // Empties what the first run queued, so the check after the second run sees that run alone.
  while (capture.next_frame()) {
  }
  capture.start();
  capture.stop();
  EXPECT_FALSE(capture.next_frame());
  std::lock_guard g(host->mutex);
  EXPECT_EQ(host->recorders_opened, 2);
  EXPECT_EQ(host->recorders_closed, 2);
}

}  // namespace
}  // namespace zorvik::audio
