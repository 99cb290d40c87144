// The run's usage over several connections, with the real program: each
// slot through the relay (the fake account service leading to the fake live
// server), every connection reporting its usage and then closing at once,
// the program reconnecting after each; Ctrl+C during the back-off. The usage
// log books every connection's report, and the summary says what was billed.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_account/fake_account_server.h"
#include "fake_live/fake_live_server.h"
#include "support/engine_process.h"
#include "support/pulse.h"
#include "support/relay_account.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

using fake_live::Connection;
using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;
using namespace std::chrono_literals;

constexpr int REPORTING_CONNECTIONS = 3;

// Every reporting connection: a little audio, one turn's usage (120 input
// tokens; 375 output audio tokens, 15 s billed), then a close right away.
// Later connections stay open and report nothing.
void script_reporting_connections(FakeLiveServer& server) {
  for (int i = 0; i < REPORTING_CONNECTIONS; ++i) {
    Script s;
    s.steps = {Step::await_audio(2), Step::send(FakeLiveServer::usage(120, 375, 495, 120, 375)),
               Step::send(FakeLiveServer::turn_complete()), Step::close(1000)};
    server.push_script(s);
  }
}

void books_every_connection(const std::string& slot, const std::vector<std::string>& args,
                            const std::function<std::string(const std::string& pid)>& devices_yaml) {
  ASSERT_TRUE(testing::pulse_available()) << "the private PulseAudio server is not running (use scripts/test)";
  const std::string pid = std::to_string(::getpid());
  FakeLiveServer server;
  script_reporting_connections(server);
  fake_account::FakeAccountServer accounts;
  accounts.set_relay_target(server.port());
  accounts.set_dev_emails({"player@example.com"});

  // The control server's port, kept until the engine has gone.
  const testing::ReservedPort control_port;
  testing::TempDir tmp;
  tmp.write("data/config.local.yaml", devices_yaml(pid) +
                                          "vrchat:\n"
                                          "  osc_enabled: false\n"
                                          "overlay:\n"
                                          "  port: " + std::to_string(control_port.port()) + "\n");
  testing::sign_in_beforehand(tmp, accounts.base_url());

  testing::EngineProcess engine(tmp, {.args = args, .api_base = accounts.base_url()});
  // The last reporting connection has closed: the program waits to
  // reconnect.
  const bool closed = server.wait_until(
      [](const std::vector<Connection>& cs) {
        return static_cast<int>(cs.size()) >= REPORTING_CONNECTIONS && cs[REPORTING_CONNECTIONS - 1].ended;
      },
      60s);
  ASSERT_TRUE(closed) << engine.output();
  ASSERT_TRUE(engine.running()) << engine.output();
  engine.signal(SIGINT);
  const int code = engine.wait(15s);
  EXPECT_EQ(code, 0) << engine.output();

  const std::string usage = tmp.read("data/usage.jsonl");
  ASSERT_EQ(std::count(usage.begin(), usage.end(), '\n'), 1) << usage << engine.output();
  const nlohmann::json row = nlohmann::json::parse(usage.substr(0, usage.find('\n')));
  EXPECT_EQ(row["slot"], slot);
  EXPECT_EQ(row["in_tokens"], 120 * REPORTING_CONNECTIONS) << usage;
  EXPECT_EQ(row["out_audio_tokens"], 375 * REPORTING_CONNECTIONS) << usage;
  EXPECT_EQ(row["billed_s"], 15.0 * REPORTING_CONNECTIONS) << usage;
  const std::string out = engine.out();
  EXPECT_NE(out.find("bu oturum: 0.8 dk faturalandi"), std::string::npos) << out;
}

TEST(UsageEngine, TheListenSlotBooksEveryConnectionWhenStoppedBetweenThem) {
  const std::string pid = std::to_string(::getpid());
  const std::string room_desc = "Usage E2E Room " + pid;
  testing::TempSink room("usage_e2e_room" + pid, room_desc);
  testing::TempCable phones("usage_e2e_phones" + pid, "Usage E2E Phones " + pid);
  testing::TempCable mic("usage_e2e_mic" + pid, "Usage E2E Mic " + pid);
  testing::TempCable game("usage_e2e_game" + pid, "Usage E2E Game " + pid);
  ASSERT_TRUE(room.ok() && phones.ok() && mic.ok() && game.ok());
  books_every_connection("listen", {"listen", "understand", "--no-overlay"}, [&](const std::string& p) {
    return "audio:\n"
           "  input_device: \"Usage E2E Mic " + p + " Out\"\n"
           "  output_device: \"Usage E2E Game " + p + "\"\n"
           "  headphones: \"Usage E2E Phones " + p + "\"\n"
           "  monitor_enabled: false\n"
           "  room_volume: 0.0\n"
           "  room_device: \"" + room_desc + "\"\n"
           "listener:\n"
           "  loopback_device: \"" + room_desc + "\"\n";
  });
}

TEST(UsageEngine, TheSpeakSlotBooksEveryConnectionWhenStoppedBetweenThem) {
  const std::string pid = std::to_string(::getpid());
  testing::TempCable mic("usage_e2e_mic" + pid, "Usage E2E Mic " + pid);
  testing::TempCable game("usage_e2e_game" + pid, "Usage E2E Game " + pid);
  ASSERT_TRUE(mic.ok() && game.ok());
  books_every_connection("speak", {"run", "--speak", "translate", "--no-overlay"}, [](const std::string& p) {
    return "audio:\n"
           "  input_device: \"Usage E2E Mic " + p + " Out\"\n"
           "  output_device: \"Usage E2E Game " + p + "\"\n"
           "  monitor_enabled: false\n"
           "  room_volume: 0.0\n"
           "translator:\n"
           "  speech_gate: false\n";
  });
}

}  // namespace
}  // namespace zorvik
