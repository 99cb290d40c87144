#pragma once
// Starting and reaping child processes without a shell.
#include <sys/types.h>

#include <filesystem>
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
  void terminate();  // SIGTERM
  void kill();       // SIGKILL

 private:
  pid_t pid_;
  int pidfd_;
  std::optional<int> code_;
};

}  // namespace zorvik::platform
