// The PulseAudio main loop's thread runs every stream's callbacks: while
// audio flows through a capture stream and a loopback recorder, while the
// recorder's ring overflows and while another stream fails, nothing on that
// thread allocates, and the failure is reported on another thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/counting_allocator.h"
#include "support/pulse.h"
#include "zorvik/platform/pulse_host.h"

namespace zorvik::platform {
namespace {

using namespace std::chrono_literals;

std::string unique(const std::string& stem) { return stem + std::to_string(::getpid()); }

int find_input(AudioHost& host, const std::string& name) {
  auto all = host.devices();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == name && all[i].max_input_channels > 0) return static_cast<int>(i);
  }
  return -1;
}

template <class F>
bool wait_for(F done) {
  for (int i = 0; i < 3000; ++i) {  // a hang guard, not a timing
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(PulseCallbacks, MainLoopThreadNeverAllocates) {
  ASSERT_TRUE(zorvik::testing::pulse_available()) << "no PulseAudio test server (scripts/test starts one)";
  const std::string kept_name = unique("zorvik_cb_kept");
  const std::string gone_name = unique("zorvik_cb_gone");
  zorvik::testing::TempCable kept(kept_name, "Kept " + kept_name);
  auto gone = std::make_unique<zorvik::testing::TempCable>(gone_name, "Gone " + gone_name);
  ASSERT_TRUE(kept.ok() && gone->ok());
  auto host = PulseHost::connect();
  ASSERT_TRUE(host);
  const int kept_index = find_input(*host, "Kept " + kept_name + " Out");
  const int gone_index = find_input(*host, "Gone " + gone_name + " Out");
  ASSERT_GE(kept_index, 0);
  ASSERT_GE(gone_index, 0);
  // Longer than the case reads: the recorder hears it whenever it reads.
  zorvik::testing::PulsePlayer player(kept_name, zorvik::testing::sine(1000, 30, 48000), 48000);

  // The counting stream: its callbacks open and read the counter on the
  // main loop's thread, so every allocation there in between is seen.
  enum Phase { probe, counting, finish, finished };
  std::atomic<int> phase{probe};
  std::atomic<int> callbacks{0};
  std::atomic<std::size_t> probe_count{0}, counted{0};
  std::optional<test::AllocationCounter> counter;  // main loop thread only
  std::atomic<std::thread::id> loop_thread;
  StreamParams p;
  p.device = kept_index;
  p.channels = 1;
  p.sample_rate = 48000;
  p.frames_per_buffer = 480;
  p.callback = [&](const float*, float*, std::size_t, const StreamTime&, StreamFlags) {
    callbacks.fetch_add(1);
    switch (phase.load()) {
      case probe: {
        loop_thread.store(std::this_thread::get_id());
        counter.emplace();
        auto* v = new std::vector<int>(4);  // the counter must see this
        asm volatile("" : : "g"(v) : "memory");
        delete v;
        probe_count.store(counter->count());
        counter.reset();
        counter.emplace();
        phase.store(counting);
        break;
      }
      case finish:
        counted.store(counter->count());
        counter.reset();
        phase.store(finished);
        break;
      default:
        break;
    }
    return CallbackResult::continue_stream;
  };
  auto stream = host->open_stream(p);

  // A loopback recorder on the same cable, read by this thread.
  auto endpoint = host->find_recording_endpoint("Kept " + kept_name);
  ASSERT_TRUE(endpoint.is_loopback);
  auto recorder = host->make_recorder(endpoint, 16000, 1, 1600);
  recorder->open();

  // A stream that will fail: its report must arrive on another thread.
  std::mutex m;
  std::optional<std::string> failure;
  std::thread::id failure_thread;
  StreamParams f = p;
  f.device = gone_index;
  f.callback = [](const float*, float*, std::size_t, const StreamTime&, StreamFlags) {
    return CallbackResult::continue_stream;
  };
  f.on_failure = [&](const std::string& reason) {
    std::lock_guard g(m);
    failure = reason;
    failure_thread = std::this_thread::get_id();
  };
  auto failing = host->open_stream(f);
  failing->start();
  stream->start();

  ASSERT_TRUE(wait_for([&] { return phase.load() == counting; }));
  // Read until the tone is heard: the player's start, and any hold-up of it
  // on a busy machine, come before. The count only guards against a hang.
  double heard = 0;
  for (int i = 0; i < 200 && heard <= 0.2; ++i) heard = std::max(heard, zorvik::testing::rms(recorder->read(1600)));
  gone.reset();  // the failing stream's source goes away
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard g(m);
    return failure.has_value();
  }));
  // A reader that stops reading: the ring overflows on the main loop's
  // thread, which counts what it could not keep.
  ASSERT_TRUE(wait_for([&] { return recorder->dropped_samples() > 0; }));
  for (int i = 0; i < 3; ++i) heard = std::max(heard, zorvik::testing::rms(recorder->read(1600)));
  const int seen = callbacks.load();
  ASSERT_TRUE(wait_for([&] { return callbacks.load() > seen + 5; }));
  phase.store(finish);
  ASSERT_TRUE(wait_for([&] { return phase.load() == finished; }));
  stream->stop();
  failing->close();
  recorder->close();

  EXPECT_GE(probe_count.load(), 1u) << "the counter must see allocations on the main loop thread";
  EXPECT_EQ(counted.load(), 0u) << "the main loop's thread allocated while audio flowed";
  EXPECT_GT(heard, 0.2) << "the recorder did not hear the cable";
  std::lock_guard g(m);
  EXPECT_EQ(failure->rfind("the audio device went away", 0), 0u) << *failure;
  EXPECT_NE(failure_thread, loop_thread.load());
  EXPECT_NE(failure_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace zorvik::platform
