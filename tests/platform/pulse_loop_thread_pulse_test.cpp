// The PulseAudio host's main-loop thread, which runs every stream's
// callbacks, in the class it asks of the system: the lowest real-time
// round-robin priority where the system grants one to this process, else
// the ordinary class it started in. The thread that made the host, and the
// processes the callback thread starts, keep the ordinary class.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "line_server.h"
#include "support/private_pulse.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/pulse_host.h"

namespace {

using namespace std::chrono_literals;

using zorvik::platform::CallbackResult;
using zorvik::platform::PulseHost;
using zorvik::platform::StreamDirection;
using zorvik::platform::StreamParams;
using zorvik::testing::PrivatePulse;

// Whether the system lets a thread of this process take the lowest
// round-robin priority (root, CAP_SYS_NICE or a real-time limit): tried on a
// thread of its own, which ends with it.
bool real_time_granted() {
  bool granted = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = ::sched_get_priority_min(SCHED_RR);
    granted = ::sched_setscheduler(0, SCHED_RR, &param) == 0;
  }).join();
  return granted;
}

struct Seen {
  int policy = -1;  // as sched_getscheduler reports it, the reset-on-fork flag included
  int priority = -1;
};

// The class of the thread that runs a stream's first callback.
Seen first_callback_class(PulseHost& host, StreamDirection direction) {
  std::atomic<int> policy{-1};
  std::atomic<int> priority{-1};
  std::atomic<bool> seen{false};
  StreamParams p;
  p.direction = direction;
  p.channels = 1;
  p.sample_rate = 48000.0;
  p.callback = [&](const float*, float* out, std::size_t frames, const auto&, auto) {
    if (out) std::fill_n(out, frames, 0.0f);
    if (!seen.load()) {
      sched_param param{};
      priority.store(::sched_getparam(0, &param) == 0 ? param.sched_priority : -1);
      policy.store(::sched_getscheduler(0));
      seen.store(true);
    }
    return CallbackResult::continue_stream;
  };
  auto stream = host.open_stream(std::move(p));
  stream->start();
  // A hang guard only: the first block comes within a few tens of
  // milliseconds.
  for (int i = 0; i < 2000 && !seen.load(); ++i) std::this_thread::sleep_for(5ms);
  stream->stop();
  stream->close();
  return {policy.load(), priority.load()};
}

TEST(PulseLoopThread, StreamCallbacksRunRealTimeWhereTheSystemGrantsIt) {
  PrivatePulse daemon(zorvik::testing::LINE_SERVER_SCRIPT);
  ASSERT_TRUE(daemon.start()) << "the private PulseAudio daemon did not start";
  const bool granted = real_time_granted();
  auto host = PulseHost::create(daemon.server());
  ASSERT_TRUE(host);
  for (const StreamDirection direction : {StreamDirection::output, StreamDirection::input}) {
    SCOPED_TRACE(direction == StreamDirection::output ? "output" : "input");
    const Seen seen = first_callback_class(*host, direction);
    ASSERT_NE(seen.policy, -1) << "no callback came";
    if (granted) {
      EXPECT_EQ(seen.policy, SCHED_RR | SCHED_RESET_ON_FORK);
      EXPECT_EQ(seen.priority, ::sched_get_priority_min(SCHED_RR));
    } else {
      // Nothing to grant: the thread runs on as it started, and the
      // stream with it.
      EXPECT_EQ(seen.policy & ~SCHED_RESET_ON_FORK, ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
    }
  }
  // The thread that made the host keeps its own class.
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
