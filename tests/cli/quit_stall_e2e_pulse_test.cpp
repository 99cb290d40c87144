// `murvane listen understand --no-overlay` as one process on a PulseAudio
// daemon of the test's own, which stops answering (SIGSTOP) while the slot
// listens to the room; then Ctrl+C. The quit ends within its bounds with the
// usual exit code 0, the settings file is as it was and whole, and the
// sanitizers report nothing. The sound server's answer wait and the quit's
// last bound are shortened through their test variables, so that the run
// takes seconds.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_account/fake_account_server.h"
#include "fake_live/fake_live_server.h"
#include "support/engine_process.h"
#include "support/private_pulse.h"
#include "support/relay_account.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;
using namespace std::chrono_literals;

// A sink, and a cable (a sink whose sound a source of its own records).
std::string sink_line(const std::string& name, const std::string& description) {
  return "load-module module-null-sink sink_name=" + name + " rate=48000 sink_properties='device.description=\"" +
         description + "\"'";
}
std::string cable_source_line(const std::string& name, const std::string& description) {
  return "load-module module-remap-source master=" + name + ".monitor source_name=" + name +
         "_out source_properties='device.description=\"" + description + " Out\"'";
}

bool sanitizer_report(const std::string& text) {
  return text.find("AddressSanitizer") != std::string::npos || text.find("LeakSanitizer") != std::string::npos ||
         text.find("runtime error:") != std::string::npos || text.find("ThreadSanitizer") != std::string::npos;
}

TEST(QuitStall, AQuitWhileTheSoundServerHangsEndsWithZeroAndKeepsTheSettings) {
  const std::vector<std::string> script = {
      sink_line("room", "Stall Room"),
      sink_line("phones", "Stall Phones"),
      cable_source_line("phones", "Stall Phones"),
      sink_line("mic", "Stall Mic"),
      cable_source_line("mic", "Stall Mic"),
      sink_line("game", "Stall Game"),
      cable_source_line("game", "Stall Game"),
      "set-default-sink phones",
      "set-default-source mic_out",
  };
  testing::PrivatePulse daemon(script);
  ASSERT_TRUE(daemon.start()) << "the private PulseAudio daemon did not start";

  // The model listens and never answers; the session stays open.
  FakeLiveServer server;
  Script live;
  live.steps = {Step::of(Step::AwaitClose)};
  server.push_script(live);
  fake_account::FakeAccountServer accounts;
  accounts.set_relay_target(server.port());
  accounts.set_dev_emails({"player@example.com"});

  const testing::ReservedPort control_port;
  testing::TempDir tmp;
  const std::string settings =
      "audio:\n"
      "  input_device: \"Stall Mic Out\"\n"
      "  output_device: \"Stall Game\"\n"
      "  headphones: \"Stall Phones\"\n"
      "  monitor_enabled: false\n"
      "  room_volume: 0.0\n"
      "  room_device: \"Stall Room\"\n"
      "listener:\n"
      "  loopback_device: \"Stall Room\"\n"
      "vrchat:\n"
      "  osc_enabled: false\n"
      "overlay:\n"
      "  port: " + std::to_string(control_port.port()) + "\n";
  tmp.write("data/config.local.yaml", settings);
  testing::sign_in_beforehand(tmp, accounts.base_url());

  testing::EngineProcess engine(tmp, {.args = {"listen", "understand", "--no-overlay"},
                                      .api_base = accounts.base_url(),
                                      .env = {{"PULSE_SERVER", daemon.server()},
                                              {"ZORVIK_PULSE_ANSWER_S", "0.5"},
                                              {"ZORVIK_QUIT_BOUND_S", "2"}}});
  const bool connected = testing::eventually([&] { return server.connection_count() > 0; }, 30s);
  ASSERT_TRUE(connected) << engine.output();
  // Well into the session: the room's audio reaches the model.
  const bool streaming = testing::eventually(
      [&] {
        const auto conns = server.connections();
        return !conns.empty() && conns[0].audio.size() >= 5;
      },
      20s);
  ASSERT_TRUE(streaming) << engine.output();

  daemon.pause();
  const auto quit_at = std::chrono::steady_clock::now();
  engine.signal(SIGINT);
  // A guard against a hang only: the bounds are seconds.
  const int code = engine.wait(120s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit_at).count();
  daemon.resume();
  RecordProperty("quit_seconds", std::to_string(took));
  EXPECT_EQ(code, 0) << engine.output();

  EXPECT_FALSE(sanitizer_report(engine.err())) << engine.err();
  // The settings are as they were, and no save was cut short.
  EXPECT_EQ(tmp.read("data/config.local.yaml"), settings);
  for (const auto& entry : std::filesystem::directory_iterator(tmp / "data")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
  EXPECT_NE(engine.out().find("Stall Room"), std::string::npos) << engine.output();
}

// Lines of `text` that contain `what`.
int lines_with(const std::string& text, const std::string& what) {
  int n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find(what) != std::string::npos) ++n;
    start = end + 1;
  }
  return n;
}

// Both slots, each on its own live connection, when the sound server stops
// answering: the quit asks them at once, each connection is closed with a
// close frame, and the console says once that the sound server did not
// answer, not each slot's raw error.
TEST(QuitStall, AQuitOfBothSlotsOnAHungServerClosesEachLiveConnectionAndSaysSoOnce) {
  const std::vector<std::string> script = {
      sink_line("room", "Both Room"),
      sink_line("phones", "Both Phones"),
      cable_source_line("phones", "Both Phones"),
      sink_line("mic", "Both Mic"),
      cable_source_line("mic", "Both Mic"),
      sink_line("game", "Both Game"),
      cable_source_line("game", "Both Game"),
      "set-default-sink phones",
      "set-default-source mic_out",
  };
  testing::PrivatePulse daemon(script);
  ASSERT_TRUE(daemon.start()) << "the private PulseAudio daemon did not start";

  FakeLiveServer server;
  Script live;
  live.steps = {Step::of(Step::AwaitClose)};
  server.set_default_script(live);
  fake_account::FakeAccountServer accounts;
  accounts.set_relay_target(server.port());
  accounts.set_dev_emails({"player@example.com"});

  const testing::ReservedPort control_port;
  testing::TempDir tmp;
  tmp.write("data/config.local.yaml",
            "audio:\n"
            "  input_device: \"Both Mic Out\"\n"
            "  output_device: \"Both Game\"\n"
            "  headphones: \"Both Phones\"\n"
            "  monitor_enabled: false\n"
            "  room_volume: 0.0\n"
            "  room_device: \"Both Room\"\n"
            "listener:\n"
            "  loopback_device: \"Both Room\"\n"
            "translator:\n"
            "  speech_gate: false\n"
            "vrchat:\n"
            "  osc_enabled: false\n"
            "overlay:\n"
            "  port: " + std::to_string(control_port.port()) + "\n");
  testing::sign_in_beforehand(tmp, accounts.base_url());

  testing::EngineProcess engine(tmp, {.args = {"run", "--speak", "translate", "--listen", "understand", "--no-overlay"},
                                      .api_base = accounts.base_url(),
                                      .env = {{"PULSE_SERVER", daemon.server()},
                                              {"ZORVIK_PULSE_ANSWER_S", "0.5"},
                                              {"ZORVIK_QUIT_BOUND_S", "2"}}});
  // Both sessions are well under way: audio reaches the model on each.
  const bool streaming = testing::eventually(
      [&] {
        const auto conns = server.connections();
        return conns.size() >= 2 && conns[0].audio.size() >= 5 && conns[1].audio.size() >= 5;
      },
      30s);
  ASSERT_TRUE(streaming) << engine.output();

  daemon.pause();
  const std::size_t before_quit = engine.out().size();
  const auto quit_at = std::chrono::steady_clock::now();
  engine.signal(SIGINT);
  // A guard against a hang only.
  const int code = engine.wait(120s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit_at).count();
  daemon.resume();
  RecordProperty("quit_seconds", std::to_string(took));
  EXPECT_EQ(code, 0) << engine.output();
  EXPECT_FALSE(sanitizer_report(engine.err())) << engine.err();

  const auto conns = server.connections();
  ASSERT_EQ(conns.size(), 2u);
  for (const auto& c : conns) {
    const std::string slot = c.headers.count("x-murvane-slot") ? c.headers.at("x-murvane-slot") : "";
    EXPECT_TRUE(c.client_closed) << slot;
    EXPECT_EQ(c.client_close_code, 1000) << slot << ": the connection was cut without a close frame";
  }
  // What the quit printed.
  const std::string out = engine.out().substr(before_quit);
  EXPECT_EQ(out.find("AudioHostError"), std::string::npos) << out;
  EXPECT_LE(lines_with(out, "sound server") + lines_with(out, "ses sunucusu"), 1) << out;
}

}  // namespace
}  // namespace zorvik
