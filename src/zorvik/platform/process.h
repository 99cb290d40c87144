#pragma once
// Starting and reaping child processes without a shell.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvik::platform {

struct SpawnOptions {
  // The child's environment as NAME=value texts; none: this process's own.
  // Callers above the settings layer pass the environment it sees, so that
  // values loaded or saved while the program runs reach the child too.
  std::optional<std::vector<std::string>> environment;
  // Variables set (or replaced) on top of that.
  std::vector<std::pair<std::string, std::string>> env;
  // Standard output and error of the child to /dev/null.
  bool quiet = false;
  // The child's working folder (empty: the parent's).
  std::filesystem::path workdir;
  // The child leads a session (and a process group) of its own, as a
  // desktop's launcher starts a program: a signal to our process group (a
  // terminal's Ctrl+C) or the end of our session does not reach it.
  bool new_session = false;
  // Standard output and error of the child into two pipes the parent reads
  // (see spawn_piped); ignored by spawn_process.
};

// Starts argv[0] (searched in PATH when it has no slash) with `argv`. The
// child inherits no descriptor beyond 0, 1 and 2 (listening sockets of the
// parent included). Returns the pid, or nullopt with `error` set.
std::optional<pid_t> spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options = {},
                                   std::string* error = nullptr);

// The path of `program` in PATH, or empty.
std::filesystem::path find_program(const std::string& program);

// Waits for `pid` to end; returns its exit code (128 + signal when killed).
int wait_process(pid_t pid);

// Non-blocking reap: the exit code when the child has ended, else nullopt.
std::optional<int> try_reap(pid_t pid);

// A started child: polled, waited for with a time-out, terminated, killed.
// Reaps the child once it has ended, so no zombie stays behind.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once the child has ended (reaping it), else nullopt.
  std::optional<int> poll();
  // Waits up to `seconds` for the end; true when it ended.
  bool wait_for(double seconds);
  // Both reach this child only, never a process given its number after it
  // was reaped elsewhere (where the kernel has pidfds).
  void terminate();  // SIGTERM
  void kill();       // SIGKILL

 private:
  void send(int sig);

  pid_t pid_;
  int pidfd_;
  std::optional<int> code_;
};

// Asks the kernel to send this process SIGTERM when its parent ends, by
// whatever means, a SIGKILL included. False when `parent` is no longer the
// parent (it ended before the call and the process was handed on): the
// caller then ends at once. Linux ties the request to the thread that
// started the process, so the parent starts such children from a thread
// that lives as long as they may.
bool end_with_parent(pid_t parent);

// While one lives, SIGINT, SIGTERM and SIGHUP no longer end this process
// at once: each sends SIGTERM to the children watched so far (and to any
// watched later) and is kept, so that the caller waits for its children and
// ends after them, with nothing of theirs left running. A hangup ignored
// before (nohup) stays ignored. One at a time in a process; the handlers
// from before come back on destruction.
class ChildrenEndOnSignal {
 public:
  ChildrenEndOnSignal();
  ~ChildrenEndOnSignal();
  ChildrenEndOnSignal(const ChildrenEndOnSignal&) = delete;
  ChildrenEndOnSignal& operator=(const ChildrenEndOnSignal&) = delete;

  // Adds `pid`, a child not reaped yet (at most four children); one watched
  // after the stop is ended here. The child is held by a pidfd, not by its
  // number: once reaped it is signalled no more, so a stop after its reap
  // never reaches a process that was given the number since.
  void watch(pid_t pid);
  // The signal that asked for the stop, or 0.
  int signal() const;
};

// An owned descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A child whose standard output and error lead into pipes. The parent's read
// ends are close-on-exec, so no later child inherits them and holds them open.
struct PipedChild {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
};

// Like spawn_process (options.quiet is ignored), with both output streams on
// pipes; the child's standard input stays this process's own.
std::optional<PipedChild> spawn_piped(const std::vector<std::string>& argv, const SpawnOptions& options = {},
                                      std::string* error = nullptr);

struct CollectOptions {
  // Seconds from the call until the child must have closed both streams and
  // ended; infinity: no limit.
  double limit_s = std::numeric_limits<double>::infinity();
  // A child that writes more than this in all is killed like one that
  // overruns the limit, so a runaway writer cannot exhaust memory.
  std::size_t max_bytes = std::size_t{1} << 30;
};

struct Collected {
  std::string out;
  std::string err;
  // The exit code (128 + signal when killed).
  int code = -1;
  // True when the limit (or the byte bound) passed and the child was killed.
  bool killed = false;
};

// Reads both pipes to their end together (so neither can fill up and stall
// the child), then reaps the child. When the limit passes first the child is
// killed with SIGKILL and reaped; what it wrote until then is kept.
Collected collect(PipedChild& child, const CollectOptions& options = {});

}  // namespace zorvik::platform
