// The cable set-up against a PulseAudio daemon of the test's own (the
// shared test server already has cables, and loads there would reach other
// tests), through the program itself: `murvane prereq ...` processes with
// the daemon's address, a home and a configuration folder of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/private_pulse.h"
#include "murvane_session.h"
#include "support/temp_dir.h"
#include "zorvik/prereq/cable.h"

namespace {

namespace fs = std::filesystem;
using zorvik::testing::PrivatePulse;
using zorvik::testing::TempDir;

const std::string SPEAKERS = "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers";

std::string info_field(const PrivatePulse& pulse, const std::string& field) {
  std::istringstream in(pulse.pactl("info"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ": ", 0) == 0) return line.substr(field.size() + 2);
  }
  return {};
}

using zorvik::prereq::testing::count;
using zorvik::prereq::testing::Outcome;
using zorvik::prereq::testing::Session;
using zorvik::prereq::testing::line_count;
using zorvik::prereq::testing::MISSING_CABLE_BIT;

TEST(CablePulse, CableCreatesBothEndsOnceKeepsTheDefaultsAndIsFoundAfterwards) {
  PrivatePulse pulse({SPEAKERS});
  ASSERT_TRUE(pulse.start());
  Session s(pulse.server());
  const std::string sink = info_field(pulse, "Default Sink");
  const std::string source = info_field(pulse, "Default Source");
  ASSERT_EQ(sink, "speakers");

  Outcome check = s.murvane({"check"});
  EXPECT_TRUE(check.code & MISSING_CABLE_BIT) << check.code << check.err;

  Outcome cable = s.murvane({"cable"});
  ASSERT_EQ(cable.code, 0) << cable.err;
  // It says what it did, where the cable is kept, and what comes next.
  EXPECT_EQ(cable.out,
            "Created the virtual cable: \"CABLE Input\" and its \"CABLE Output\" are in the sound server.\n"
            "It comes back by itself whenever the sound server starts (written to " + s.default_pa().string() +
                ").\n"
                "Next: In the game (VRChat): Settings > Audio > Microphone -> \"CABLE Output\".\n"
                "Murvane sets up the rest itself.\n");
  EXPECT_NE(pulse.pactl("list sinks").find("Description: CABLE Input (VB-Audio Virtual Cable)"), std::string::npos);
  EXPECT_NE(pulse.pactl("list sources").find("Description: CABLE Output (VB-Audio Virtual Cable)"),
            std::string::npos);
  EXPECT_NE(pulse.pactl("list short sources").find("murvane_cable_out"), std::string::npos);
  // The cable is never made the user's speakers or microphone.
  EXPECT_EQ(info_field(pulse, "Default Sink"), sink);
  EXPECT_EQ(info_field(pulse, "Default Source"), source);

  check = s.murvane({"check"});
  EXPECT_FALSE(check.code & MISSING_CABLE_BIT) << check.code << check.err;

  // A new default.pa starts with the system's script, then our block; it
  // lies where the daemon looks (the home folder), not below
  // XDG_CONFIG_HOME.
  const std::string written = zorvik::testing::read_file(s.default_pa());
  EXPECT_EQ(written, ".include /etc/pulse/default.pa\n\n" + zorvik::prereq::default_pa_block());
  EXPECT_FALSE(fs::exists(s.xdg() / "pulse" / "default.pa"));

  const std::size_t modules = line_count(pulse.pactl("list short modules"));
  cable = s.murvane({"cable", "again"});
  EXPECT_EQ(cable.code, 0) << cable.err;
  EXPECT_NE(cable.out.find("The virtual cable is already there; nothing was added.\nIt is already permanent: " +
                           s.default_pa().string()),
            std::string::npos)
      << cable.out;
  EXPECT_NE(cable.out.find("Next: In the game (VRChat)"), std::string::npos) << cable.out;
  EXPECT_EQ(line_count(pulse.pactl("list short modules")), modules);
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
  EXPECT_FALSE(check.code & MISSING_CABLE_BIT) << check.code << check.err;
}

TEST(CablePulse, HalfACableIsCompletedAndAnotherCableIsLeftAlone) {
  {
    // Our sink without its recording side.
    PrivatePulse pulse({SPEAKERS,
                        "load-module module-null-sink sink_name=murvane_cable rate=48000 "
                        "sink_properties='device.description=\"CABLE Input (VB-Audio Virtual Cable)\"'"});
    ASSERT_TRUE(pulse.start());
    Session s(pulse.server());
    const Outcome cable = s.murvane({"cable"});
    EXPECT_EQ(cable.code, 0) << cable.err;
    EXPECT_EQ(cable.out.rfind("Completed the virtual cable: \"CABLE Input\" was there, its \"CABLE Output\" is "
                              "added.\n",
                              0),
              0u)
        << cable.out;
    EXPECT_NE(pulse.pactl("list sources").find("Description: CABLE Output (VB-Audio Virtual Cable)"),
              std::string::npos);
    EXPECT_EQ(count(pulse.pactl("list short sinks"), "murvane_cable"), 1u);
    EXPECT_EQ(info_field(pulse, "Default Source"), "speakers.monitor");
  }
  // A cable of the user's own: nothing is loaded and nothing is written.
  PrivatePulse pulse({SPEAKERS, "load-module module-null-sink sink_name=mine "
                                "sink_properties='device.description=\"CABLE-B Input (VB-Audio Cable B)\"'"});
  ASSERT_TRUE(pulse.start());
  Session s(pulse.server());
  const std::string modules = pulse.pactl("list short modules");
  const Outcome cable = s.murvane({"cable"});
  EXPECT_EQ(cable.code, 0) << cable.err;
  EXPECT_EQ(cable.out,
            "A virtual cable is already there (\"CABLE-B Input (VB-Audio Cable B)\"); nothing was changed.\n"
            "Next: In the game (VRChat): Settings > Audio > Microphone -> \"CABLE Output\".\n"
            "Murvane sets up the rest itself.\n");
  EXPECT_EQ(pulse.pactl("list short modules"), modules);
  EXPECT_FALSE(fs::exists(s.default_pa()));
}

// With no server the set-up fails in one line with its reason, and the
// check counts the cable it could not look for as missing, saying why.
TEST(CablePulse, WithoutAServerTheCableFailsWithItsReasonAndTheCheckCountsItMissing) {
  TempDir gone;
  Session s("unix:" + (gone / "native").string());
  Outcome cable = s.murvane({"cable"});
  EXPECT_EQ(cable.code, 1);
  EXPECT_EQ(count(cable.out, "\n"), 1u) << cable.out;
  EXPECT_EQ(cable.out.rfind("Could not create the virtual cable: no sound server: ", 0), 0u) << cable.out;
  EXPECT_NE(cable.out.find("Connection refused"), std::string::npos) << cable.out;
  Outcome check = s.murvane({"check"});
  EXPECT_TRUE(check.code & MISSING_CABLE_BIT) << check.code << check.err;
  EXPECT_NE(check.out.find("The virtual audio cable: could not be looked for: no PulseAudio server answers ("),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("Connection refused); counted as missing.\n"), std::string::npos) << check.out;
  EXPECT_FALSE(fs::exists(s.default_pa()));
}

// A start with no cable and no dialog to ask with tells the way to create
// it, and not the question nobody could answer; the start goes on (here to
// the settings it cannot read, so that it ends).
TEST(CablePulse, AStartWithoutADialogOffersTheCommandAndNotTheQuestion) {
  PrivatePulse pulse({SPEAKERS});
  ASSERT_TRUE(pulse.start());
  Session s(pulse.server());
  TempDir tmp;
  const auto broken = tmp.write("broken.yaml", "relay: [\n");
  const Outcome start = s.program({"--config", broken.string(), "run", "--no-overlay"});
  EXPECT_EQ(start.code, 1) << start.err;
  EXPECT_NE(start.out.find("Murvane needs a virtual audio cable so the game can hear your translation, and no "
                           "dialog could be shown to ask.\nTo create it, run:  murvane prereq cable\n"),
            std::string::npos)
      << start.out;
  EXPECT_EQ(start.err.find("Create it now?"), std::string::npos) << start.err;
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

// Whether a run has reached the point where two installs meet: it waits
// for the cable lock, holds it, or (without the lock) has its connection
// to the sound server open.
bool at_the_meeting(pid_t pid) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.ends_with("/murvane.cable.lock") || target.rfind("socket:", 0) == 0) return true;
  }
  return false;
}

// Two installs at once, kept together by a paused server: both are on
// their way before either gets an answer. Every round ends with one cable
// (no murvane_cable.2 beside it) and one block in default.pa; one run
// creates the cable and the other finds it there.
TEST(CablePulse, TwoInstallsAtOnceMakeOneCable) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PrivatePulse pulse({SPEAKERS});
    ASSERT_TRUE(pulse.start());
    Session s(pulse.server());
    pulse.pause();
    const Session::Started a = s.start({"prereq", "cable"}, "a");
    const Session::Started b = s.start({"prereq", "cable"}, "b");
    // A guard against a hang only: the runs get there in milliseconds.
    for (int i = 0; i < 400 && !(at_the_meeting(a.pid) && at_the_meeting(b.pid)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pulse.resume();
    const Outcome first = s.finish(a);
    const Outcome second = s.finish(b);
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(count(pulse.pactl("list short sinks"), "murvane_cable"), 1u) << pulse.pactl("list short sinks");
    EXPECT_EQ(count(pulse.pactl("list short sources"), "murvane_cable_out"), 1u)
        << pulse.pactl("list short sources");
    EXPECT_EQ(count(first.out + second.out, "Created the virtual cable"), 1u) << first.out << second.out;
    EXPECT_EQ(count(first.out + second.out, "The virtual cable is already there"), 1u) << first.out << second.out;
    EXPECT_EQ(count(zorvik::testing::read_file(s.default_pa()), std::string(zorvik::prereq::DEFAULT_PA_MARK)), 1u);
  }
}

}  // namespace
