// What the engine says as it starts, as a process on the private PulseAudio
// server: with the user's own key and the relay off, and no panel page in
// this build, a start that leaves both slots off says how to start one; a
// slot the consumer edition refuses says why, on the console and in the
// log. Each run ends with Ctrl+C, and a clean run leaves no crash log.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/engine_process.h"
#include "support/pulse.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The private cables and the settings of one start with the user's own key.
struct OwnKeyStart {
  const std::string pid = std::to_string(::getpid());
  testing::TempCable mic{"start_e2e_mic" + pid, "Start E2E Mic " + pid};
  testing::TempCable game{"start_e2e_game" + pid, "Start E2E Game " + pid};
  // The control server's port, kept until the engine has gone.
  const testing::ReservedPort control_port;
  testing::TempDir tmp;

  OwnKeyStart() {
    tmp.write("data/config.local.yaml",
              "audio:\n"
              "  input_device: \"Start E2E Mic " + pid + " Out\"\n"
              "  output_device: \"Start E2E Game " + pid + "\"\n"
              "  monitor_enabled: false\n"
              "  room_volume: 0.0\n"
              "vrchat:\n"
              "  osc_enabled: false\n"
              "overlay:\n"
              "  port: " + std::to_string(control_port.port()) + "\n");
    // The README's recipe: the key and the relay switch in the data folder's .env.
    tmp.write("data/.env", "GEMINI_API_KEY=key-of-the-user\nZORVIK_RELAY=0\n");
  }

  // Starts the program, waits for `line` on its console, ends it with
  // Ctrl+C and returns its console; the exit code in `code`.
  std::string run_until(const std::vector<std::string>& args, const std::string& line, int* code) {
    testing::EngineProcess engine(tmp, {.args = args});
    const bool seen = testing::eventually([&] { return engine.out().find(line) != std::string::npos; }, 20s);
    EXPECT_TRUE(seen) << engine.output();
    engine.signal(SIGINT);
    *code = engine.wait(15s);
    return engine.out();
  }

  std::string log() const { return testing::read_file(tmp / "data" / "logs" / "app.log"); }

  std::vector<std::string> crash_logs() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tmp / "data" / "logs", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() >= 10 && name.compare(name.size() - 10, 10, "-crash.log") == 0) found.push_back(name);
    }
    return found;
  }
};

const std::string SLOTS_OFF =
    "  Konusma ve dinleme kapali; panel olmadan acilamaz. Ceviri icin: murvane run --speak translate\n";

TEST(StartTexts, AStartWithBothSlotsOffAndNoPanelSaysHowToStartOne) {
  ASSERT_TRUE(testing::pulse_available()) << "the private PulseAudio server is not running (use scripts/test)";
  OwnKeyStart s;
  ASSERT_TRUE(s.mic.ok() && s.game.ok());
  int code = -1;
  const std::string out = s.run_until({"run", "--no-overlay"}, SLOTS_OFF, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(count(out, SLOTS_OFF), 1u) << out;
  // The panel page is missing: that line comes first, then this one.
  const auto page = out.find("The panel page is missing");
  EXPECT_NE(page, std::string::npos) << out;
  EXPECT_LT(page, out.find(SLOTS_OFF)) << out;
  // A clean run that Ctrl+C ended leaves no crash log, empty or not.
  EXPECT_EQ(s.crash_logs(), std::vector<std::string>{});
}

// The consumer edition refuses these modes; the refusal's own sentence
// follows its code, and the log holds both. The refusal leaves both slots
// off, so the line that says how to start one follows, once.
TEST(StartTexts, ARefusedSlotSaysWhyOnTheConsoleAndInTheLog) {
  ASSERT_TRUE(testing::pulse_available()) << "the private PulseAudio server is not running (use scripts/test)";
  struct Case {
    std::vector<std::string> args;
    std::string refused;  // the line the design documents give
    std::string reason;   // the line that follows it
    std::string logged;
  };
  const std::vector<Case> cases = {
      {{"run", "--speak", "voice", "--no-overlay"}, "  not starting voice: not_available\n",
       "    speak 'voice' is not available in this edition\n",
       "speak slot not started at start-up: not_available: speak 'voice' is not available in this edition"},
      {{"listen", "assistant", "--no-overlay"}, "  not starting assistant: not_available\n",
       "    listen 'assistant' is not available in this edition\n",
       "listen slot not started at start-up: not_available: listen 'assistant' is not available in this edition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    OwnKeyStart s;
    ASSERT_TRUE(s.mic.ok() && s.game.ok());
    int code = -1;
    const std::string out = s.run_until(c.args, SLOTS_OFF, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find(c.refused + c.reason), std::string::npos) << out;
    EXPECT_EQ(count(out, SLOTS_OFF), 1u) << out;
    EXPECT_LT(out.find(c.reason), out.find(SLOTS_OFF)) << out;
    const std::string log = s.log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace zorvik
