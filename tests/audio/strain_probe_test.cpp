// The strain probe that the sound cases run beside each measurement: it
// records a hold of its thread with the hold's length, and it runs as the
// program's processes do, whatever thread started it.
#include <gtest/gtest.h>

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

// The nice value of this process's thread named `name` (field 19 of its
// stat), or -100 when there is none.
int nice_of_thread(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got != name) continue;
    std::ifstream stat_file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Fields 3 to 19: the state is the third, the nice value the nineteenth.
    for (int i = 3; i <= 19; ++i) fields >> field;
    return std::stoi(field);
  }
  return -100;
}

TEST(StrainProbe, RunsAtTheProcesssOwnPriorityWhateverThreadStartedIt) {
  const int process_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  int probe_nice = -100;
  int starter_nice = -100;
  // A thread less favoured than the process starts it: the probe's thread
  // would inherit that.
  std::thread starter([&] {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), process_nice + 5);
    starter_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    StrainProbe probe(50ms);
    // The probe takes its priority before its first step.
    while (probe.steps() == 0) std::this_thread::sleep_for(1ms);
    probe_nice = nice_of_thread("zorvik-strain");
  });
  starter.join();
  ASSERT_EQ(starter_nice, process_nice + 5);
  EXPECT_EQ(probe_nice, process_nice);
}

}  // namespace
}  // namespace zorvik::testing
