// The cable on PipeWire's PulseAudio server: made permanent by a drop-in of
// that server, it is back after the server restarts. A PipeWire daemon and
// its PulseAudio server of the test's own run headless in private folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "murvane_session.h"
#include "support/temp_dir.h"
#include "zorvik/prereq/cable.h"

namespace {

namespace fs = std::filesystem;
using zorvik::prereq::testing::Outcome;
using zorvik::prereq::testing::Session;
using zorvik::testing::TempDir;
using zorvik::prereq::testing::line_count;
using zorvik::prereq::testing::MISSING_CABLE_BIT;

// `pipewire` and `pipewire-pulse` with their own runtime, configuration and
// home folders, stopped by their pids.
class PipeWire {
 public:
  PipeWire() {
    fs::create_directories(tmp_ / "run");
    // The XDG rules want a runtime folder that only its owner can enter, so the mode is set
    // outright instead of being left to the umask.
    fs::permissions(tmp_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(tmp_ / "home");
    fs::create_directories(config());
  }
  // The pulse server is a client of the daemon and goes first. Members are destroyed after this
  // body, so both processes are reaped while tmp_ still holds their folders.
  ~PipeWire() {
    end(pulse_);
    end(daemon_);
  }
  // A copy would hold the same pids and end them a second time.
  PipeWire(const PipeWire&) = delete;
  PipeWire& operator=(const PipeWire&) = delete;

  // The configuration folder the servers read (XDG_CONFIG_HOME).
  fs::path config() const { return tmp_ / "xdg"; }
  std::string server() const { return "unix:" + (tmp_ / "run" / "pulse" / "native").string(); }

  // pipewire-pulse connects to the daemon's pipewire-0 socket, so that has to appear first. The
  // wait is at most 100 pauses of 50 ms, about 5 s; running out is no failure here, as
  // start_pulse() then gives the verdict.
  bool start() {
    daemon_ = spawn("pipewire");
    for (int i = 0; i < 100 && !fs::exists(tmp_ / "run" / "pipewire-0"); ++i) pause();
    return daemon_ > 0 && start_pulse();
  }
  // A spawned server is not listening yet, so it counts as started only once `pactl info`
  // succeeds. On false pulse_ keeps its pid, and the destructor still ends the process.
  bool start_pulse() {
    pulse_ = spawn("pipewire-pulse");
    for (int i = 0; i < 100; ++i) {
      if (pactl("info >/dev/null").second == 0) return true;
      pause();
    }
    return false;
  }
  void stop_pulse() { end(pulse_); }

  // Gives the standard output and the wait status of pclose, not the exit code: 0 is success, but
  // an exit with 1 comes back as 256. The arguments reach the shell unquoted, which is what lets
  // start_pulse() pass a redirection.
  std::pair<std::string, int> pactl(const std::string& arguments) const {
    const std::string cmd = "pactl -s '" + server() + "' " + arguments + " 2>/dev/null";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {out, -1};
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    return {out, ::pclose(p)};
  }

 private:
  static void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

  pid_t spawn(const char* program) {
    std::vector<std::string> env;
    // The inherited values are dropped, not just followed by new ones, because a lookup usually
    // takes the first match. PULSE_SERVER and the session bus address are not set again, so the
    // servers run without them.
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
          entry.rfind("HOME=", 0) == 0 || entry.rfind("PULSE_SERVER=", 0) == 0 ||
          entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + (tmp_ / "run").string());
    env.push_back("XDG_CONFIG_HOME=" + config().string());
    env.push_back("HOME=" + (tmp_ / "home").string());
    // These pointers reach into the strings of env, so they are taken after its last push_back;
    // growing the vector later would leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = (tmp_ / (std::string(program) + ".log")).string();
    // Appending keeps the log of the first pipewire-pulse when the second one starts. The actions
    // run in order, so stderr then joins a stdout that is already the log.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, program, &fa, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // Clearing the caller's pid makes a second call harmless, as when stop_pulse() is followed by
  // the destructor. The guard matters because kill() with 0 or -1 would signal a whole group or
  // every process it may reach. Waiting ensures the old server is gone before a new one starts.
  static void end(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  TempDir tmp_;
  pid_t daemon_ = -1;
  pid_t pulse_ = -1;
};

TEST(CablePipeWire, TheDropInBringsTheCableBackAfterARestart) {
  PipeWire pw;
  ASSERT_TRUE(pw.start());
  ASSERT_EQ(pw.pactl("load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers")
                .second,
            0);
  Session s(pw.server());
  // The program must write into the folder the servers read, or the drop-in would have no effect
  // on the restart.
  s.set_config_home(pw.config());
  Outcome check = s.murvane({"check"});
  EXPECT_TRUE(check.code & MISSING_CABLE_BIT) << check.code << check.err;

  Outcome cable = s.murvane({"cable"});
  ASSERT_EQ(cable.code, 0) << cable.err;
  const fs::path dropin = pw.config() / "pipewire" / "pipewire-pulse.conf.d" / "murvane-cable.conf";
  EXPECT_EQ(zorvik::testing::read_file(dropin), zorvik::prereq::pipewire_dropin());
  EXPECT_FALSE(fs::exists(s.default_pa()));

  // Modules loaded at run time end with this server, while the daemon keeps running. A cable found
  // after the restart can therefore only come from the drop-in.
  pw.stop_pulse();
  ASSERT_TRUE(pw.start_pulse());
  EXPECT_NE(pw.pactl("list sinks").first.find("Description: CABLE Input (VB-Audio Virtual Cable)"),
            std::string::npos);
  EXPECT_NE(pw.pactl("list sources").first.find("Description: CABLE Output (VB-Audio Virtual Cable)"),
            std::string::npos);
  check = s.murvane({"check"});
  EXPECT_FALSE(check.code & MISSING_CABLE_BIT) << check.code << check.err;

  // Found again, the cable is neither loaded twice nor written again.
  const std::size_t modules = line_count(pw.pactl("list short modules").first);
  cable = s.murvane({"cable"});
  EXPECT_EQ(cable.code, 0) << cable.err;
  EXPECT_EQ(line_count(pw.pactl("list short modules").first), modules);
  EXPECT_EQ(zorvik::testing::read_file(dropin), zorvik::prereq::pipewire_dropin());
}

}  // namespace
