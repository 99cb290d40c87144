// The cable set-up against a PulseAudio daemon of the test's own (the
// shared test server already has cables, and loads there would reach other
// tests), through the program itself: `murvane prereq ...` processes with
// the daemon's address, a home and a configuration folder of their own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/private_pulse.h"
#include "support/temp_dir.h"
#include "zorvik/prereq/cable.h"

namespace {

namespace fs = std::filesystem;
using zorvik::testing::PrivatePulse;
using zorvik::testing::TempDir;

const std::string SPEAKERS = "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers";

struct Outcome {
  int code = -1;
  std::string err;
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
  fs::path xdg() const { return tmp_ / "xdg"; }
  fs::path default_pa() const { return home() / ".config" / "pulse" / "default.pa"; }
  void set_server(std::string server) { server_ = std::move(server); }

  Outcome murvane(const std::vector<std::string>& args) const {
    const std::string exe = std::string(ZORVIK_BINARY_DIR) + "/bin/murvane";
    const fs::path err = tmp_ / "err.txt";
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
    std::vector<std::string> words{exe, "prereq"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = zorvik::testing::read_file(err) + zorvik::testing::read_file(tmp_ / "data" / "logs" / "prereq.log");
    return r;
  }

 private:
  TempDir tmp_;
  std::string server_;
};

std::string info_field(const PrivatePulse& pulse, const std::string& field) {
  std::istringstream in(pulse.pactl("info"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ": ", 0) == 0) return line.substr(field.size() + 2);
  }
  return {};
}

std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr int MISSING_CABLE = 2;

TEST(CablePulse, CableCreatesBothEndsOnceKeepsTheDefaultsAndIsFoundAfterwards) {
  PrivatePulse pulse({SPEAKERS});
  ASSERT_TRUE(pulse.start());
  Session s(pulse.server());
  const std::string sink = info_field(pulse, "Default Sink");
  const std::string source = info_field(pulse, "Default Source");
  ASSERT_EQ(sink, "speakers");

  Outcome check = s.murvane({"check"});
  EXPECT_TRUE(check.code & MISSING_CABLE) << check.code << check.err;

  Outcome cable = s.murvane({"cable"});
  ASSERT_EQ(cable.code, 0) << cable.err;
  EXPECT_NE(pulse.pactl("list sinks").find("Description: CABLE Input (VB-Audio Virtual Cable)"), std::string::npos);
  EXPECT_NE(pulse.pactl("list sources").find("Description: CABLE Output (VB-Audio Virtual Cable)"),
            std::string::npos);
  EXPECT_NE(pulse.pactl("list short sources").find("murvane_cable_out"), std::string::npos);
  // The cable is never made the user's speakers or microphone.
  EXPECT_EQ(info_field(pulse, "Default Sink"), sink);
  EXPECT_EQ(info_field(pulse, "Default Source"), source);

  check = s.murvane({"check"});
  EXPECT_FALSE(check.code & MISSING_CABLE) << check.code << check.err;

  // A new default.pa starts with the system's script, then our block; it
  // lies where the daemon looks (the home folder), not below
  // XDG_CONFIG_HOME.
  const std::string written = zorvik::testing::read_file(s.default_pa());
  EXPECT_EQ(written, ".include /etc/pulse/default.pa\n\n" + zorvik::prereq::default_pa_block());
  EXPECT_FALSE(fs::exists(s.xdg() / "pulse" / "default.pa"));

  const std::size_t modules = lines(pulse.pactl("list short modules"));
  cable = s.murvane({"cable", "again"});
  EXPECT_EQ(cable.code, 0) << cable.err;
  EXPECT_EQ(lines(pulse.pactl("list short modules")), modules);
  EXPECT_EQ(zorvik::testing::read_file(s.default_pa()), written);
  EXPECT_EQ(count(written, std::string(zorvik::prereq::DEFAULT_PA_MARK)), 1u);
}

TEST(CablePulse, TheCableComesBackWhenTheDaemonStartsFromTheUsersScript) {
  PrivatePulse pulse({SPEAKERS});
  Session s(pulse.server());
  // The user's own start-up script, kept line by line.
  const std::string mine = "# my sound set-up\n" + pulse.protocol_line() + "\n" + SPEAKERS;
  fs::create_directories(s.default_pa().parent_path());
  {
    std::ofstream(s.default_pa()) << mine;
  }
  ASSERT_TRUE(pulse.start());
  Outcome cable = s.murvane({"cable"});
  ASSERT_EQ(cable.code, 0) << cable.err;
  EXPECT_EQ(zorvik::testing::read_file(s.default_pa()), mine + "\n\n" + zorvik::prereq::default_pa_block());

  pulse.stop();
  pulse.use_user_script(s.home().string());
  ASSERT_TRUE(pulse.start());
  EXPECT_NE(pulse.pactl("list short sinks").find("murvane_cable"), std::string::npos);
  EXPECT_NE(pulse.pactl("list short sinks").find("speakers"), std::string::npos);
  EXPECT_NE(pulse.pactl("list sources").find("Description: CABLE Output (VB-Audio Virtual Cable)"),
            std::string::npos);
  Outcome check = s.murvane({"check"});
  EXPECT_FALSE(check.code & MISSING_CABLE) << check.code << check.err;
}

TEST(CablePulse, WithoutAServerTheCableFailsAndTheCheckDoesNotAsk) {
  TempDir gone;
  Session s("unix:" + (gone / "native").string());
  Outcome cable = s.murvane({"cable"});
  EXPECT_EQ(cable.code, 1);
  EXPECT_NE(cable.err.find("could not create the cable"), std::string::npos) << cable.err;
  Outcome check = s.murvane({"check"});
  EXPECT_FALSE(check.code & MISSING_CABLE) << check.code << check.err;
  EXPECT_FALSE(fs::exists(s.default_pa()));
}

TEST(CablePulse, AServerThatRefusesModulesLeavesNothingLoaded) {
  PrivatePulse pulse({SPEAKERS});
  pulse.set_daemon_options({"--disallow-module-loading"});
  ASSERT_TRUE(pulse.start());
  Session s(pulse.server());
  const std::string modules = pulse.pactl("list short modules");
  Outcome cable = s.murvane({"cable"});
  EXPECT_EQ(cable.code, 1);
  EXPECT_NE(cable.err.find("could not create the cable"), std::string::npos) << cable.err;
  EXPECT_EQ(pulse.pactl("list short modules"), modules);
  EXPECT_EQ(pulse.pactl("list short sinks").find("murvane_cable"), std::string::npos);
  EXPECT_FALSE(fs::exists(s.default_pa()));
}

}  // namespace
