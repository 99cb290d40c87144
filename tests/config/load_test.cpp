// Loading: layers, migration, environment overrides, refusals, validation.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "test_files.h"
#include "zorvik/config/config.h"
#include "zorvik/config/env.h"
#include "zorvik/config/yaml.h"

namespace zorvik::config {
namespace {

using nlohmann::json;
using testing::CleanEnv;
using testing::TempDir;
using testing::write_text;

class Load : public ::testing::Test {
 protected:
  Config load() { return load_config(dir_ / "config.yaml", dir_ / "config.local.yaml", dir_ / ".env"); }
  void base(const std::string& text) { write_text(dir_ / "config.yaml", text); }
  void local(const std::string& text) { write_text(dir_ / "config.local.yaml", text); }
  void env_file(const std::string& text) { write_text(dir_ / ".env", text); }
  std::string load_error() {
    try {
      load();
    } catch (const InvalidValue& e) {
      return e.what();
    }
    return "(loaded)";
  }
  // A refusal names the file that held the value.
  std::string in_base(const std::string& message) const { return (dir_ / "config.yaml").string() + message; }
  std::string in_local(const std::string& message) const { return (dir_ / "config.local.yaml").string() + message; }

  CleanEnv env_;
  TempDir dir_;
};

TEST_F(Load, NoFilesGiveDefaults) {
  const Config cfg = load();
  const Config defaults;
  for (const auto& s : sections()) EXPECT_EQ(section_values(cfg, s.name), section_values(defaults, s.name));
  EXPECT_FALSE(cfg.gemini_api_key);
}

TEST_F(Load, ShippedBaseFileHoldsExactlyTheDefaults) {
  const Config cfg = load_config(std::filesystem::path(ZORVIK_SOURCE_DIR) / "config.yaml", dir_ / "none.yaml",
                                 dir_ / ".env");
  const Config defaults;
  for (const auto& s : sections()) EXPECT_EQ(section_values(cfg, s.name), section_values(defaults, s.name)) << s.name;
}

TEST_F(Load, LayerPrecedence) {
  base("audio:\n  headphones: Base\n  output_device: BaseCable\nproduct:\n  profile: consumer\nrelay:\n  enabled: true\n"
       "ui:\n  favorites: [en, ja]\n");
  local("audio:\n  headphones: Local\nui:\n  favorites: [tr]\n");
  env_file("ZORVIK_PROFILE=developer\nexport ZORVIK_RELAY=off\nGEMINI_API_KEY=from-file\n# ZORVIK_API_BASE=x\n");
  set_env("GEMINI_API_KEY", "from-process");

  const Config cfg = load();
  EXPECT_EQ(cfg.audio.headphones, DeviceSpec("Local"));        // local over base
  EXPECT_EQ(cfg.audio.output_device, DeviceSpec("BaseCable"));  // base key kept
  EXPECT_EQ(cfg.ui.favorites, std::vector<std::string>{"tr"});  // lists replaced whole
  EXPECT_EQ(cfg.product.profile, "developer");                  // .env supplies an unset variable
  EXPECT_FALSE(cfg.relay.enabled);
  EXPECT_EQ(cfg.gemini_api_key, "from-process");                // .env never overrides a set variable
  EXPECT_EQ(cfg.relay.api_base, "http://127.0.0.1:3010");       // a comment line is no variable
}

TEST_F(Load, EmptySectionInOverrideResetsTheSection) {
  base("audio:\n  headphones: Base\n  room_volume: 0.2\n");
  local("audio:\n");
  const Config cfg = load();
  EXPECT_EQ(cfg.audio.headphones, DeviceSpec("default"));
  EXPECT_EQ(cfg.audio.room_volume, 0.8);
}

TEST_F(Load, EnvironmentOverrides) {
  struct Case {
    const char* profile;
    const char* relay;
    std::string want_profile;
    bool want_relay;
  };
  const std::vector<Case> cases = {
      {"  Developer ", "YES", "developer", true}, {"consumer", "no", "consumer", false},
      {nullptr, "false", "consumer", false},      {nullptr, "0", "consumer", false},
      {nullptr, "2", "consumer", false},          {nullptr, "   ", "consumer", true},
      {"   ", " on ", "consumer", true},
  };
  for (const auto& c : cases) {
    unset_env("ZORVIK_PROFILE");
    if (c.profile) set_env("ZORVIK_PROFILE", c.profile);
    set_env("ZORVIK_RELAY", c.relay);
    const Config cfg = load();
    EXPECT_EQ(cfg.product.profile, c.want_profile) << c.relay;
    EXPECT_EQ(cfg.relay.enabled, c.want_relay) << c.relay;
  }
  set_env("ZORVIK_API_BASE", "  https://api.example.com/  ");
  EXPECT_EQ(load().relay.api_base, "https://api.example.com/");
  set_env("ZORVIK_PROFILE", "pro");
  EXPECT_EQ(load_error(), "environment ZORVIK_PROFILE: product.profile 'pro': expected one of consumer, developer");
}

TEST_F(Load, ProviderKeys) {
  set_env("GEMINI_API_KEY", "");
  set_env("GOOGLE_API_KEY", "google-key");
  set_env("ANTHROPIC_API_KEY", " spaced ");
  Config cfg = load();
  EXPECT_EQ(cfg.gemini_api_key, "google-key");
  EXPECT_EQ(cfg.anthropic_api_key, " spaced ");  // taken as it stands
  EXPECT_FALSE(cfg.elevenlabs_api_key);
  unset_env("GOOGLE_API_KEY");
  EXPECT_FALSE(load().gemini_api_key);
  // The files cannot set the keys: they are no field of any section.
  base("gemini:\n  gemini_api_key: x\n");
  EXPECT_EQ(load_error(), in_base(" -> 'GeminiCfg' bolumunde taninmayan anahtar: ['gemini_api_key']"));
}

TEST_F(Load, UnknownKeysAndSections) {
  local("audio:\n  foo: 1\n");
  EXPECT_EQ(load_error(), in_local(" -> 'AudioCfg' bolumunde taninmayan anahtar: ['foo']"));
  local("overlay:\n  zz: 1\n  aa: 2\naudio:\n  foo: 1\n");
  EXPECT_EQ(load_error(), in_local(" -> 'AudioCfg' bolumunde taninmayan anahtar: ['foo']"));
  local("overlay:\n  zz: 1\n  aa: 2\n");
  EXPECT_EQ(load_error(), in_local(" -> 'OverlayCfg' bolumunde taninmayan anahtar: ['aa', 'zz']"));
  local("audoi:\n  foo: 1\n");  // a misspelt section is ignored
  EXPECT_EQ(load_error(), "(loaded)");
  local("audio: [1, 2]\n");
  EXPECT_NE(load_error().find("'AudioCfg' bolumu"), std::string::npos);
}

TEST_F(Load, ValuesOfTheWrongTypeAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vrchat:\n  osc_port: '9000'\n", "vrchat.osc_port '9000': expected an integer"},
      {"relay:\n  enabled: 'false'\n", "relay.enabled 'false': expected true or false"},
      {"ui:\n  favorites: [en, no]\n", "ui.favorites ['en', False]: expected a list of texts"},
      {"audio:\n  room_volume: loud\n", "audio.room_volume 'loud': expected a number"},
      {"listener:\n  allow_interruption: 3\n", "listener.allow_interruption 3: expected true, false or a text"},
  };
  for (const auto& [text, message] : cases) {
    local(text);
    EXPECT_EQ(load_error(), in_local(": " + message));
  }
}

// The OSC port is a datagram port: the load refuses what the socket would
// cut to another port, naming the setting and the file.
TEST_F(Load, TheOscPortIsOneTo65535) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", ": vrchat.osc_port must be a whole number from 1 to 65535, not 0"},
      {"1", ""},
      {"9000", ""},
      {"65535", ""},
      {"65536", ": vrchat.osc_port must be a whole number from 1 to 65535, not 65536"},
      {"70000", ": vrchat.osc_port must be a whole number from 1 to 65535, not 70000"},
      {"-1", ": vrchat.osc_port must be a whole number from 1 to 65535, not -1"},
      {"x", ": vrchat.osc_port 'x': expected an integer"},
  };
  for (const auto& [value, message] : cases) {
    local("vrchat:\n  osc_port: " + value + "\n");
    if (message.empty()) {
      EXPECT_EQ(load().vrchat.osc_port, std::stoi(value));
    } else {
      EXPECT_EQ(load_error(), in_local(message)) << value;
    }
  }
  // In the base file the base file is named.
  local("");
  base("vrchat:\n  osc_port: 70000\n");
  EXPECT_EQ(load_error(), in_base(": vrchat.osc_port must be a whole number from 1 to 65535, not 70000"));
}

// Texts are checked once the file is read, escapes decoded: a value that
// is not UTF-8, or holds control characters, is refused by its place.
TEST_F(Load, TextValuesMustBeCleanText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("gemini:\n  voice_name: Puck\0_\n", 29), "2. satir, 19. sutun: NUL bayti; dosya UTF-8 metin degil"},
      {"gemini:\n  voice_name: \"Puck\\a\"\n", "gemini.voice_name 'Puck\\x07': expected a text without control characters"},
      {"ui:\n  favorites: [en, \"\\e[0m\"]\n", "ui.favorites ['en', '\\x1b[0m']: expected a text without control characters"},
      {"audio:\n  headphones: \"a\\x85b\"\n", "audio.headphones 'a\\x85b': expected a text without control characters"},
      {"listener:\n  allow_interruption: \"\\0\"\n",
       "listener.allow_interruption '\\x00': expected a text without control characters"},
      {",", "1. satir, 1. sutun: belgeden sonra beklenmeyen icerik: ','"},
      {"gemini:\n  style_instruction: \"one\\n\\ttwo\\r\"\n", "(loaded)"},
  };
  for (const auto& [text, message] : cases) {
    local(text);
    // The reader's refusals and a refused value name the file by its whole path alike.
    EXPECT_EQ(load_error(), message == "(loaded)" ? message : in_local(": " + message)) << text;
  }
}

TEST_F(Load, ARefusedValueNamesTheFileThatHeldIt) {
  const std::string bad = "audio.monitor_volume 'abc': expected a number";
  base("audio:\n  monitor_volume: abc\n");
  EXPECT_EQ(load_error(), in_base(": " + bad));
  // The override file's value is the one read.
  local("audio:\n  monitor_volume: abc\n");
  EXPECT_EQ(load_error(), in_local(": " + bad));
  base("");
  local("");
  // The environment's overrides: from the key file or the process.
  env_file("ZORVIK_API_BASE=ftp://x\n");
  EXPECT_EQ(load_error(), (dir_ / ".env").string() + " ZORVIK_API_BASE: relay.api_base 'ftp://x': expected an http(s):// URL");
  base("relay:\n  api_base: ftp://y\n");
  unset_env("ZORVIK_API_BASE");
  env_file("");
  EXPECT_EQ(load_error(), in_base(": relay.api_base 'ftp://y': expected an http(s):// URL"));
  base("ui:\n  theme: neon\n");
  EXPECT_EQ(load_error(), in_base(": ui.theme 'neon': expected auto, dark or light"));
}

TEST_F(Load, AcceptedKeysThatNothingReads) {
  local("audio:\n  frame_ms: 20\nvrchat:\n  chatbox_show_source: true\n  typing_indicator: false\n"
        "translator:\n  barge_in: true\nllm:\n  effort: high\nemotes:\n  osc_root: /avatar\n"
        "listener:\n  allow_interruption: on\n");
  const Config cfg = load();
  EXPECT_EQ(cfg.audio.frame_ms, 20);
  EXPECT_TRUE(cfg.translator.barge_in);
  EXPECT_EQ(cfg.emotes.osc_root, "/avatar");
  EXPECT_EQ(cfg.listener.interruption_mode(), "on");  // unquoted on is a boolean
}

// A hand-written override file whose anchors are named `levels` deep, each
// list holding four aliases of the one before: small as written, a copy per
// alias once written out.
std::string aliased_file(int levels, const std::string& word) {
  std::string text = "ui:\n  theme: light\nx0: &a0 [" + word + ", " + word + ", " + word + ", " + word + "]\n";
  for (int i = 1; i <= levels; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "x" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev + ", " + prev + ", " +
            prev + "]\n";
  }
  return text;
}

// The writer writes aliases out as copies: a file that would grow far past
// what the user wrote, or past what the writer may write, is refused at
// load with its name and the bound, instead of growing at the first panel
// change or making every panel change fail to save.
TEST_F(Load, AFileWhoseAliasesWouldGrowItFarIsRefusedNamingTheBound) {
  struct Case {
    std::string text;
    std::string bound;  // part of the message
  };
  const Case cases[] = {
      {aliased_file(5, "abcdefghij"), "(en cok 16 kati)"},
      {aliased_file(6, std::string(60, 'w')), "(en cok 1048576 bayt)"},
  };
  for (const auto& c : cases) {
    local(c.text);
    const std::string error = load_error();
    EXPECT_EQ(error.rfind(in_local(": takma adlar acilinca"), 0), 0u) << error;
    EXPECT_NE(error.find(c.bound), std::string::npos) << error;
    EXPECT_LT(c.text.size(), 1500u);
    // The panel's save refuses it the same way, and leaves it as written.
    EXPECT_THROW(save_local({{"ui", {{"theme", "dark"}}}}, dir_ / "config.local.yaml"), InvalidValue);
    EXPECT_EQ(testing::read_text(dir_ / "config.local.yaml"), c.text);
  }
}

// Aliases that keep a file near its own size load, and save with every
// value kept.
TEST_F(Load, AFileWithAFewAliasesLoadsAndSavesWithEveryValueKept) {
  local("audio: &shared\n  headphones: Phones\n  room_volume: 0.25\nui:\n  favorites: &langs [tr, en, de]\n"
        "spare: *shared\nother: *langs\n");
  const std::size_t size = testing::read_text(dir_ / "config.local.yaml").size();
  EXPECT_EQ(load().audio.headphones, DeviceSpec("Phones"));
  save_local({{"ui", {{"theme", "dark"}}}}, dir_ / "config.local.yaml");
  const Config cfg = load();
  EXPECT_EQ(cfg.audio.headphones, DeviceSpec("Phones"));
  EXPECT_DOUBLE_EQ(cfg.audio.room_volume, 0.25);
  EXPECT_EQ(cfg.ui.favorites, (std::vector<std::string>{"tr", "en", "de"}));
  EXPECT_EQ(cfg.ui.theme, "dark");
  const json saved = read_yaml(dir_ / "config.local.yaml");
  EXPECT_EQ(saved["spare"], saved["audio"]);
  EXPECT_EQ(saved["other"], saved["ui"]["favorites"]);
  EXPECT_LT(testing::read_text(dir_ / "config.local.yaml").size(), 4 * size);
}

// Only a plain file is read as settings: anything else is named, and
// nothing blocks on it (a FIFO nobody writes would hang a plain open).
TEST_F(Load, ASettingsFileThatIsNotAPlainFileIsNamedWithoutBlocking) {
  namespace fs = std::filesystem;
  struct Case {
    std::string file;  // in the test's folder
    std::function<void(const fs::path&)> make;
    std::string says;
  };
  const Case cases[] = {
      {"config.local.yaml", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       ": bir dosya degil, bir FIFO (adli boru)"},
      {"config.local.yaml", [](const fs::path& p) { fs::create_directory(p); }, ": bir dosya degil, bir klasor"},
      {"config.local.yaml", [](const fs::path& p) { fs::create_symlink("gone/config.yaml", p); },
       ": baglanti bos yere gosteriyor (gone/config.yaml)"},
      {"config.local.yaml", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, ": bir dosya degil, bir aygit"},
      {".env", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ": bir dosya degil, bir FIFO"},
      {".env", [](const fs::path& p) { fs::create_directory(p); }, ": bir dosya degil, bir klasor"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_ / c.file;
    fs::remove_all(path);
    c.make(path);
    EXPECT_EQ(load_error().rfind(path.string() + c.says, 0), 0u) << load_error();
    fs::remove_all(path);
  }
  EXPECT_NO_THROW(load());
}

// A key file is UTF-8 text: a leading byte order mark is no part of the
// first name, and a file in another encoding is named, not read as no key.
TEST_F(Load, TheKeyFileIsReadAsUtf8Text) {
  env_file("\xEF\xBB\xBFGEMINI_API_KEY=bom-key\nANTHROPIC_API_KEY=second\n");
  Config cfg = load();
  EXPECT_EQ(cfg.gemini_api_key, "bom-key");
  EXPECT_EQ(cfg.anthropic_api_key, "second");

  const std::string env = (dir_ / ".env").string();
  const std::pair<std::string, std::string> refused[] = {
      {std::string("\xFF\xFEG\0E\0M\0=\0x\0", 12), ": UTF-16 olarak kaydedilmis"},
      {std::string("G\0E\0M\0=\0x\0\n\0", 12), ": UTF-16 olarak kaydedilmis"},
      {"GEMINI_API_KEY=\x80\x81\xfe\n", ": UTF-8 metin degil"},
  };
  for (const auto& [text, says] : refused) {
    CleanEnv clean;
    env_file(text);
    EXPECT_EQ(load_error().rfind(env + says, 0), 0u) << load_error();
  }
}

// One bound for reading and saving: a file loads only when the panel's
// save could write it back (its comment line counted), and a file past it
// is refused with the cause it has.
TEST_F(Load, ASettingsFileLoadsOnlyWhenTheSaveCouldWriteItBack) {
  const std::size_t bound = MAX_YAML_BYTES;
  // The file as the save writes it, `n` bytes of text under an unused name.
  auto saved = [](std::size_t n, bool header) {
    return std::string(header ? LOCAL_HEADER : "") + write_yaml(json{{"spare", std::string(n, 'x')}});
  };
  const std::size_t edge = bound - saved(1, true).size() + 1;
  ASSERT_EQ(saved(edge, true).size(), bound);
  // Written out, each value gets a line and an indent of two per level.
  std::string nested = "spare: " + std::string(61, '[');
  for (int i = 0; i < 8600; ++i) nested += "1,";
  nested += "1" + std::string(61, ']') + "\n";
  std::string flat = "spare: [";
  for (int i = 0; i < 131'000; ++i) flat += "1,";
  flat += "1]\n";
  struct Case {
    std::string name;
    std::string text;
    std::string refusal;  // empty: loads
  };
  const Case cases[] = {
      {"at the bound", saved(edge, true), ""},
      {"one byte past it", saved(edge + 1, true), ": dosya cok buyuk (en cok 1048576 bayt)"},
      {"past it once the comment line is added", saved(edge + 1, false),
       ": kaydedilince 1048577 bayt olur; en cok 1048576 bayt yazilabilir"},
      {"nested flow lists, small as typed", nested, ": kaydedilince "},
      {"a flat list of too many values, no alias", flat, ": cok fazla deger (en cok 100000 deger)"},
  };
  for (const auto& c : cases) {
    local(c.text);
    const std::string error = load_error();
    if (c.refusal.empty()) {
      EXPECT_EQ(error, "(loaded)") << c.name;
      // A change that would take it past the bound is refused by the save
      // with the same bound, and the file stays as it was.
      try {
        save_local({{"ui", {{"theme", "dark"}}}}, dir_ / "config.local.yaml");
        ADD_FAILURE() << "saved past the bound";
      } catch (const InvalidValue& e) {
        EXPECT_EQ(std::string(e.what()), "yazilamayan ayarlar: cok buyuk (en cok 1048576 bayt)");
      }
      EXPECT_EQ(testing::read_text(dir_ / "config.local.yaml"), c.text);
    } else {
      EXPECT_EQ(error.rfind(in_local(c.refusal), 0), 0u) << c.name << ": " << error;
      EXPECT_EQ(error.find("takma ad"), std::string::npos) << c.name << ": " << error;
    }
  }
  EXPECT_LT(nested.size(), 20'000u);
}

TEST(MigrateLegacy, Table) {
  struct Case {
    json raw;
    json want;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {{{"listener", {{"hear_device", nullptr}}}},
       {{"listener", json::object()}, {"audio", {{"headphones", "default"}}}},
       {"listener.hear_device -> audio.headphones"}},
      {{{"listener", {{"hear_device", "X"}}}, {"audio", {{"headphones", "Y"}}}},
       {{"listener", json::object()}, {"audio", {{"headphones", "Y"}}}},
       {"listener.hear_device -> audio.headphones"}},
      {{{"audio", {{"monitor_device", "M"}}}, {"listener", {{"hear_device", "H"}}}},
       {{"listener", json::object()}, {"audio", {{"headphones", "M"}}}},
       {"audio.monitor_device -> audio.headphones", "listener.hear_device -> audio.headphones"}},
      {{{"listener", {{"room_to_headphones", true}, {"room_input_device", "R"}, {"room_volume", 0.5}}}},
       {{"listener", json::object()}, {"audio", {{"room_device", "R"}, {"room_volume", 0.5}}}},
       {"listener.room_input_device -> audio.room_device", "listener.room_volume -> audio.room_volume",
        "listener.room_to_headphones kaldirildi (oda sesi artik audio.room_device ile akar)"}},
      {{{"listener", {{"mic_passthrough", false}, {"mic_passthrough_gain", 2}}}, {"audio", nullptr}},
       {{"listener", json::object()}, {"audio", {{"mic_passthrough", false}, {"mic_passthrough_gain", 2}}}},
       {"listener.mic_passthrough -> audio.mic_passthrough",
        "listener.mic_passthrough_gain -> audio.mic_passthrough_gain"}},
      {{{"listener", "not a mapping"}}, {{"listener", "not a mapping"}}, {}},
  };
  for (const auto& c : cases) {
    json raw = c.raw;
    EXPECT_EQ(migrate_legacy(raw), c.notes) << c.raw.dump();
    EXPECT_EQ(raw, c.want) << c.raw.dump();
  }
  json broken = {{"listener", {{"hear_device", "X"}}}, {"audio", {1, 2}}};
  EXPECT_THROW(migrate_legacy(broken), InvalidValue);
}

TEST_F(Load, LegacyKeysMoveAtLoadWithoutRewritingFiles) {
  local("listener:\n  hear_device: Phones\n  room_to_headphones: true\n");
  const std::string before = testing::read_text(dir_ / "config.local.yaml");
  const Config cfg = load();
  EXPECT_EQ(cfg.audio.headphones, DeviceSpec("Phones"));
  EXPECT_EQ(testing::read_text(dir_ / "config.local.yaml"), before);
}

// The shipped base file names every new key of the old-key table: an
// override file in the older layout keeps the user's choices all the same,
// row by row (the old key gives way only to a new key of its own file or of
// the file over it).
TEST_F(Load, OldKeysOfTheOverrideFileBeatTheShippedBaseFile) {
  const std::filesystem::path shipped = std::filesystem::path(ZORVIK_SOURCE_DIR) / "config.yaml";
  const json shipped_audio = read_yaml(shipped)["audio"];
  auto load_over_shipped = [&] { return load_config(shipped, dir_ / "config.local.yaml", dir_ / ".env"); };
  struct Row {
    std::string local;
    std::string key;  // of audio
    json want;
  };
  const std::vector<Row> rows = {
      {"audio:\n  monitor_device: MyPhones\n", "headphones", "MyPhones"},
      {"listener:\n  hear_device: MyPhones\n", "headphones", "MyPhones"},
      {"listener:\n  room_input_device: MyRoom\n", "room_device", "MyRoom"},
      {"listener:\n  room_volume: 0.25\n", "room_volume", 0.25},
      {"listener:\n  mic_passthrough: false\n", "mic_passthrough", false},
      {"listener:\n  mic_passthrough_gain: 1.5\n", "mic_passthrough_gain", 1.5},
      // The removed key leaves the shipped values.
      {"listener:\n  room_to_headphones: true\n", "room_device", shipped_audio["room_device"]},
      // Both old layouts at once: as within one file, the first row wins.
      {"audio:\n  monitor_device: M\nlistener:\n  hear_device: H\n", "headphones", "M"},
      // The override file's own new key beats its old key.
      {"audio:\n  headphones: New\nlistener:\n  hear_device: Old\n", "headphones", "New"},
  };
  for (const auto& row : rows) {
    local(row.local);
    const Config cfg = load_over_shipped();
    EXPECT_EQ(get_value(cfg, "audio", row.key), row.want) << row.local;
    for (const auto& info : find_section("audio")->fields) {
      if (info.name == row.key) continue;
      EXPECT_EQ(get_value(cfg, "audio", info.name), shipped_audio[std::string(info.name)]) << row.local << info.name;
    }
  }
  // The shipped file does hold a different value for each row's key.
  for (const char* key : {"headphones", "room_volume", "mic_passthrough", "mic_passthrough_gain"}) {
    ASSERT_TRUE(shipped_audio.contains(key)) << key;
  }
  EXPECT_NE(shipped_audio["headphones"], "MyPhones");
  EXPECT_NE(shipped_audio["room_volume"], 0.25);
  EXPECT_NE(shipped_audio["mic_passthrough"], false);
  EXPECT_NE(shipped_audio["mic_passthrough_gain"], 1.5);

  // An old key of the base file gives way to the override file's new key,
  // and moves when the override file has none.
  base("listener:\n  hear_device: BaseOld\n  room_volume: 0.5\n");
  local("audio:\n  headphones: LocalNew\n");
  Config cfg = load();
  EXPECT_EQ(cfg.audio.headphones, DeviceSpec("LocalNew"));
  EXPECT_EQ(cfg.audio.room_volume, 0.5);
  // An old key beside a section the override file emptied: the moved key,
  // and defaults for the rest of the section.
  base("audio:\n  room_volume: 0.3\n  headphones: BaseNew\n");
  local("audio:\nlistener:\n  hear_device: MyPhones\n");
  cfg = load();
  EXPECT_EQ(cfg.audio.headphones, DeviceSpec("MyPhones"));
  EXPECT_EQ(cfg.audio.room_volume, AudioCfg{}.room_volume);
  // A section that cannot take the moved key is refused, naming its file.
  local("listener:\n  hear_device: X\naudio: [1, 2]\n");
  EXPECT_EQ(load_error(), in_local(" -> audio bolumu sozluk olmali; listener.hear_device tasinamadi"));
}

TEST(Validate, Messages) {
  const std::vector<std::pair<std::function<void(Config&)>, std::string>> cases = {
      {[](Config& c) { c.product.profile = "pro"; }, "product.profile 'pro': expected one of consumer, developer"},
      {[](Config& c) { c.ui.language = "EN"; }, "ui.language 'EN': expected auto, en or tr"},
      {[](Config& c) { c.ui.theme = "blue"; }, "ui.theme 'blue': expected auto, dark or light"},
      {[](Config& c) { c.relay.api_base = "HTTPS://relay.example.com"; },
       "relay.api_base 'HTTPS://relay.example.com': expected an http(s):// URL"},
      {[](Config& c) { c.relay.api_base = ""; }, "relay.api_base '': expected an http(s):// URL"},
      // The value as the clients get it, white space included.
      {[](Config& c) { c.relay.api_base = "  "; }, "relay.api_base '  ': expected an http(s):// URL"},
      {[](Config& c) { c.relay.api_base = "http://relay.example.com"; },
       "relay.api_base 'http://relay.example.com': plain http is allowed only to this computer (127.0.0.1, ::1, "
       "localhost); relay.example.com needs https://"},
      // The account client's refusals, each with its reason.
      {[](Config& c) { c.relay.api_base = "http://LOCALHOST:3010"; },
       "relay.api_base 'http://LOCALHOST:3010': plain http is allowed only to this computer (127.0.0.1, ::1, "
       "localhost); LOCALHOST needs https://"},
      {[](Config& c) { c.relay.api_base = "https://u@host"; }, "relay.api_base 'https://u@host': user information in a URL"},
      {[](Config& c) { c.relay.api_base = "https://host:65536"; }, "relay.api_base 'https://host:65536': bad port"},
      {[](Config& c) {
         c.product.profile = "pro";
         c.ui.theme = "blue";
       },
       "product.profile 'pro': expected one of consumer, developer"},
  };
  for (const auto& [change, message] : cases) {
    Config cfg;
    change(cfg);
    try {
      validate(cfg);
      ADD_FAILURE() << message;
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  for (const std::string ok : {"https://relay.example.com", "http://127.0.0.1:3010", "http://127.8.9.1/x",
                               "http://localhost:3010", "http://[::1]:3010/", "https://relay.example.com:8443/v1/"}) {
    Config cfg;
    cfg.relay.api_base = ok;
    EXPECT_NO_THROW(validate(cfg)) << ok;
  }
  Config off;
  off.relay.enabled = false;
  off.relay.api_base = "HTTPS://whatever";
  EXPECT_NO_THROW(validate(off));
  for (const std::string bad : {"http://128.0.0.1", "http://localhost.example.com", "http://127.0.0.1.example.com",
                                "http://user@localhost/", "https://h:8x/", "https:///v1", "http://[::1/"}) {
    Config cfg;
    cfg.relay.api_base = bad;
    EXPECT_THROW(validate(cfg), InvalidValue) << bad;
  }
}

TEST(EnvFlag, Values) {
  for (const char* yes : {"1", "true", "ON", " Yes "}) EXPECT_TRUE(env_flag(yes)) << yes;
  for (const char* no : {"0", "no", "off", "2", "", "y"}) EXPECT_FALSE(env_flag(no)) << no;
}

}  // namespace
}  // namespace zorvik::config
