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

inline int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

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
  bool display = false;  // keep the test's X display (the panel needs it)
  std::vector<std::pair<std::string, std::string>> env = {};  // set last
};

// The engine process, its output going to files in `tmp`.
class EngineProcess {
 public:
  EngineProcess(const TempDir& tmp, EngineOptions options) : out_(tmp / "out.txt"), err_(tmp / "err.txt") {
    const std::string exe = std::string(ZORVIK_BINARY_DIR) + "/bin/" + options.program;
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
    pid_ = ::fork();
    if (pid_ == 0) {
      // A runtime folder of its own (the single-instance lock lives there),
      // the test's audio server by its socket.
      ::setenv("PULSE_SERVER", pulse.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
      ::setenv("ZORVIK_DATA_DIR", data_dir.c_str(), 1);
      if (options.api_base.empty()) {
        ::unsetenv("ZORVIK_RELAY");
        ::unsetenv("ZORVIK_API_BASE");
      } else {
        ::setenv("ZORVIK_RELAY", "1", 1);
        ::setenv("ZORVIK_API_BASE", options.api_base.c_str(), 1);
      }
      ::unsetenv("ZORVIK_ACCOUNT_DIR");
      ::unsetenv("GEMINI_API_KEY");
      ::unsetenv("GOOGLE_API_KEY");
      if (!options.display) {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
      }
      for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~EngineProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  std::string output() const { return "stdout:\n" + out() + "\nstderr:\n" + err(); }
  void signal(int sig) const { ::kill(pid_, sig); }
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
  bool reaped_ = false;
};

}  // namespace zorvik::testing
