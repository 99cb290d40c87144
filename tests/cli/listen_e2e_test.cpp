// `murvane listen understand --no-overlay` as one process: the relay
// switched on and aimed at the fake account service (signed in beforehand
// into the engine's data folder), whose relay front leads to the fake live
// server. Every device is the test's own on the private PulseAudio server:
// the room is an output whose sound the slot takes by loopback, the
// headphones a cable whose recording side the test records, and a silent
// microphone. Speech played into the room reaches the model, the model's
// voice comes back on the headphones, Ctrl+C ends the run with 0 and the
// run's usage is on file once.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_account/fake_account_server.h"
#include "fake_live/fake_live_server.h"
#include "support/engine_process.h"
#include "support/pulse.h"
#include "support/reference_sound.h"
#include "support/relay_account.h"
#include "support/speech.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

using zorvik::testing::pcm16;

using fake_live::Connection;
using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;
using namespace std::chrono_literals;

constexpr int CABLE_RATE = 48000;
constexpr int RECORD_RATE = 16000;

bool loud_chunk(const std::string& c) {
  for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
    const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(c[i]) |
                                                  (static_cast<unsigned char>(c[i + 1]) << 8));
    if (sample > 1000 || sample < -1000) return true;
  }
  return false;
}

// 100 ms blocks of a recording dominated by a tone of `hz`.
int blocks_of(const std::vector<float>& recording, double hz) {
  return testing::tone_blocks(recording, RECORD_RATE, hz);
}

TEST(ListenEngine, UnderstandsTheRoomThroughTheRelayAndStopsCleanlyOnCtrlC) {
  ASSERT_TRUE(testing::pulse_available()) << "the private PulseAudio server is not running (use scripts/test)";
  ASSERT_TRUE(testing::have_program("espeak-ng") && testing::have_program("sox"))
      << "espeak-ng and sox make the room's speech (scripts/setup installs them)";
  const std::string pid = std::to_string(::getpid());
  const std::string room_name = "listen_e2e_room" + pid;
  const std::string room_desc = "Listen E2E Room " + pid;
  const std::string phones_desc = "Listen E2E Phones " + pid;
  const std::string mic_desc = "Listen E2E Mic " + pid;
  const std::string game_desc = "Listen E2E Game " + pid;
  testing::TempSink room(room_name, room_desc);
  testing::TempCable phones("listen_e2e_phones" + pid, phones_desc);
  testing::TempCable mic("listen_e2e_mic" + pid, mic_desc);
  testing::TempCable game("listen_e2e_game" + pid, game_desc);
  ASSERT_TRUE(room.ok() && phones.ok() && mic.ok() && game.ok());

  // The control server's port, kept until the engine has gone.
  const testing::ReservedPort control_port;
  testing::TempDir tmp;
  std::string error;
  const std::vector<float> words =
      testing::spoken(tmp.path(), "hello, how are you today, this is a test", CABLE_RATE, error);
  ASSERT_FALSE(words.empty()) << error;

  // One run of the engine beside the test's reference sound, with a live
  // server, an account server and a recorder of the headphones of its own:
  // what it asserts of the engine it asserts in every run; whether the
  // model's voice reached the headphones is judged on a run whose recorder
  // and reference stayed whole beside a punctual probe.
  struct Heard {
    bool voiced = false;
    int voice_blocks = 0;
  };
  const auto m = testing::measure_beside_reference(
      [&](testing::ReferenceSound& reference) {
        Heard r;
        [&] {
        // The model waits for two seconds of the room, then answers with a turn,
        // a second of its voice at 440 Hz and the turn's usage.
        FakeLiveServer server;
        Script script;
        script.steps = {Step::await_audio(20), Step::send(FakeLiveServer::input_transcription("hello, how are you today")),
                        Step::send(FakeLiveServer::output_transcription("merhaba, bugun nasilsin"))};
        const std::string voice = pcm16(testing::sine(440.0, 1.0, 24000, 0.5));
        for (std::size_t at = 0; at < voice.size(); at += 4800) {
          script.steps.push_back(Step::send(FakeLiveServer::audio(voice.substr(at, 4800))));
        }
        script.steps.push_back(Step::send(FakeLiveServer::turn_complete()));
        script.steps.push_back(Step::send(FakeLiveServer::usage(200, 50, 250, 200, 50)));
        script.steps.push_back(Step::of(Step::AwaitClose));
        server.push_script(script);

        fake_account::FakeAccountServer accounts;
        accounts.set_relay_target(server.port());
        accounts.set_dev_emails({"player@example.com"});

        tmp.write("data/config.local.yaml",
                  "audio:\n"
                  "  input_device: \"" + mic_desc + " Out\"\n"
                  "  output_device: \"" + game_desc + "\"\n"
                  "  headphones: \"" + phones_desc + "\"\n"
                  "  monitor_enabled: false\n"
                  "  room_volume: 0.0\n"
                  // Named as the room line too: else the audio set-up picks the
                  // shared cable's recording side as the room.
                  "  room_device: \"" + room_desc + "\"\n"
                  "listener:\n"
                  "  loopback_device: \"" + room_desc + "\"\n"
                  "vrchat:\n"
                  "  osc_enabled: false\n"
                  "overlay:\n"
                  "  port: " + std::to_string(control_port.port()) + "\n");
        std::filesystem::remove(tmp.path() / "data/usage.jsonl");
        testing::sign_in_beforehand(tmp, accounts.base_url());
        testing::CableRecorder heard_on_phones(phones_desc + " Out");

        testing::EngineProcess engine(tmp, {.args = {"listen", "understand", "--no-overlay"}, .api_base = accounts.base_url()});
        const bool connected = testing::eventually([&] { return server.connection_count() > 0; }, 20s);
        ASSERT_TRUE(connected) << engine.output();
        {
          testing::PulsePlayer speech(room_name, words, CABLE_RATE);
          const bool turned = testing::eventually(
              [&] { return engine.out().find("merhaba, bugun nasilsin") != std::string::npos; }, 20s);
          ASSERT_TRUE(turned) << engine.output();
        }
        r.voiced = testing::eventually([&] { return blocks_of(heard_on_phones.samples(), 440.0) >= 7; }, 10s);
        r.voice_blocks = blocks_of(heard_on_phones.samples(), 440.0);
        reference.recorder_lost("the headphones' recorder", heard_on_phones.overflows());
        ASSERT_TRUE(engine.running()) << engine.output();

        engine.signal(SIGINT);
        const int code = engine.wait(15s);
        EXPECT_EQ(code, 0) << engine.output();
        EXPECT_TRUE(server.wait_until([](const std::vector<Connection>& cs) { return !cs.empty() && cs[0].ended; }))
            << "the session was not closed";

        // One relayed session, opened for the listen slot with the token the
        // fake issued, fed the room in 100 ms chunks that carried the speech.
        const std::vector<Connection> conns = server.connections();
        ASSERT_EQ(conns.size(), 1u);
        const Connection& c = conns[0];
        EXPECT_EQ(c.headers.count("x-murvane-slot") ? c.headers.at("x-murvane-slot") : "", "understand");
        const std::vector<std::string> relayed = accounts.relayed_tokens();
        ASSERT_EQ(relayed.size(), 1u);
        EXPECT_EQ(c.headers.count("x-goog-api-key") ? c.headers.at("x-goog-api-key") : "", relayed[0]);
        ASSERT_GE(c.audio.size(), 20u);
        for (const auto& chunk : c.audio) EXPECT_EQ(chunk.size(), 3200u);
        EXPECT_TRUE(std::any_of(c.audio.begin(), c.audio.end(), loud_chunk)) << "the room's speech did not reach the model";

        const std::string out = engine.out();
        EXPECT_NE(out.find("hello, how are you today"), std::string::npos) << out;
        EXPECT_NE(out.find(room_desc), std::string::npos) << "the room device is named:\n" << out;
        EXPECT_EQ(out.find("stopped:"), std::string::npos) << out;

        const std::string usage = tmp.read("data/usage.jsonl");
        EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 1) << usage;
        EXPECT_NE(usage.find("\"slot\": \"listen\""), std::string::npos) << usage;
        EXPECT_NE(usage.find("\"in_tokens\": 200"), std::string::npos) << usage;
        }();
        return r;
      },
      testing::speaker_buffer());
  ZORVIK_REQUIRE_JUDGED(m);
  EXPECT_TRUE(m.value.voiced) << "the model's voice did not reach the headphones: " << m.value.voice_blocks
                              << " blocks of it, " << m.figures;
}

}  // namespace
}  // namespace zorvik
