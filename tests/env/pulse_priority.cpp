// The serial sound tests play and record real sound through the test server
// while the machine may be busy with other work. A sanitizer build's audio
// threads, slowed several times over, then lose their turn to that work for
// longer than the server's buffers last, and the server plays or records a
// gap that no fault of ours made. So each of these test processes puts
// itself, before main and so before any audio thread or child process it
// starts (both inherit the class), in the lowest round-robin real-time
// class: ahead of all ordinary work, behind the server's own audio threads,
// which take a higher one. Where the system refuses that the tests run as
// they are; the checks of continuity then tell a lost turn from a fault by
// the streams' own reports.
#include <sched.h>

namespace {

bool take_realtime_class() {
  sched_param param{};
  param.sched_priority = ::sched_get_priority_min(SCHED_RR);
  return ::sched_setscheduler(0, SCHED_RR, &param) == 0;
}

[[maybe_unused]] const bool REALTIME_CLASS_TAKEN = take_realtime_class();

}  // namespace
