// The real program on a sound server that stops answering (its daemon
// stopped, the socket kept), on the machine's own ALSA configuration: where
// the distribution installs ALSA's pulse plugin, its `default` reaches the
// same server, and an open of it waits for the server without a bound. Each
// command ends by itself, names the server, and sends nobody to the cable
// help; Ctrl+C during a run's start ends it with 0.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/engine_process.h"
#include "support/private_pulse.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

namespace t = zorvik::testing;
using namespace std::chrono_literals;

const std::string SERVER_NAMED = "PulseAudio sunucusuna ulasilamadi";

// A cable of the daemon's own, so that the settings name devices that exist
// while the server answers.
std::vector<std::string> cable_script() {
  return {"load-module module-null-sink sink_name=game rate=48000 "
          "sink_properties='device.description=\"Hung Game\"'",
          "load-module module-remap-source master=game.monitor source_name=game_out "
          "source_properties='device.description=\"Hung Game Out\"'"};
}

struct HungCommand {
  const char* name;
  std::vector<std::string> args;
  std::string named;  // a line of the output that names the server
  int code;
};

// Each command on a server hung before it starts ends by itself (the bound
// of the wait below only guards the test against a hang: the program's own
// waits are seconds), with its usual failure code and the server named.
// (The device list and the check have cases of their own beside their
// other tests.)
TEST(HungServer, TheWireTestAndTheSelfTestEndAndNameTheServer) {
  const HungCommand cases[] = {
      {"wiretest", {"wiretest", "--seconds", "3"}, "Kablo olculemedi: PulseAudio sunucusuna ulasilamadi: ", 1},
      {"selftest", {"selftest", "--seconds", "2"}, "Test tonu calinmadi: PulseAudio sunucusuna ulasilamadi: ", -1},
  };
  t::PrivatePulse daemon(cable_script());
  ASSERT_TRUE(daemon.start()) << "the private PulseAudio daemon did not start";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server that hangs from before the command: each command meets it
    // first as a fresh one.
    daemon.pause();
    t::TempDir tmp;
    tmp.write("data/config.local.yaml", "audio:\n  output_device: \"Hung Game\"\n");
    t::EngineProcess program(tmp, {.args = c.args,
                                   .env = {{"PULSE_SERVER", daemon.server()}},
                                   .unset = {t::ALSA_CONFIG_VARIABLE}});
    const int code = program.wait(45s);
    daemon.resume();
    ASSERT_NE(code, -1) << "still running on the hung server\n" << program.output();
    if (c.code >= 0) {
      EXPECT_EQ(code, c.code) << program.output();
    }
    const std::string out = program.out();
    EXPECT_NE(out.find(c.named), std::string::npos) << program.output();
    EXPECT_EQ(out.find("prereq cable"), std::string::npos) << out;
    EXPECT_EQ(out.find("adinda bir"), std::string::npos) << out;
    // The server back, so the next case meets a fresh stall.
    daemon.stop();
    ASSERT_TRUE(daemon.start());
  }
}

// A run on a server hung before it starts names the server while it
// starts; Ctrl+C then ends it with 0, whichever of the start's and the
// engine's handlers takes it.
TEST(HungServer, CtrlCDuringARunsStartOnAHungServerEndsWithZero) {
  t::PrivatePulse daemon(cable_script());
  ASSERT_TRUE(daemon.start()) << "the private PulseAudio daemon did not start";
  daemon.pause();
  t::TempDir tmp;
  tmp.write("data/config.local.yaml", "audio:\n  output_device: \"Hung Game\"\nvrchat:\n  osc_enabled: false\n");
  t::EngineProcess program(tmp, {.args = {"run", "--speak", "off", "--listen", "off", "--no-overlay"},
                                 .env = {{"PULSE_SERVER", daemon.server()}, {"ZORVIK_QUIT_BOUND_S", "2"}},
                                 .unset = {t::ALSA_CONFIG_VARIABLE}});
  const bool named = t::eventually([&] { return program.out().find(SERVER_NAMED) != std::string::npos; }, 45s);
  EXPECT_TRUE(named) << program.output();
  program.signal(SIGINT);
  const int code = program.wait(45s);
  daemon.resume();
  EXPECT_EQ(code, 0) << program.output();
  EXPECT_EQ(program.out().find("prereq cable"), std::string::npos) << program.output();
}

}  // namespace
}  // namespace zorvik
