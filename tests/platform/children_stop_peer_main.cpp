// A process that signals children it watched after one of them was reaped,
// with the reaped child's pid given to an unrelated process. Run as the
// first process of a pid namespace of its own (unshare --pid --fork), where
// nothing else takes pids: /proc/sys/kernel/ns_last_pid then names the next
// pid for certain. The one argument says how the children are signalled:
//   stop       a stop signal to a platform::ChildrenEndOnSignal that
//              watches them, the reaped worker reaped by platform::collect
//   terminate  platform::ChildProcess::terminate, the reaped worker reaped
//              by platform::wait_process (elsewhere than in its ChildProcess)
//
// It prints one line, "<worker pid> <unrelated pid> <live code> <unrelated
// code>": the exit code of a second worker still running when it is
// signalled (143 when the signal ended it) and that of the unrelated
// process, killed here afterwards (137 when it was left alone, 143 when the
// signal meant for the reaped worker reached it). Exit 0 after the line; 2
// when a step failed, with the reason on standard error.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "zorvik/platform/process.h"

namespace p = zorvik::platform;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 2;
}

// Starts `sleep 300` with the pid `pid`, free since its reap; nullopt with
// `error` set when it got another.
std::optional<pid_t> unrelated_with(pid_t pid, std::string& error) {
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << (pid - 1);
    last.close();
    if (!last) {
      error = std::string("cannot set the namespace's last pid: ") + std::strerror(errno);
      return std::nullopt;
    }
  }
  const auto other = p::spawn_process({"sleep", "300"}, {}, &error);
  if (!other) return std::nullopt;
  if (*other != pid) {
    ::kill(*other, SIGKILL);
    p::wait_process(*other);
    error = "the unrelated process got pid " + std::to_string(*other) + ", not " + std::to_string(pid);
    return std::nullopt;
  }
  return other;
}

// The unrelated process's code once killed here: whatever was sent to it
// before is queued by now, and a SIGTERM there ends it with that signal,
// ahead of this SIGKILL.
int code_after(pid_t unrelated) {
  ::kill(unrelated, SIGKILL);
  return p::wait_process(unrelated);
}

int stop_case() {
  p::ChildrenEndOnSignal stop;
  std::string error;
  auto worker = p::spawn_piped({"true"}, {}, &error);
  if (!worker) return fail("no worker: " + error);
  const pid_t worker_pid = worker->pid;
  stop.watch(worker_pid);
  if (const int code = p::collect(*worker).code; code != 0) return fail("the worker ended with " + std::to_string(code));
  const auto unrelated = unrelated_with(worker_pid, error);
  if (!unrelated) return fail(error);
  const auto live = p::spawn_process({"sleep", "300"}, {}, &error);
  if (!live) return fail("no second worker: " + error);
  stop.watch(*live);
  // The handler runs before raise returns.
  ::raise(SIGTERM);
  if (stop.signal() != SIGTERM) return fail("the stop was not seen");
  const int live_code = p::wait_process(*live);
  std::printf("%d %d %d %d\n", worker_pid, *unrelated, live_code, code_after(*unrelated));
  return 0;
}

int terminate_case() {
  std::string error;
  const auto worker_pid = p::spawn_process({"true"}, {}, &error);
  if (!worker_pid) return fail("no worker: " + error);
  p::ChildProcess worker(*worker_pid);
  if (const int code = p::wait_process(*worker_pid); code != 0) {
    return fail("the worker ended with " + std::to_string(code));
  }
  const auto unrelated = unrelated_with(*worker_pid, error);
  if (!unrelated) return fail(error);
  const auto live_pid = p::spawn_process({"sleep", "300"}, {}, &error);
  if (!live_pid) return fail("no second worker: " + error);
  p::ChildProcess live(*live_pid);
  worker.terminate();
  live.terminate();
  if (!live.wait_for(60.0)) return fail("the second worker did not end");
  std::printf("%d %d %d %d\n", *worker_pid, *unrelated, *live.poll(), code_after(*unrelated));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode == "stop") return stop_case();
  if (mode == "terminate") return terminate_case();
  return fail("usage: children_stop_peer stop|terminate");
}
