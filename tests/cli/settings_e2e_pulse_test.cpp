// The settings as the real program reads them, with the shipped base file
// beside it and an override file in the data folder, judged by `check`
// against private cables on the test's PulseAudio server: a user's file of
// the older layout, addresses the engine would refuse, a settings file named
// on the command line that does not exist, a file that does not parse, and
// one that is no plain file.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/engine_process.h"
#include "support/pulse.h"
#include "support/temp_dir.h"
#include "zorvik/audio/devices.h"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

const std::string SETTINGS_PID = std::to_string(::getpid());

std::string settings_desc(const std::string& name, const char* kind) {
  return audio::describe(audio::resolve(audio::DeviceSpec(name), kind), kind);
}

struct SettingsRun {
  int code = -1;
  std::string out;
  std::string log;
};

class SettingsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::pulse_available()) << "the private PulseAudio server is not running (use scripts/test)";
    ASSERT_TRUE(mic_.ok() && game_.ok() && room_.ok() && phones_.ok());
  }

  // The devices of this test and the user's own key, so that `check` has
  // nothing else to report.
  std::string devices() const {
    return "audio:\n  input_device: \"" + MIC + " Out\"\n  output_device: \"" + GAME + "\"\n";
  }
  std::string own_key() const { return "relay:\n  enabled: false\n"; }

  SettingsRun murvane(const std::vector<std::string>& args) {
    testing::EngineProcess p(tmp_, {.args = args, .env = {{"GEMINI_API_KEY", "key"}}});
    SettingsRun r;
    r.code = p.wait(60s);
    r.out = p.out();
    r.log = tmp_.read("data/logs/cli.log");
    EXPECT_NE(r.code, -1) << p.output();
    return r;
  }

  const std::string MIC = "Zv Settings Mic " + SETTINGS_PID;
  const std::string GAME = "Zv Settings Cable " + SETTINGS_PID;
  const std::string ROOM = "Zv Settings Room " + SETTINGS_PID;
  const std::string PHONES = "Zv Settings Phones " + SETTINGS_PID;
  testing::TempCable mic_{"zv_st_mic" + SETTINGS_PID, MIC};
  testing::TempCable game_{"zv_st_game" + SETTINGS_PID, GAME};
  testing::TempCable room_{"zv_st_room" + SETTINGS_PID, ROOM};
  testing::TempSink phones_{"zv_st_phones" + SETTINGS_PID, PHONES};
  testing::TempDir tmp_;
};

// The shipped base file names the headphones and the room line itself; the
// user's own choices of the older layout still win over it.
TEST_F(SettingsE2E, AnOverrideFileOfTheOlderLayoutKeepsItsDevices) {
  tmp_.write("data/config.local.yaml", devices() + own_key() + "listener:\n  hear_device: \"" + PHONES +
                                           "\"\n  room_input_device: \"" + ROOM + " Out\"\n");
  const SettingsRun r = murvane({"check"});
  EXPECT_NE(r.out.find("\n  OK    Kulaklik  " + settings_desc(PHONES, "output") + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  OK    Oda hatti  " + settings_desc(ROOM + " Out", "input") + "  (sanal kablo)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.log.find("config: eski anahtar tasindi: listener.hear_device -> audio.headphones"), std::string::npos)
      << r.log;
}

// `check` refuses what the engine's start refuses: the control server's
// address by the server's own rule, the relay's address (already at
// loading, by the account client's rule) naming the setting and its file.
TEST_F(SettingsE2E, CheckRefusesTheAddressesThatTheEngineRefuses) {
  tmp_.write("data/config.local.yaml", devices() + own_key() + "overlay:\n  port: 99999\n");
  SettingsRun r = murvane({"check"});
  EXPECT_NE(r.out.find("\n  HATA  Kontrol sunucusu  overlay.port must be a whole number from 0 to 65535, not 99999\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Eksikler var"), std::string::npos) << r.out;
  EXPECT_EQ(r.code, 1) << r.out;

  const std::string local = (tmp_ / "data/config.local.yaml").string();
  for (const auto& [address, reason] : std::vector<std::pair<std::string, std::string>>{
           {"http://LOCALHOST:3010",
            "plain http is allowed only to this computer (127.0.0.1, ::1, localhost); LOCALHOST needs https://"},
           {"https://u@host", "user information in a URL"},
           {"https://host:65536", "bad port"}}) {
    tmp_.write("data/config.local.yaml", devices() + "relay:\n  enabled: true\n  api_base: \"" + address + "\"\n");
    r = murvane({"check"});
    EXPECT_EQ(r.out, "config.yaml okunamadi: " + local + ": relay.api_base '" + address + "': " + reason + "\n");
    EXPECT_EQ(r.code, 1) << r.out;
  }
}

// A file named with --config that does not exist: one yellow line naming
// it, on every command, and the settings load as without it.
TEST_F(SettingsE2E, AMissingSettingsFileNamedOnTheCommandLineIsNamedOnEveryCommand) {
  tmp_.write("data/config.local.yaml", devices() + own_key() + "translator:\n  target_language: de\n");
  const std::string missing = (tmp_ / "cfg-own/confg.yaml").string();
  const std::string line = "--config ile verilen ayar dosyasi yok: " + missing + "; ayarlar onsuz okunuyor.\n";
  for (const std::string command : {"check", "devices", "loopbacks"}) {
    const SettingsRun r = murvane({"--config", missing, command});
    EXPECT_EQ(r.out.rfind(line, 0), 0u) << command << "\n" << r.out;
    EXPECT_EQ(r.out.find(line, 1), std::string::npos) << command << "\n" << r.out;
    EXPECT_NE(r.log.find("WARNING console: " + line), std::string::npos) << command << "\n" << r.log;
    if (command == "check") {
      EXPECT_NE(r.out.find("\n  OK    Hedef dil  German\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.code, 0) << r.out;
    }
  }
  // A file that is there, and the default base file, say nothing of it.
  tmp_.write("cfg-own/config.yaml", "ui:\n  theme: light\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--config", (tmp_ / "cfg-own/config.yaml").string(), "devices"},
        std::vector<std::string>{"devices"}}) {
    const SettingsRun r = murvane(args);
    EXPECT_EQ(r.out.find("--config"), std::string::npos) << r.out;
    EXPECT_EQ(r.code, 0) << r.out;
  }
}

// A file that does not parse, or is not UTF-8, is named by its whole path,
// as a refused value is.
TEST_F(SettingsE2E, ASettingsFileThatDoesNotParseIsNamedByItsWholePath) {
  const std::string local = (tmp_ / "data/config.local.yaml").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {",", "1. satir, 1. sutun: belgeden sonra beklenmeyen icerik: ','"},
      {"ui:\n  theme: \"\xff\"\n", "gecerli UTF-8 degil"},
      {"audio:\n  monitor_volume: abc\n", "audio.monitor_volume 'abc': expected a number"},
      // UTF-16 without a mark, which the parser would read.
      {std::string("u\0i\0:\0\n\0 \0 \0t\0h\0e\0m\0e\0:\0 \0n\0e\0o\0n\0\n\0", 36),
       "UTF-16 olarak kaydedilmis; ayarlar okunamiyor, dosyayi UTF-8 olarak kaydet"},
      {"ui:\n  theme: \"\\\xC3\xA9\"\n", "unknown escape character: \xC3\xA9\n"},
  };
  for (const auto& [text, message] : cases) {
    tmp_.write("data/config.local.yaml", text);
    const SettingsRun r = murvane({"devices"});
    EXPECT_EQ(r.out.rfind("config.yaml okunamadi: " + local + ": ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
    EXPECT_EQ(r.code, 1) << r.out;
  }
}

// A FIFO that nobody writes, or a link to nothing, in place of the override
// file: `check` ends at once with a line that names it, instead of waiting
// on the FIFO or reading the settings without the user's file.
TEST_F(SettingsE2E, CheckNamesAnOverrideFileThatIsNoPlainFile) {
  const std::filesystem::path local = tmp_ / "data/config.local.yaml";
  std::filesystem::create_directories(local.parent_path());
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { ASSERT_EQ(::mkfifo(local.c_str(), 0600), 0); }, ": bir dosya degil, bir FIFO (adli boru)"},
      {[&] { std::filesystem::create_symlink("moved/config.local.yaml", local); }, ": baglanti bos yere gosteriyor"},
  };
  for (const auto& [make, message] : cases) {
    std::filesystem::remove(local);
    make();
    const SettingsRun r = murvane({"check"});
    EXPECT_EQ(r.out.rfind("config.yaml okunamadi: " + local.string() + message, 0), 0u) << r.out;
    EXPECT_EQ(r.code, 1) << r.out;
  }
  std::filesystem::remove(local);
}

}  // namespace
}  // namespace zorvik
