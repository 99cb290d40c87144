// The strain probe that the sound cases run beside each measurement: it
// records a hold of its thread with the hold's length, and it runs as the
// program's processes do, whatever thread started it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/strain_probe.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

TEST(StrainProbe, AHoldLongerThanTheBufferIsRecordedWithItsLength) {
  struct Case {
    const char* name;
    std::chrono::microseconds buffer;
    std::chrono::milliseconds hold;  // 0: none
    bool beyond;
  };
  const Case cases[] = {
      {"no hold, a buffer no machine's wake-up reaches", std::chrono::hours(1), 0ms, false},
      {"a hold within the buffer", std::chrono::hours(1), 300ms, false},
      {"a hold six times the buffer", 50ms, 300ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrainProbe probe(c.buffer);
    if (c.hold > 0ms) probe.hold(c.hold);
    probe.stop();
    EXPECT_EQ(probe.held_beyond_buffer(), c.beyond) << probe.figures();
    EXPECT_EQ(probe.verdict().empty(), !c.beyond) << probe.verdict();
    // The probe was late by the whole hold, less the one step it may have
    // slept of it and whatever kept it between its last step and the look
    // at the clock that ended it (which that step's wake counts): one of
    // the two wakes was late by half of that at least, however busy the
    // machine.
    if (c.hold > 0ms) {
      EXPECT_GE(probe.longest_hold(), (c.hold - StrainProbe::STEP) / 2) << probe.figures();
    }
    if (c.beyond) {
      EXPECT_NE(probe.verdict().find("held up to "), std::string::npos) << probe.verdict();
      EXPECT_NE(probe.verdict().find("the 50.0 ms buffer"), std::string::npos) << probe.verdict();
    }
    EXPECT_EQ(probe.buffer(), c.buffer);
  }
}

// Field `field` (3 to 41) of the stat of this process's thread named
// `name`, or -100 when there is none: the nineteenth is its nice value, the
// forty-first its scheduling class.
int stat_of_thread(const std::string& name, int field) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got != name) continue;
    std::ifstream stat_file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string value;
    // The state is the third field.
    for (int i = 3; i <= field; ++i) fields >> value;
    return std::stoi(value);
  }
  return -100;
}

// Whether a thread of this user, once less favoured than the process, may
// be made as favoured as the process again: only with CAP_SYS_NICE or a
// nice limit (RLIMIT_NICE) that reaches the process's value.
bool may_raise_a_threads_priority(int process_nice) {
  bool may = false;
  std::thread scratch([&] {
    const auto tid = static_cast<id_t>(::gettid());
    if (::setpriority(PRIO_PROCESS, tid, process_nice + 5) != 0) return;
    may = ::setpriority(PRIO_PROCESS, tid, process_nice) == 0;
  });
  scratch.join();
  return may;
}

// Whatever the starting thread's nice value and class, the probe runs in
// the time-sharing class at the process's nice value. A user without the privilege to raise a thread's
// priority can have the class, not the nice value: the nice row then skips
// itself, saying why.
TEST(StrainProbe, RunsAtTheProcesssOwnPriorityWhateverThreadStartedIt) {
  const int process_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  struct Case {
    const char* name;
    int nice_step;  // above the process's nice value
    int policy;     // of the starting thread
  };
  const Case cases[] = {
      {"a starter in the batch class", 0, SCHED_BATCH},
      {"a starter five nice steps below the process", 5, SCHED_OTHER},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.nice_step > 0 && !may_raise_a_threads_priority(process_nice)) {
      struct rlimit limit {};
      ::getrlimit(RLIMIT_NICE, &limit);
      skipped += std::string(skipped.empty() ? "" : "; ") + c.name +
                 ": this user may not raise a thread's priority (no CAP_SYS_NICE, RLIMIT_NICE " +
                 std::to_string(limit.rlim_cur) + "), so no probe started there can run at the process's nice value " +
                 std::to_string(process_nice);
      continue;
    }
    int probe_nice = -100;
    int probe_class = -100;
    int starter_nice = -100;
    int starter_class = -100;
    // A thread less favoured than the process starts it: the probe's thread
    // would inherit that.
    std::thread starter([&] {
      const auto tid = static_cast<id_t>(::gettid());
      if (c.policy != SCHED_OTHER) {
        sched_param param{};
        ::pthread_setschedparam(::pthread_self(), c.policy, &param);
      }
      if (c.nice_step > 0) ::setpriority(PRIO_PROCESS, tid, process_nice + c.nice_step);
      starter_nice = ::getpriority(PRIO_PROCESS, tid);
      starter_class = ::sched_getscheduler(0);
      StrainProbe probe(50ms);
      // The probe takes its priority before its first step.
      while (probe.steps() == 0) std::this_thread::sleep_for(1ms);
      probe_nice = stat_of_thread("zorvik-strain", 19);
      probe_class = stat_of_thread("zorvik-strain", 41);
    });
    starter.join();
    ASSERT_EQ(starter_nice, process_nice + c.nice_step);
    ASSERT_EQ(starter_class, c.policy);
    EXPECT_EQ(probe_nice, process_nice);
    EXPECT_EQ(probe_class, SCHED_OTHER);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace zorvik::testing
