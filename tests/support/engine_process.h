#pragma once
// The real `murvane` program as a child process for the end-to-end tests:
// its own runtime and data folders, the test's audio server, the relay
// switched on and aimed at a fake account service, its output in files.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zorvik::testing {

// A loopback TCP port kept for the program a test starts. The socket stays
// bound for the reservation's life, with SO_REUSEADDR and never listening:
// no other socket's bind to port 0 nor outgoing connection gets the port
// meanwhile, while the program, which binds its listeners with SO_REUSEADDR
// too, can still listen on it. (A port found free and closed again could be
// taken by anyone before the program binds it.)
class ReservedPort {
 public:
  ReservedPort() {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (_fd >= 0 && ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      _port = ntohs(a.sin_port);
    }
    EXPECT_NE(_port, 0) << "no loopback port to reserve";
  }
  ~ReservedPort() {
    if (_fd >= 0) ::close(_fd);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return _port; }

 private:
  int _fd = -1;
  int _port = 0;
};

// Polls `pred` every 50 ms; `limit` only guards a hang.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

struct EngineOptions {
  std::vector<std::string> args = {};
  std::string api_base = {};  // the fake account service; empty: no relay
  std::string program = "murvane";  // in the build's bin/
  std::string exe = {};  // a program elsewhere, by its full path, in place of `program`
  bool display = false;  // keep the test's X display (the panel needs it)
  std::vector<std::pair<std::string, std::string>> env = {};  // set last
  // Variables taken out of the program's environment after `env`; the
  // hung-server tests run on the machine's own ALSA configuration so.
  std::vector<std::string> unset = {};
  // Standard output into a pipe whose read end output_pipe() gives, as in
  // `murvane run | tee log`, in place of the file.
  bool output_pipe = false;
  // A process group of its own, led by the program, as a terminal's shell
  // starts a foreground job: signal_group() then reaches the program and
  // whatever it started in its group, as the terminal's Ctrl+C does.
  bool own_group = false;
};

// The variable that points ALSA at the test environment's own configuration.
inline const std::string ALSA_CONFIG_VARIABLE = "ALSA_CONFIG_PATH";

// `env` (NAME=value entries) with `name` set to `value`, or taken out when
// `value` is null.
inline void set_in_environment(std::vector<std::string>& env, const std::string& name, const char* value) {
  const std::string prefix = name + "=";
  std::erase_if(env, [&prefix](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
  if (value) env.push_back(prefix + value);
}

// The engine process, its output going to files in `tmp`.
class EngineProcess {
 public:
  EngineProcess(const TempDir& tmp, EngineOptions options) : out_(tmp / "out.txt"), err_(tmp / "err.txt") {
    const std::string exe =
        options.exe.empty() ? std::string(ZORVIK_BINARY_DIR) + "/bin/" + options.program : options.exe;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string pulse = std::string("unix:") + (runtime ? runtime : "") + "/pulse/native";
    // Built before the fork: the child only calls what is safe there.
    std::vector<std::string> all{exe};
    all.insert(all.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string runtime_dir = tmp.path().string();
    const std::string data_dir = (tmp / "data").string();
    // The program's environment, built here too: in the child of a process
    // with threads (the fake servers', the test's own) only what is safe
    // in a signal handler may run before the exec, and setenv allocates,
    // under a lock another thread may have held at the fork.
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
    // A runtime folder of its own (the single-instance lock lives there),
    // the test's audio server by its socket.
    set_in_environment(env, "PULSE_SERVER", pulse.c_str());
    set_in_environment(env, "XDG_RUNTIME_DIR", runtime_dir.c_str());
    set_in_environment(env, "ZORVIK_DATA_DIR", data_dir.c_str());
    set_in_environment(env, "ZORVIK_RELAY", options.api_base.empty() ? nullptr : "1");
    set_in_environment(env, "ZORVIK_API_BASE", options.api_base.empty() ? nullptr : options.api_base.c_str());
    for (const char* name : {"ZORVIK_ACCOUNT_DIR", "GEMINI_API_KEY", "GOOGLE_API_KEY"}) {
      set_in_environment(env, name, nullptr);
    }
    if (!options.display) {
      set_in_environment(env, "DISPLAY", nullptr);
      set_in_environment(env, "WAYLAND_DISPLAY", nullptr);
    }
    for (const auto& [name, value] : options.env) set_in_environment(env, name, value.c_str());
    for (const auto& name : options.unset) set_in_environment(env, name, nullptr);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int pipe_ends[2] = {-1, -1};
    if (options.output_pipe && ::pipe2(pipe_ends, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe for the output";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (options.own_group) ::setpgid(0, 0);
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(pipe_ends[1] >= 0 ? pipe_ends[1] : o, 1);
      ::dup2(e, 2);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    // Both sides set the group, so that it exists whichever runs first.
    if (options.own_group && pid_ > 0) ::setpgid(pid_, pid_);
    if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
    output_pipe_ = pipe_ends[0];
  }
  ~EngineProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_pipe_ >= 0) ::close(output_pipe_);
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The read end of the output's pipe (EngineOptions::output_pipe), or -1.
  int output_pipe() const { return output_pipe_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  std::string output() const { return "stdout:\n" + out() + "\nstderr:\n" + err(); }
  void signal(int sig) const { ::kill(pid_, sig); }
  // `sig` to the program's process group (EngineOptions::own_group).
  void signal_group(int sig) const { ::killpg(pid_, sig); }
  // The exit code (128 + signal for a killed one), or -1 when it is still
  // running after `limit`.
  int wait(std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  bool running() const { return !reaped_ && ::kill(pid_, 0) == 0; }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  int output_pipe_ = -1;
  bool reaped_ = false;
};

}  // namespace zorvik::testing
