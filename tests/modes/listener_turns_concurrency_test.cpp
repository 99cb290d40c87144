// The reader-side operations of the listen turns against the loop: two
// reader threads run the feedback mute, the gap check and the input
// accounting for every block while the loop feeds callbacks, closes turns,
// runs the watcher, flusher and heartbeat ticks and resets the context.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/listener_fakes.h"
#include "support/listener_mode_peer.h"

namespace zorvik::modes {
namespace {

using ::zorvik::testing::listen_peer;
using namespace ::zorvik::testing::listen;
using loop::Loop;
using loop::Task;

std::string loud_pcm(int samples) {
  std::string out;
  for (int i = 0; i < samples; ++i) {
    out.push_back(static_cast<char>(0xA0));
    out.push_back(static_cast<char>(0x0F));
  }
  return out;
}

TEST(ListenerTurnsConcurrency, ReadersAgainstCallbacksTicksAndResets) {
  for (const std::string feedback : {"mute", "open"}) {
    Fixture f;
    f.manual_clock = true;
    f.cfg.listener.wake_gate = "gemini";
    f.cfg.listener.feedback_mode = feedback;
    ListenerMode& m = f.build("assistant");
    auto p = listen_peer(m);
    FakeSpeaker speaker(f.journal);
    p.use_speaker(&speaker);

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::atomic<long> muted{0};
    auto reader = [&] {
      const std::vector<float> block(1600, 0.25f);
      while (!stop.load()) {
        bool mute = p._muted();
        if (!mute) mute = p._gapped();
        p._note_input(block, mute);
        muted += mute;
        ++blocks;
      }
    };
    std::thread room(reader);
    std::thread mic(reader);

    Loop loop;
    loop.run([](Fixture& f, ListenerMode& m, FakeSpeaker& speaker, std::atomic<long>& blocks) -> Task<void> {
      auto p = listen_peer(m);
      const std::string audio = loud_pcm(2400);
      for (int i = 1; i <= 400; ++i) {
        const double now = f.now.load();
        p._on_activity(true);
        p._on_heard(i % 3 ? " bugun hava" : " asistan naber");
        p._on_reply(" cevap");
        speaker.draining.store(i % 4 != 0);
        speaker.stalled.store(i % 7 == 0);
        speaker.pending.store(i % 5 * 0.5);
        p._on_audio(audio);
        if (i % 11 == 0) p._on_interrupted();
        if (i % 9 == 0) p._on_heard(" görüşürüz");
        (void)p._watch_tick(i, now);
        p._flusher_tick(1.5, now);
        (void)p._heartbeat_tick(20.0, now);
        if (i % 13 == 0) m.request_reset();
        if (i % 6 == 0) p._on_turn_end();
        p._on_activity(false);
        f.advance(0.05);
        // Let the readers see this state for a few blocks.
        const long seen = blocks.load();
        for (int spin = 0; spin < 200 && blocks.load() < seen + 4; ++spin) co_await loop::sleep(0.0001);
      }
    }(f, m, speaker, blocks));
    stop.store(true);
    room.join();
    mic.join();
    p.use_speaker(nullptr);
    EXPECT_EQ(p.samples_seen(), blocks.load() * 1600) << feedback;
    EXPECT_EQ(p.muted_samples(), muted.load() * 1600) << feedback;
    EXPECT_GT(blocks.load(), 400) << feedback;
  }
}

}  // namespace
}  // namespace zorvik::modes
