#pragma once
// `murvane prereq ...` run as a process with a home, a separate
// configuration folder, a data folder and a sound server of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace zorvik::prereq::testing {

namespace fs = std::filesystem;
using zorvik::testing::TempDir;

struct Outcome {
  int code = -1;
  std::string out;     // standard output
  std::string stderr_text;
  std::string err;     // both, then prereq.log
};

// A home, a separate configuration folder and a data folder for the
// program, and the address of the server it talks to.
class Session {
 public:
  explicit Session(std::string server) : server_(std::move(server)) {
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "xdg");
  }
  fs::path home() const { return tmp_ / "home"; }
  fs::path xdg() const { return config_home_.empty() ? tmp_ / "xdg" : config_home_; }
  // The configuration folder to hand the program (XDG_CONFIG_HOME) in place
  // of its own.
  void set_config_home(fs::path folder) { config_home_ = std::move(folder); }
  fs::path default_pa() const { return home() / ".config" / "pulse" / "default.pa"; }
  void set_server(std::string server) { server_ = std::move(server); }

  // `murvane prereq ARGS...`.
  Outcome murvane(const std::vector<std::string>& args) const {
    std::vector<std::string> words{"prereq"};
    words.insert(words.end(), args.begin(), args.end());
    return program(words);
  }

  // `murvane ARGS...`; with `interrupt_at`, a program that runs until it is
  // stopped (the engine) gets SIGINT once its output holds that text (or
  // after 30 s, a guard against a hang).
  Outcome program(const std::vector<std::string>& args, const std::string& interrupt_at = {}) const {
    return finish(start(args), interrupt_at);
  }

  // A run that has started and not been waited for: its process and where
  // its output goes.
  struct Started {
    pid_t pid = -1;
    fs::path out, err;
  };
  // Starts `murvane ARGS...` without waiting; `tag` keeps its output apart
  // from that of other runs at the same time.
  Started start(const std::vector<std::string>& args, const std::string& tag = "") const {
    const std::string exe = std::string(ZORVIK_BINARY_DIR) + "/bin/murvane";
    const fs::path out = tmp_ / ("out" + tag + ".txt");
    const fs::path err = tmp_ / ("err" + tag + ".txt");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      for (const char* drop : {"PULSE_SERVER=", "HOME=", "XDG_CONFIG_HOME=", "ZORVIK_DATA_DIR=", "DISPLAY=",
                               "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR="}) {
        if (entry.rfind(drop, 0) == 0) goto skip;
      }
      env.push_back(entry);
    skip:;
    }
    env.push_back("PULSE_SERVER=" + server_);
    env.push_back("HOME=" + home().string());
    env.push_back("XDG_CONFIG_HOME=" + xdg().string());
    env.push_back("ZORVIK_DATA_DIR=" + (tmp_ / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + tmp_.path().string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words{exe};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The output of an earlier run under the same names goes first: a wait
    // for a line (`interrupt_at`) would otherwise find it there before the
    // child has opened the files anew, and stop the child before it started.
    std::error_code gone;
    fs::remove(out, gone);
    fs::remove(err, gone);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    return {pid, out, err};
  }

  // Waits for a started run and gives what it did (see `program` for
  // `interrupt_at`).
  Outcome finish(const Started& run, const std::string& interrupt_at = {}) const {
    int status = 0;
    bool reaped = false;
    if (!interrupt_at.empty()) {
      for (int waited = 0; waited < 600 && !reaped; ++waited) {
        reaped = ::waitpid(run.pid, &status, WNOHANG) == run.pid;
        if (zorvik::testing::read_file(run.out).find(interrupt_at) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!reaped) ::kill(run.pid, SIGINT);
    }
    if (!reaped) ::waitpid(run.pid, &status, 0);
    Outcome r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = zorvik::testing::read_file(run.out);
    r.stderr_text = zorvik::testing::read_file(run.err);
    r.err = r.out + r.stderr_text + zorvik::testing::read_file(tmp_ / "data" / "logs" / "prereq.log");
    return r;
  }

 private:
  TempDir tmp_;
  std::string server_;
  fs::path config_home_;
};

inline std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

inline constexpr int MISSING_CABLE_BIT = 2;

// The lines of a tool's output (`pactl list short ...`).
inline std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace zorvik::prereq::testing
