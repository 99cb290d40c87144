// The settings record: defaults, field tables, copies and access by name.
#include "zorvik/config/config.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "zorvik/app/paths.h"

namespace zorvik::config {
namespace {

using nlohmann::json;

// Order matters as well as content: sections are compared by position. Adding, removing or moving
// a section or field means changing this table too.
TEST(ConfigRecord, SectionsAndFieldCountsInOrder) {
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"product", 1}, {"relay", 2},  {"account", 3},  {"ui", 3},          {"audio", 11},    {"vad", 5},
      {"stt", 5},     {"llm", 6},    {"tts", 7},      {"voice", 15},      {"vrchat", 7},    {"translator", 11},
      {"listener", 37}, {"gemini", 8}, {"emotes", 15}, {"overlay", 10}};
  // This one is an assertion that stops the test, since the loop below indexes sections() by the
  // expected size and would run past the end of a shorter list.
  ASSERT_EQ(sections().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sections()[i].name, expected[i].first);
    EXPECT_EQ(sections()[i].fields.size(), expected[i].second) << expected[i].first;
  }
  EXPECT_EQ(find_section("audio")->record, "AudioCfg");
  EXPECT_EQ(find_section("audio")->field_names().front(), "input_device");
  EXPECT_EQ(find_section("audio")->field_names().back(), "frame_ms");
  EXPECT_EQ(find_section("nope"), nullptr);
}

// Every field of every section reads back through the table what the
// record holds by default (and the table names no field twice).
TEST(ConfigRecord, DefaultsThroughTheFieldTable) {
  const Config cfg;
  // A sample of defaults, compared as JSON so that null and empty text stay distinct:
  // voice.voice_id is null, while voice.voice_name is "".
  const std::vector<std::tuple<std::string, std::string, json>> cases = {
      {"product", "profile", "consumer"},
      {"relay", "enabled", true},
      {"relay", "api_base", "http://127.0.0.1:3010"},
      {"account", "dev_email", nullptr},
      {"ui", "favorites", json::array({"en", "ja", "ko", "es", "de", "fr", "pt", "ru", "zh"})},
      {"audio", "input_device", nullptr},
      {"audio", "output_device", "CABLE Input"},
      {"audio", "headphones", "default"},
      {"audio", "monitor_volume", 0.3},
      {"vad", "min_silence_ms", 420},
      {"stt", "compute_type", "int8_float16"},
      {"llm", "model", "claude-opus-5"},
      {"tts", "similarity_boost", 0.75},
      {"voice", "voice_id", nullptr},
      {"voice", "voice_name", ""},
      {"voice", "model_id", "eleven_multilingual_sts_v2"},
      {"vrchat", "chatbox_min_interval", 1.3},
      {"translator", "source_language", "tr"},
      {"translator", "idle_stop_s", 600.0},
      {"listener", "wake_words", json::array({"asistan", "assistant", "zorvik", "zor vik"})},
      {"listener", "allow_interruption", "auto"},
      {"listener", "voice_name", "Charon"},
      {"listener", "tpm_budget", nullptr},
      {"listener", "dialog_model", "gemini-3.1-flash-live-preview"},
      {"gemini", "model", "gemini-3.5-live-translate-preview"},
      {"gemini", "context_tokens", 4000},
      {"emotes", "listen_port", 9001},
      {"emotes", "speaking_life", 0.28},
      {"overlay", "port", 9701},
      {"overlay", "opacity", 0.94},
  };
  for (const auto& [section, key, value] : cases) {
    EXPECT_EQ(get_value(cfg, section, key), value) << section << "." << key;
  }
  EXPECT_EQ(cfg.listener.sleep_words.size(), 11u);
  EXPECT_EQ(cfg.listener.sleep_words.front(), "sonlandır");
  EXPECT_EQ(cfg.listener.sleep_words.back(), "go to sleep");
  for (const auto& s : sections()) {
    std::set<std::string> names;
    // insert() reports false in its second part when the name is already in the set, so a repeated
    // field fails with its section and name.
    for (const auto& f : s.fields) EXPECT_TRUE(names.insert(std::string(f.name)).second) << s.name << "." << f.name;
    EXPECT_EQ(section_values(cfg, s.name).size(), s.fields.size());
  }
}

// The one Config is changed step by step, so each check depends on the assignments before it.
TEST(ConfigRecord, DerivedViews) {
  Config cfg;
  EXPECT_TRUE(cfg.consumer());
  EXPECT_TRUE(cfg.use_relay());
  EXPECT_EQ(cfg.vad_model_path(), app::app_dir() / "models" / "silero_vad.onnx");
  cfg.product.profile = "Developer";
  // The profile is compared with case: "Developer" still counts as consumer, and only the
  // lower-case spelling below switches it off.
  EXPECT_TRUE(cfg.consumer());
  cfg.product.profile = "developer";
  EXPECT_FALSE(cfg.consumer());
  cfg.relay.enabled = false;
  EXPECT_FALSE(cfg.use_relay());

  cfg.audio.monitor_volume = 1.7;
  // The gain is the volume as set, not capped at 1.0. Switching the monitor off gives 0.0 even
  // though the volume is still 1.7.
  EXPECT_EQ(cfg.audio.monitor_gain(), 1.7);
  cfg.audio.monitor_enabled = false;
  EXPECT_EQ(cfg.audio.monitor_gain(), 0.0);
}

// Lists are the risky part, as a shared default list would let one record's change show up in
// another. Both ways of getting a second record are tried: separate construction and copying.
TEST(ConfigRecord, CopiesShareNothing) {
  Config a;
  Config b;
  a.ui.favorites.push_back("tr");
  a.relay.enabled = false;
  a.listener.wake_words.push_back("hey");
  EXPECT_EQ(b.ui.favorites.size(), 9u);
  EXPECT_TRUE(b.relay.enabled);
  Config copy = a;
  copy.listener.behavior = "assistant";
  copy.listener.sleep_words.clear();
  EXPECT_EQ(a.listener.behavior, "understand");
  EXPECT_EQ(a.listener.sleep_words.size(), 11u);
  // A record built after a's wake words grew to five still starts with four, so the change did not
  // reach the defaults.
  EXPECT_EQ(Config().listener.wake_words.size(), 4u);
}

// Text is matched without regard to case or surrounding spaces, so "  ON " is on. Unknown or empty
// text falls back to "auto" and is not an error.
TEST(ConfigRecord, InterruptionMode) {
  // The texts are wrapped in std::string because a bare literal is a pointer, which can convert to
  // bool and so be taken for a flag.
  const std::vector<std::pair<FlagOrText, std::string>> cases = {
      {true, "on"},          {false, "off"},         {std::string("  ON "), "on"}, {std::string("yes"), "on"},
      {std::string("True"), "on"}, {std::string("no"), "off"}, {std::string("FALSE"), "off"},
      {std::string("auto"), "auto"}, {std::string("maybe"), "auto"}, {std::string(""), "auto"}};
  for (const auto& [value, mode] : cases) {
    ListenerCfg l;
    l.allow_interruption = value;
    EXPECT_EQ(l.interruption_mode(), mode);
  }
}

// Accepted values come first, then refused ones. A refusal throws InvalidValue with the section,
// key, offending value and expected type, and leaves the field as it was.
TEST(ConfigRecord, SetValueChecksTheFieldType) {
  Config cfg;
  set_value(cfg, "vrchat", "osc_port", 9100);
  EXPECT_EQ(cfg.vrchat.osc_port, 9100);
  set_value(cfg, "audio", "output_gain", 2);  // an integer serves as a number
  EXPECT_EQ(cfg.audio.output_gain, 2.0);
  set_value(cfg, "audio", "input_device", 3);
  EXPECT_EQ(cfg.audio.input_device, DeviceSpec(3));
  set_value(cfg, "audio", "input_device", nullptr);
  EXPECT_TRUE(cfg.audio.input_device.is_none());
  set_value(cfg, "listener", "allow_interruption", false);
  EXPECT_EQ(cfg.listener.interruption_mode(), "off");

  // Values in the messages are written in Python style: True, None and single quotes. Kinds are
  // not converted into each other, so "9000" is no integer and true is no number. 5000000000 is
  // whole but exceeds the 2147483647 a 32-bit int can hold. One wrong item refuses the entire
  // list.
  const std::vector<std::tuple<std::string, std::string, json, std::string>> refused = {
      {"vrchat", "osc_port", "9000", "vrchat.osc_port '9000': expected an integer"},
      {"vrchat", "osc_port", 1.5, "vrchat.osc_port 1.5: expected an integer"},
      {"relay", "enabled", "false", "relay.enabled 'false': expected true or false"},
      {"audio", "room_volume", true, "audio.room_volume True: expected a number"},
      {"ui", "favorites", json::array({"en", false}), "ui.favorites ['en', False]: expected a list of texts"},
      {"ui", "theme", nullptr, "ui.theme None: expected a text"},
      {"gemini", "tpm_budget", 5000000000LL, "gemini.tpm_budget 5000000000: expected an integer or null"},
  };
  for (const auto& [section, key, value, message] : refused) {
    // Held as a separate JSON value, so the comparison after the attempt shows whether a refused
    // write changed anything.
    const json before = get_value(cfg, section, key);
    try {
      set_value(cfg, section, key, value);
      // Reached only if set_value did not throw; without it, a wrongly accepted value could go by
      // with no message being checked.
      ADD_FAILURE() << section << "." << key << " accepted";
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(get_value(cfg, section, key), before);
  }
  // An unknown field on writing and an unknown section on reading raise the same exception type as
  // a value of the wrong kind.
  EXPECT_THROW(set_value(cfg, "audio", "foo", 1), InvalidValue);
  EXPECT_THROW(get_value(cfg, "foo", "bar"), InvalidValue);
}

}  // namespace
}  // namespace zorvik::config
