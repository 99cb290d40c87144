#include "support/private_pulse.h"

#include "support/pulse.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

extern char** environ;

namespace zorvik::testing {

PrivatePulse::PrivatePulse(std::vector<std::string> script) {
  char name[] = "/tmp/zorvik-pulse-XXXXXX";
  if (::mkdtemp(name)) folder_ = name;
  script_file_ = folder_ + "/server.pa";
  std::ofstream out(script_file_);
  out << protocol_line() << "\n";
  for (const auto& line : script) out << line << "\n";
}

PrivatePulse::~PrivatePulse() {
  stop();
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

std::string PrivatePulse::protocol_line() const {
  return "load-module module-native-protocol-unix auth-anonymous=1 socket=" + folder_ + "/native";
}

std::string PrivatePulse::server() const { return "unix:" + folder_ + "/native"; }

bool PrivatePulse::start() {
  if (pid_ > 0) return answers();
  // The daemon's runtime folder and home are the test's own, so it shares
  // nothing (pid file, cookie, socket) with any other server. Nor a session
  // bus: a second daemon on one finds org.PulseAudio1 taken and exits.
  // Without an address libdbus would still find one through the X display
  // (autolaunch), so the daemon gets no display and an address that
  // refuses at once.
  std::string runtime = "XDG_RUNTIME_DIR=" + folder_;
  std::string home = "HOME=" + (home_.empty() ? folder_ : home_);
  std::string bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder_ + "/no-session-bus";
  std::string log = "--log-target=file:" + folder_ + "/server.log";
  std::string file = "--file=" + script_file_;
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool dropped = false;
    for (const char* name : {"XDG_RUNTIME_DIR=", "HOME=", "PULSE_SERVER=", "XDG_CONFIG_HOME=",
                             "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY="}) {
      if (entry.rfind(name, 0) == 0) dropped = true;
    }
    if (!dropped) env_store.push_back(std::move(entry));
  }
  env_store.push_back(runtime);
  env_store.push_back(home);
  env_store.push_back(bus);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{"pulseaudio"};
  if (home_.empty()) {
    words.push_back("-n");
    words.push_back(file);
  }
  words.insert(words.end(), {"--daemonize=no", "--exit-idle-time=-1", log});
  words.insert(words.end(), options_.begin(), options_.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
    pid_ = -1;
    return false;
  }
  // Up is when it answers, down is when it has exited: either comes however
  // slowly a loaded machine starts it. The bound only guards against a
  // daemon that hangs.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (answers()) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "the private PulseAudio daemon neither answers nor exits\n");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Why it died is in its log.
  std::ifstream log_file(folder_ + "/server.log");
  std::fprintf(stderr, "the private PulseAudio daemon exited while starting; its log:\n%s\n",
               std::string(std::istreambuf_iterator<char>(log_file), {}).c_str());
  return false;
}

void PrivatePulse::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void PrivatePulse::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a paused daemon takes its SIGTERM only once it runs
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void PrivatePulse::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PrivatePulse::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string PrivatePulse::pactl(const std::string& arguments, int* status) const {
  return testing::pactl(arguments, status, server());
}

bool PrivatePulse::answers() const {
  int status = -1;
  pactl("info", &status);
  return status == 0;
}

}  // namespace zorvik::testing
