// The configuration check against the private PulseAudio server: private
// cables stand for the microphone, the game's microphone cable, the room
// cable and the headphones; a temporary account folder holds the stored
// account. Each case is a configuration and the exact console output.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/engine_process.h"
#include "support/private_pulse.h"
#include "support/pulse.h"
#include "support/temp_dir.h"
#include "zorvik/account/store.h"
#include "zorvik/audio/devices.h"
#include "zorvik/audio/router.h"
#include "zorvik/cli/tools.h"
#include "zorvik/llm/lang.h"
#include "zorvik/stt/whisper.h"

namespace zorvik::cli {
namespace {

namespace t = zorvik::testing;
using namespace std::chrono_literals;

const std::string PID = std::to_string(::getpid());
const std::string MIC = "Zv Check Mic " + PID;
const std::string GAME = "Zv Check Cable " + PID;
const std::string ROOM = "Zv Check Room " + PID;
const std::string PHONES = "Zv Check Phones " + PID;
const std::string SPEAKERS = "Zv Check Speakers " + PID;

std::string desc(const std::string& name, const char* kind) {
  return audio::describe(audio::resolve(audio::DeviceSpec(name), kind), kind);
}

// Replaces every "{key}" in `text`.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    const std::string mark = "{" + key + "}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

class CheckTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t::pulse_available()) << "no PulseAudio test server (scripts/test starts one)";
    ASSERT_TRUE(mic_.ok() && game_.ok() && room_.ok() && phones_.ok() && speakers_.ok());
    // The test server's default input is its standard cable; a user's is a
    // real microphone.
    default_source_ = t::default_source();
    t::set_default_source("zv_ck_mic" + PID + "_out");
    ::setenv(account::ACCOUNT_DIR_ENV, (dir_ / "account").c_str(), 1);
    cfg_.gemini_api_key = "key";
    cfg_.relay.enabled = false;
    cfg_.audio.input_device = MIC + " Out";
    cfg_.audio.output_device = GAME;
    cfg_.audio.headphones = PHONES;
    cfg_.audio.room_device = ROOM + " Out";
    cfg_.translator.target_language = "en";
    hooks_.vad_model = dir_ / "models/silero_vad.onnx";
    hooks_.local_stt = stt::whisper_module(dir_ / "whisper");
    values_ = {{"mic", desc(MIC + " Out", "input")},   {"game", desc(GAME, "output")},
               {"phones", desc(PHONES, "output")},     {"room", desc(ROOM + " Out", "input")},
               {"vad", hooks_.vad_model.string()}};
  }
  void TearDown() override {
    ::unsetenv(account::ACCOUNT_DIR_ENV);
    t::set_default_source(default_source_.empty() ? "vbcable_out" : default_source_);
  }

  std::string run(int expected_code) {
    ::testing::internal::CaptureStdout();
    const int code = cmd_check(cfg_, hooks_);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, expected_code) << out;
    return out;
  }

  t::TempCable mic_{"zv_ck_mic" + PID, MIC};
  t::TempCable game_{"zv_ck_game" + PID, GAME};
  t::TempCable room_{"zv_ck_room" + PID, ROOM};
  t::TempSink phones_{"zv_ck_phones" + PID, PHONES};
  t::TempSink speakers_{"zv_ck_speakers" + PID, SPEAKERS};
  t::TempDir dir_;
  config::Config cfg_;
  ToolHooks hooks_ = ToolHooks::program();
  std::vector<std::pair<std::string, std::string>> values_;
  std::string default_source_;
};

const std::string HEAD_LIVE = "\nYapilandirma kontrolu  backend: gemini_live\n";
const std::string DEVICES_GOOD =
    "  OK    Mikrofon  {mic}\n"
    "  OK    Ses cikisi  {game}\n"
    "  OK    Kulaklik  {phones}\n"
    "  OK    Oda hatti  {room}  (sanal kablo)\n"
    "  OK    Ses yolu  kisa devre yok (AI kendi sesini duyamaz)\n"
    "  OK    Hedef dil  English\n";
// The consumer profile starts with both slots off: the command shown is one
// that translates.
const std::string READY = "\nHer sey hazir. Baslatmak icin:  murvane run --speak translate\n\n";
const std::string MISSING = "\nEksikler var, yukaridaki satirlara bak.\n\n";
const std::string PLACEHOLDER = "doldurulmamis: .env icindeki ornek deger yerine kendi anahtarini yaz";

struct Case {
  std::string name;
  std::function<void(config::Config&, CheckTool&)> change;
  std::string expected;  // with "{key}" places for the device descriptions
  int code;
};

TEST_F(CheckTool, EachConfigurationGivesItsLinesAndExitCode) {
  const std::string no_room_warning =
      "  !     Oda hatti yok: dinleme modu varsayilan hoparlorun loopback'ine duser, AI konusurken giris "
      "susturulur. (audio.room_device)\n";
  const std::string cable_warning =
      "  !     Cikis sanal kablo gibi gorunmuyor; VRChat mikrofonu bu aygiti duymayabilir.\n";
  const std::vector<Case> cases = {
      {"every item good", [](config::Config&, CheckTool&) {},
       HEAD_LIVE + "\n  OK    GEMINI_API_KEY\n  OK    gemini paketi\n" + DEVICES_GOOD + READY, 0},
      {"direct without a key", [](config::Config& c, CheckTool&) { c.gemini_api_key = ""; },
       HEAD_LIVE + "\n  HATA  GEMINI_API_KEY  .env icine ekle\n  OK    gemini paketi\n" + DEVICES_GOOD + MISSING, 1},
      // The README's recipe copied as it stands, and the other forms of a
      // placeholder: named as not filled in, never as ready.
      {"the recipe's placeholder key",
       [](config::Config& c, CheckTool&) { c.gemini_api_key = "your-key-from-aistudio.google.com"; },
       HEAD_LIVE + "\n  HATA  GEMINI_API_KEY  " + PLACEHOLDER + "\n  OK    gemini paketi\n" + DEVICES_GOOD + MISSING,
       1},
      {"a placeholder in angle brackets", [](config::Config& c, CheckTool&) { c.gemini_api_key = "<your key>"; },
       HEAD_LIVE + "\n  HATA  GEMINI_API_KEY  " + PLACEHOLDER + "\n  OK    gemini paketi\n" + DEVICES_GOOD + MISSING,
       1},
      {"a placeholder in capitals", [](config::Config& c, CheckTool&) { c.gemini_api_key = "YOUR_API_KEY"; },
       HEAD_LIVE + "\n  HATA  GEMINI_API_KEY  " + PLACEHOLDER + "\n  OK    gemini paketi\n" + DEVICES_GOOD + MISSING,
       1},
      // A key that is nothing once stripped is no key, and the self-test's
      // own "GEMINI_API_KEY=..." is a placeholder.
      {"a key of spaces", [](config::Config& c, CheckTool&) { c.gemini_api_key = "   "; },
       HEAD_LIVE + "\n  HATA  GEMINI_API_KEY  .env icine ekle\n  OK    gemini paketi\n" + DEVICES_GOOD + MISSING, 1},
      {"a key of a tab", [](config::Config& c, CheckTool&) { c.gemini_api_key = "\t"; },
       HEAD_LIVE + "\n  HATA  GEMINI_API_KEY  .env icine ekle\n  OK    gemini paketi\n" + DEVICES_GOOD + MISSING, 1},
      {"the self-test's placeholder", [](config::Config& c, CheckTool&) { c.gemini_api_key = "..."; },
       HEAD_LIVE + "\n  HATA  GEMINI_API_KEY  " + PLACEHOLDER + "\n  OK    gemini paketi\n" + DEVICES_GOOD + MISSING,
       1},
      {"a key that only mentions yours",
       [](config::Config& c, CheckTool&) { c.gemini_api_key = "AIzaSyYour-own-0123456789abcdefghijklm"; },
       HEAD_LIVE + "\n  OK    GEMINI_API_KEY\n  OK    gemini paketi\n" + DEVICES_GOOD + READY, 0},
      {"output that is no cable warns but passes",
       [](config::Config& c, CheckTool&) { c.audio.output_device = SPEAKERS; },
       HEAD_LIVE + "\n  OK    GEMINI_API_KEY\n  OK    gemini paketi\n  OK    Mikrofon  {mic}\n  OK    Ses cikisi  "
                   "{speakers}\n" +
           cable_warning +
           "  OK    Kulaklik  {phones}\n  OK    Oda hatti  {room}  (sanal kablo)\n  OK    Ses yolu  kisa devre "
           "yok (AI kendi sesini duyamaz)\n  OK    Hedef dil  English\n" +
           READY,
       0},
      {"no room device is advice only", [](config::Config& c, CheckTool&) { c.audio.room_device = {}; },
       HEAD_LIVE + "\n  OK    GEMINI_API_KEY\n  OK    gemini paketi\n  OK    Mikrofon  {mic}\n  OK    Ses cikisi  "
                   "{game}\n  OK    Kulaklik  {phones}\n" +
           no_room_warning + "  OK    Ses yolu  kisa devre yok (AI kendi sesini duyamaz)\n  OK    Hedef dil  English\n" +
           READY,
       0},
      {"room on an output's loopback", [](config::Config& c, CheckTool&) { c.audio.room_device = SPEAKERS; },
       HEAD_LIVE + "\n  OK    GEMINI_API_KEY\n  OK    gemini paketi\n  OK    Mikrofon  {mic}\n  OK    Ses cikisi  "
                   "{game}\n  OK    Kulaklik  {phones}\n  OK    Oda hatti  " +
           SPEAKERS +
           "  (cikis loopback'i)\n  OK    Ses yolu  kisa devre yok (AI kendi sesini duyamaz)\n  OK    Hedef dil  "
           "English\n" +
           READY,
       0},
      {"unknown microphone", [](config::Config& c, CheckTool&) { c.audio.input_device = "Zv No Such Mic"; },
       HEAD_LIVE + "\n  OK    GEMINI_API_KEY\n  OK    gemini paketi\n  HATA  Mikrofon  {nomic}\n  OK    Ses cikisi  "
                   "{game}\n  OK    Kulaklik  {phones}\n  OK    Oda hatti  {room}  (sanal kablo)\n  OK    Ses yolu  "
                   "kisa devre yok (AI kendi sesini duyamaz)\n  OK    Hedef dil  English\n" +
           MISSING,
       1},
      // The control server's address as the engine's start refuses it: a
      // line for each refusal, none for an address it takes.
      {"control server address refused",
       [](config::Config& c, CheckTool&) {
         c.overlay.host = "0.0.0.0";
         c.overlay.port = 99999;
       },
       HEAD_LIVE + "\n  OK    GEMINI_API_KEY\n  OK    gemini paketi\n" + DEVICES_GOOD +
           "  HATA  Kontrol sunucusu  overlay.host must be a loopback address (127.0.0.1, localhost or ::1), not "
           "'0.0.0.0'\n"
           "  HATA  Kontrol sunucusu  overlay.port must be a whole number from 0 to 65535, not 99999\n" +
           MISSING,
       1},
      {"control server port only", [](config::Config& c, CheckTool&) { c.overlay.port = -1; },
       HEAD_LIVE + "\n  OK    GEMINI_API_KEY\n  OK    gemini paketi\n" + DEVICES_GOOD +
           "  HATA  Kontrol sunucusu  overlay.port must be a whole number from 0 to 65535, not -1\n" + MISSING,
       1},
      {"control server on another loopback name", [](config::Config& c, CheckTool&) {
         c.overlay.host = "::1";
         c.overlay.port = 0;
       },
       HEAD_LIVE + "\n  OK    GEMINI_API_KEY\n  OK    gemini paketi\n" + DEVICES_GOOD + READY, 0},
      {"unknown target language", [](config::Config& c, CheckTool&) { c.translator.target_language = "xx"; },
       HEAD_LIVE + "\n  OK    GEMINI_API_KEY\n  OK    gemini paketi\n" +
           DEVICES_GOOD.substr(0, DEVICES_GOOD.find("  OK    Hedef dil")) + "  HATA  Hedef dil  {nolang}\n" + MISSING,
       1},
  };
  std::string nomic;
  try {
    (void)audio::resolve(audio::DeviceSpec("Zv No Such Mic"), "input");
  } catch (const audio::DeviceError& e) {
    nomic = e.what();
  }
  ASSERT_NE(nomic.find("Zv No Such Mic"), std::string::npos);
  std::string nolang;
  try {
    (void)llm::normalize("xx");
  } catch (const std::exception& e) {
    nolang = e.what();
  }
  ASSERT_NE(nolang.find("xx"), std::string::npos);
  const config::Config base = cfg_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_ = base;
    c.change(cfg_, *this);
    auto values = values_;
    values.emplace_back("speakers", desc(SPEAKERS, "output"));
    values.emplace_back("nomic", nomic);
    values.emplace_back("nolang", nolang);
    EXPECT_EQ(run(c.code), fill(c.expected, values));
  }
}

// The developer profile translates from the start: the plain command.
TEST_F(CheckTool, TheDeveloperProfileIsStartedByThePlainCommand) {
  cfg_.product.profile = "developer";
  const std::string out = run(0);
  const std::string ready = "\nHer sey hazir. Baslatmak icin:  murvane run\n\n";
  ASSERT_GE(out.size(), ready.size()) << out;
  EXPECT_EQ(out.substr(out.size() - ready.size()), ready) << out;
}

// The settings record with every OSC port of the table: the check refuses
// what the loading refuses, by the setting's name.
TEST_F(CheckTool, TheOscPortIsRefusedOutsideOneTo65535) {
  const std::vector<std::pair<int, bool>> ports = {{0, false},     {1, true},      {9000, true}, {65535, true},
                                                   {65536, false}, {70000, false}, {-1, false}};
  for (const auto& [port, good] : ports) {
    cfg_.vrchat.osc_port = port;
    const std::string out = run(good ? 0 : 1);
    const std::string line = "\n  HATA  VRChat OSC  vrchat.osc_port must be a whole number from 1 to 65535, not " +
                             std::to_string(port) + "\n";
    EXPECT_EQ(out.find(line) != std::string::npos, !good) << port << "\n" << out;
    EXPECT_EQ(out.find("VRChat OSC") != std::string::npos, !good) << port << "\n" << out;
  }
}

TEST_F(CheckTool, HeadphonesOnTheGameCableWithTheRoomOnALoopbackIsAShortCircuit) {
  cfg_.audio.headphones = GAME;
  cfg_.audio.room_device = SPEAKERS;
  std::string why;
  try {
    audio::RoomRouter::validate(audio::DeviceSpec(SPEAKERS), audio::DeviceSpec(GAME), audio::DeviceSpec(GAME));
  } catch (const audio::RouteError& e) {
    why = e.what();
  }
  ASSERT_FALSE(why.empty()) << "the route is accepted";
  const std::string out = run(1);
  EXPECT_NE(out.find("\n  HATA  Ses yolu  " + why + "\n  OK    Hedef dil  English\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  OK    Kulaklik  " + desc(GAME, "output") + "\n"), std::string::npos) << out;
}

// The game cable's recording side as the microphone closes the loop speak
// slot -> cable -> microphone: named, or as the system default input.
TEST_F(CheckTool, TheGameCableAsTheMicrophoneIsAShortCircuitAndADefaultCableInputWarns) {
  const std::string input = "CABLE-K Input (VB-Audio Cable K " + PID + ")";
  const std::string output = "CABLE-K Output (VB-Audio Cable K " + PID + ")";
  t::TempCable cable("zv_ck_k" + PID, input, "zv_ck_k" + PID + "_out", output);
  ASSERT_TRUE(cable.ok());
  std::string why;
  try {
    audio::validate_microphone(audio::DeviceSpec(output), audio::DeviceSpec(input));
  } catch (const audio::RouteError& e) {
    EXPECT_EQ(e.code(), "microphone_is_game_cable");
    why = e.what();
  }
  ASSERT_FALSE(why.empty()) << "the microphone is accepted";
  const std::string warning = "  !     Sistemin varsayilan mikrofonu bir sanal kablo: ";
  cfg_.audio.output_device = input;
  cfg_.audio.input_device = output;
  std::string out = run(1);
  EXPECT_NE(out.find("\n  HATA  Ses yolu  " + why + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(warning), std::string::npos) << out;

  cfg_.audio.input_device = {};
  t::set_default_source("zv_ck_k" + PID + "_out");
  out = run(1);
  EXPECT_NE(out.find("\n  OK    Mikrofon  " + desc(output, "input") + "\n" + warning + desc(output, "input") + "."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n  HATA  Ses yolu  " + why + "\n"), std::string::npos) << out;
}

// The relay branch: the stored account decides the "Account" line.
TEST_F(CheckTool, RelayLinesFollowTheStoredAccount) {
  cfg_.relay.enabled = true;
  cfg_.relay.api_base = "http://127.0.0.1:3010";
  cfg_.gemini_api_key = std::nullopt;
  const std::string tail = fill(DEVICES_GOOD, values_);
  const std::string relay = "  OK    Relay  http://127.0.0.1:3010\n";

  // No account file: an empty account, not signed in.
  // The hint under it says where signing in happens and the way without it.
  EXPECT_EQ(run(1), HEAD_LIVE + "\n" + relay + "  HATA  Account  not signed in (sign in from the panel)\n" +
                        "        signing in is a command of the panel's page, which this build lacks; or use your own "
                        "key: GEMINI_API_KEY in " + config::env_path().string() + " and relay.enabled: false in " +
                        config::local_path().string() + "\n" + tail + MISSING);

  // Signed in without an email: the label alone.
  account::AccountStore store;
  store.save(account::StoredAccount{"pk", "device", "refresh", ""});
  EXPECT_EQ(run(0), HEAD_LIVE + "\n" + relay + "  OK    Account\n" + tail + READY);
  store.save(account::StoredAccount{"pk", "device", "refresh", "player@example.com"});
  EXPECT_EQ(run(0), HEAD_LIVE + "\n" + relay + "  OK    Account  player@example.com\n" + tail + READY);

  // An address the account client refuses is refused by the same rule,
  // naming the setting.
  cfg_.relay.api_base = "http://LOCALHOST:3010";
  EXPECT_EQ(run(1), HEAD_LIVE + "\n  HATA  Relay  relay.api_base 'http://LOCALHOST:3010': plain http is allowed only to "
                                "this computer (127.0.0.1, ::1, localhost); LOCALHOST needs https://\n" +
                        "  OK    Account  player@example.com\n" + tail + MISSING);
  cfg_.relay.api_base = "http://127.0.0.1:3010";

  // A file of a newer format: the storage line, the relay, no account line.
  const std::string newer = account::default_protect()(
      R"({"version":99,"privateKey":"x","deviceId":"d","refreshToken":"r","email":"e"})");
  dir_.write("account/account.bin", newer);
  EXPECT_EQ(run(1), HEAD_LIVE + "\n  HATA  Account storage  account file written by a newer version\n" + relay + tail +
                        MISSING);
}

// The pipeline branch: its keys, the speech model file and the local speech
// components.
TEST_F(CheckTool, PipelineLinesFollowKeysModelAndComponents) {
  cfg_.translator.backend = "claude_pipeline";
  cfg_.gemini_api_key = std::nullopt;
  const std::string head = "\nYapilandirma kontrolu  backend: claude_pipeline\n\n";
  const std::string tail = fill(DEVICES_GOOD, values_);
  const std::string vad_bad = "  HATA  VAD modeli  " + hooks_.vad_model.string() + "\n";
  const std::string vad_good = "  OK    VAD modeli  " + hooks_.vad_model.string() + "\n";
  const std::filesystem::path whisper = stt::whisper_model_path(dir_ / "whisper", cfg_.stt.model);
  std::string absent;
  try {
    hooks_.local_stt.import(stt::SttOptions{cfg_.stt.model, cfg_.stt.device, cfg_.stt.compute_type,
                                            cfg_.stt.source_language, cfg_.stt.beam_size, std::nullopt});
  } catch (const std::exception& e) {
    absent = e.what();
  }
  ASSERT_NE(absent.find(whisper.string()), std::string::npos) << absent;
  // The whisper model is no package: the hint names its file and where it
  // comes from, never scripts/run.
  const std::string stt_bad = "  HATA  Yerel konusma paketleri  " + absent + " -- " + whisper.filename().string() +
                              " (whisper.cpp modeli, huggingface.co/ggerganov/whisper.cpp) bu yola konmali; murvane "
                              "setup yalniz VAD modelini indirir\n";
  const std::string stt_good = "  OK    Yerel konusma paketleri  whisper.cpp, onnxruntime\n";

  // Nothing set, nothing present.
  EXPECT_EQ(run(1), head + "  HATA  ANTHROPIC_API_KEY  .env icine ekle\n  HATA  ELEVENLABS_API_KEY  .env icine ekle\n" +
                        vad_bad + tail + stt_bad + MISSING);

  // Everything in place.
  cfg_.anthropic_api_key = "a";
  cfg_.elevenlabs_api_key = "e";
  dir_.write("models/silero_vad.onnx", "");
  dir_.write("whisper/" + whisper.filename().string(), "");
  EXPECT_EQ(run(0), head + "  OK    ANTHROPIC_API_KEY\n  OK    ELEVENLABS_API_KEY\n" + vad_good + tail + stt_good + READY);

  // Spoken output off, or another voice provider: no voice key needed.
  const std::string off = "  --    ElevenLabs  devre disi\n";
  cfg_.elevenlabs_api_key = std::nullopt;
  cfg_.translator.speak_translation = false;
  EXPECT_EQ(run(0), head + "  OK    ANTHROPIC_API_KEY\n" + off + vad_good + tail + stt_good + READY);
  cfg_.translator.speak_translation = true;
  cfg_.tts.provider = "other";
  EXPECT_EQ(run(0), head + "  OK    ANTHROPIC_API_KEY\n" + off + vad_good + tail + stt_good + READY);

  // Another backend takes the pipeline's key lines but not its components.
  cfg_.translator.backend = "something_else";
  EXPECT_EQ(run(0), "\nYapilandirma kontrolu  backend: something_else\n\n  OK    ANTHROPIC_API_KEY\n" + off + vad_good +
                        tail + READY);
}

TEST_F(CheckTool, TheLiveBackendLooksAtNoSpeechModelFile) {
  // The model file is missing here; the live branch does not mention it.
  const std::string out = run(0);
  EXPECT_EQ(out.find("VAD modeli"), std::string::npos) << out;
  EXPECT_EQ(out.find("Yerel konusma"), std::string::npos) << out;
}

// The real program's check over each form of a key in the data folder's
// .env, the relay off there: its key line and its exit code. A key that is
// nothing once stripped is missing, a placeholder is not filled in, and an
// empty variable of the environment that hides the file's key is named.
TEST(CheckToolKeyForms, EachFormOfTheKeyGivesItsLineAndExitCode) {
  ASSERT_TRUE(t::pulse_available()) << "no PulseAudio test server (scripts/test starts one)";
  t::TempCable mic("zv_ckk_mic" + PID, "Zv Key Mic " + PID);
  t::TempCable game("zv_ckk_game" + PID, "Zv Key Cable " + PID);
  ASSERT_TRUE(mic.ok() && game.ok());
  const std::string missing = "  HATA  GEMINI_API_KEY  .env icine ekle\n";
  const std::string placeholder = "  HATA  GEMINI_API_KEY  " + PLACEHOLDER + "\n";
  const std::string hidden =
      "  HATA  GEMINI_API_KEY  ortamdaki bos GEMINI_API_KEY degiskeni .env icindeki anahtari gizliyor (ortam "
      ".env'den once gelir): degiskeni kaldir (unset GEMINI_API_KEY)\n";
  const std::string good = "  OK    GEMINI_API_KEY\n";
  const std::string real = "GEMINI_API_KEY=AIzaSyD-0123456789abcdefghijklmnopqrstu\n";
  struct Case {
    std::string name;
    std::string env_file;  // before ZORVIK_RELAY=0
    std::vector<std::pair<std::string, std::string>> env;
    std::string line;
    int code;
  };
  const std::vector<Case> cases = {
      {"no key", "", {}, missing, 1},
      {"an empty key", "GEMINI_API_KEY=\n", {}, missing, 1},
      {"spaces in quotes", "GEMINI_API_KEY=\"   \"\n", {}, missing, 1},
      {"a tab in quotes", "GEMINI_API_KEY=\"\t\"\n", {}, missing, 1},
      {"the self-test's placeholder", "GEMINI_API_KEY=...\n", {}, placeholder, 1},
      {"the README's placeholder", "GEMINI_API_KEY=your-key-from-aistudio.google.com\n", {}, placeholder, 1},
      {"a placeholder in angle brackets", "GEMINI_API_KEY=<your key>\n", {}, placeholder, 1},
      {"a real-looking key", real, {}, good, 0},
      {"the environment's empty variable over the file's key", real, {{"GEMINI_API_KEY", ""}}, hidden, 1},
      {"the environment's blank variable over the file's key", real, {{"GEMINI_API_KEY", " "}}, hidden, 1},
      {"the environment's key over the file's placeholder", "GEMINI_API_KEY=...\n",
       {{"GEMINI_API_KEY", "AIzaSyD-from-the-environment-0123456789"}}, good, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t::TempDir tmp;
    tmp.write("data/config.local.yaml", "audio:\n  input_device: \"Zv Key Mic " + PID + " Out\"\n  output_device: \"Zv Key Cable " +
                                            PID + "\"\n");
    tmp.write("data/.env", c.env_file + "ZORVIK_RELAY=0\n");
    t::EngineProcess program(tmp, {.args = {"check"}, .env = c.env});
    const int code = program.wait(30s);
    const std::string out = program.out();
    EXPECT_EQ(code, c.code) << program.output();
    EXPECT_NE(out.find("\n\n" + c.line + "  OK    gemini paketi\n"), std::string::npos) << program.output();
    EXPECT_EQ(out.find("Her sey hazir") != std::string::npos, c.code == 0) << program.output();
  }
}

// The real program over a server that hangs (stopped, its socket kept):
// the check goes through its lines, names the server once in place of the
// devices it could not ask for, and ends.
TEST(CheckToolHungServer, TheCheckEndsAndNamesTheServer) {
  t::PrivatePulse daemon({"load-module module-null-sink sink_name=hung rate=48000 "
                          "sink_properties=device.description=Hung"});
  ASSERT_TRUE(daemon.start()) << "the private PulseAudio daemon did not start";
  daemon.pause();
  t::TempDir tmp;
  t::EngineProcess program(tmp, {.args = {"check"}, .env = {{"PULSE_SERVER", daemon.server()}},
                                 .unset = {t::ALSA_CONFIG_VARIABLE}});
  // Guards against a hang only: the bounds are many times the waits.
  EXPECT_TRUE(t::eventually([&] { return program.out().find("Yapilandirma kontrolu") != std::string::npos; }, 20s))
      << program.output();
  EXPECT_EQ(program.wait(30s), 1) << program.output();
  const std::string out = program.out();
  EXPECT_EQ(out.rfind("\nYapilandirma kontrolu  backend: ", 0), 0u) << program.output();
  EXPECT_NE(out.find("\n  HATA  Ses sunucusu  PulseAudio sunucusuna ulasilamadi: PulseAudio server unavailable: no "
                     "answer; ses aygitlari denetlenemedi\n"),
            std::string::npos)
      << program.output();
  for (const char* blamed : {"Mikrofon", "Ses cikisi", "Kulaklik", "Oda hatti", "prereq cable"}) {
    EXPECT_EQ(out.find(blamed), std::string::npos) << blamed << "\n" << out;
  }
  EXPECT_NE(out.find("\nEksikler var, yukaridaki satirlara bak.\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace zorvik::cli
