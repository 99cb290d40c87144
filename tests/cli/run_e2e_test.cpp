// `murvane run --speak translate --no-overlay` as a process: the settings
// as shipped with a local override, the relay switched on by the
// environment and aimed at the fake account service, whose relay front
// leads to the fake live server; a private cable as the microphone and
// another as the game's microphone on the private PulseAudio server. The
// account was signed in beforehand into the engine's data folder: the
// engine restores it, refreshes it with a signature the fake verifies and
// opens the relay session with the token it was issued. A token revoked
// mid-run is replaced. Ctrl+C ends the run cleanly, the run's usage is on
// file and the account file holds the rotated refresh token.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_account/fake_account_server.h"
#include "fake_live/fake_live_server.h"
#include "support/engine_process.h"
#include "support/pulse.h"
#include "support/relay_account.h"
#include "support/temp_dir.h"
#include "zorvik/account/service.h"

namespace zorvik {
namespace {

using fake_live::Connection;
using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;
using namespace std::chrono_literals;
using testing::engine_store;
using testing::eventually;
using testing::sign_in_beforehand;

bool any_sound(const std::vector<std::string>& chunks) {
  for (const auto& c : chunks) {
    for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
      const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(c[i]) |
                                                    (static_cast<unsigned char>(c[i + 1]) << 8));
      if (sample > 1000 || sample < -1000) return true;
    }
  }
  return false;
}

TEST(RunEngine, TranslatesThroughTheRelayAndStopsCleanlyOnCtrlC) {
  ASSERT_TRUE(testing::pulse_available()) << "the private PulseAudio server is not running (use scripts/test)";
  testing::TempCable mic("run_e2e_mic", "Run Test Mic");
  testing::TempCable game("run_e2e_game", "Run Test Game Mic");
  ASSERT_TRUE(mic.ok() && game.ok());
  testing::PulsePlayer voice("run_e2e_mic", testing::sine(440.0, 20.0, 16000, 0.5), 16000);

  FakeLiveServer server;
  Script script;
  script.steps = {
      Step::await_audio(5),
      Step::send(FakeLiveServer::input_transcription("merhaba dunya")),
      Step::send(FakeLiveServer::output_transcription("hello world")),
      Step::send(FakeLiveServer::audio(std::string(9600, '\x10'))),
      Step::send(FakeLiveServer::turn_complete()),
      Step::send(FakeLiveServer::usage(120, 40, 160, 120, 40)),
      Step::of(Step::AwaitClose),
  };
  server.push_script(script);
  Script second;
  second.steps = {
      Step::await_audio(5),
      Step::send(FakeLiveServer::output_transcription("second turn")),
      Step::send(FakeLiveServer::turn_complete()),
  };
  server.push_script(second);

  fake_account::FakeAccountServer accounts;
  accounts.set_relay_target(server.port());
  accounts.set_dev_emails({"player@example.com"});

  // The control server's port, kept until the engine has gone.
  const testing::ReservedPort control_port;
  testing::TempDir tmp;
  tmp.write("data/config.local.yaml",
            "audio:\n"
            "  input_device: \"Run Test Mic Out\"\n"
            "  output_device: \"Run Test Game Mic\"\n"
            "  monitor_enabled: false\n"
            // The room line the audio set-up picks is the shared cable's
            // recording side: muted, so the room route stays off.
            "  room_volume: 0.0\n"
            "translator:\n"
            "  speech_gate: false\n"
            "vrchat:\n"
            "  osc_enabled: false\n"
            "overlay:\n"
            "  port: " + std::to_string(control_port.port()) + "\n");
  sign_in_beforehand(tmp, accounts.base_url());
  ASSERT_TRUE(engine_store(tmp)->load().has_session());
  const std::size_t refreshes_before = accounts.requests_to("/v1/auth/refresh").size();
  EXPECT_EQ(refreshes_before, 0u);

  testing::EngineProcess engine(tmp, {.args = {"run", "--speak", "translate", "--no-overlay"}, .api_base = accounts.base_url()});
  const bool translated = eventually([&] { return engine.out().find("hello world") != std::string::npos; }, 15s);
  ASSERT_TRUE(translated) << "stdout:\n" << engine.out() << "\nstderr:\n" << engine.err();
  ASSERT_TRUE(engine.running());

  // The stored session was refreshed with a signature the fake verified,
  // and the relay session carries the token that refresh issued.
  const auto checks = accounts.refresh_checks();
  ASSERT_FALSE(checks.empty());
  for (const auto& c : checks) EXPECT_TRUE(c.ok) << c.why;
  std::vector<std::string> relayed = accounts.relayed_tokens();
  ASSERT_EQ(relayed.size(), 1u);
  const std::string first_token = relayed[0];
  std::vector<Connection> conns = server.connections();
  ASSERT_EQ(conns.size(), 1u);
  const Connection& c = conns[0];
  EXPECT_EQ(c.headers.count("x-murvane-slot") ? c.headers.at("x-murvane-slot") : "", "translate");
  EXPECT_EQ(c.headers.count("x-goog-api-key") ? c.headers.at("x-goog-api-key") : "", first_token);
  EXPECT_EQ(c.query.find(first_token), std::string::npos) << "the token stays out of the address";
  ASSERT_GE(c.audio.size(), 5u);
  EXPECT_TRUE(any_sound(c.audio)) << "the microphone's tone did not reach the server";

  // The token is revoked: the relay cuts the session, refuses the token on
  // the way back, and the engine comes back with a fresh one.
  accounts.revoke_access_token(first_token);
  const bool again = eventually([&] { return engine.out().find("second turn") != std::string::npos; }, 20s);
  ASSERT_TRUE(again) << "stdout:\n" << engine.out() << "\nstderr:\n" << engine.err();
  EXPECT_GE(accounts.relay_refusals(), 1);
  relayed = accounts.relayed_tokens();
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_NE(relayed[1], first_token);
  conns = server.connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[1].headers.count("x-goog-api-key") ? conns[1].headers.at("x-goog-api-key") : "", relayed[1]);

  engine.signal(SIGINT);
  const int code = engine.wait(10s);
  EXPECT_EQ(code, 0) << "stdout:\n" << engine.out() << "\nstderr:\n" << engine.err();

  const std::string out = engine.out();
  EXPECT_NE(out.find("relay: " + accounts.base_url()), std::string::npos) << out;
  EXPECT_NE(out.find("merhaba dunya"), std::string::npos) << out;
  EXPECT_NE(out.find("Run Test Mic Out [PulseAudio]"), std::string::npos) << "device names print as written:\n" << out;
  // The audio set-up ran before the engine: the game cable is named and
  // present, so only the room line was chosen, and a cable is installed.
  EXPECT_NE(out.find("ses yolu: oda hatti secildi: CABLE Output (VB-Audio Virtual Cable)"), std::string::npos) << out;
  EXPECT_EQ(out.find("VRChat mikrofon hatti secildi"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sanal ses kablosu bulunamadi"), std::string::npos) << out;
  EXPECT_TRUE(server.wait_until([](const std::vector<Connection>& cs) { return cs.size() == 2 && cs[1].ended; }))
      << "the session was not closed";
  // The refresh token rotated at the server is the one on file.
  const account::StoredAccount stored = engine_store(tmp)->load();
  const auto devices = accounts.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_TRUE(stored.has_session());
  EXPECT_EQ(stored.device_id, devices[0].device_id);
  EXPECT_EQ(stored.refresh_token, devices[0].refresh_token);
  EXPECT_NE(stored.refresh_token, "rt-1-1");

  const std::string usage = tmp.read("data/usage.jsonl");
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 1) << usage;
  EXPECT_NE(usage.find("\"slot\": \"speak\""), std::string::npos) << usage;
  EXPECT_NE(usage.find("\"in_tokens\": 120"), std::string::npos) << usage;
}

}  // namespace
}  // namespace zorvik
