#pragma once
// The settings record of a process and its sixteen sections.
//
// `load_config` builds one `Config` per process start from the record
// defaults below, the base file `config.yaml` beside the program, the
// per-user override file `config.local.yaml` and the key file `.env` in the
// data folder, and the environment. The record is a plain value: a copy is a
// deep copy (the listen slot runs on its own copy). It carries no lock.
//
// Every section is described by a field table (name and type, in declaration
// order; the default is the field's value in a default-made record). The
// table drives building a section from YAML, the refusal of unknown keys and
// of values of the wrong type, saving, and access by section and key name.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zorvik/config/errors.h"

namespace zorvik::config {

// ---------------------------------------------------------------------------
// Field value kinds beyond the plain ones.

// An audio endpoint as the settings name it: none (the system default), a
// device index, or a text ("default" or a case-insensitive part of an
// endpoint name).
class DeviceSpec {
 public:
  DeviceSpec() = default;
  DeviceSpec(std::nullopt_t) {}
  DeviceSpec(int index) : value_(index) {}
  DeviceSpec(std::string name) : value_(std::move(name)) {}
  DeviceSpec(const char* name) : value_(std::string(name)) {}

  bool is_none() const { return std::holds_alternative<std::monostate>(value_); }
  bool is_index() const { return std::holds_alternative<int>(value_); }
  bool is_name() const { return std::holds_alternative<std::string>(value_); }
  // Only valid for the matching kind.
  int index() const { return std::get<int>(value_); }
  const std::string& name() const { return std::get<std::string>(value_); }

  const std::variant<std::monostate, int, std::string>& value() const { return value_; }
  // For messages: "None", the index, or the name.
  std::string to_string() const;

  friend bool operator==(const DeviceSpec&, const DeviceSpec&) = default;

 private:
  std::variant<std::monostate, int, std::string> value_;
};

// A setting that a file may give as a boolean or as a text
// (`listener.allow_interruption`).
using FlagOrText = std::variant<bool, std::string>;

// ---------------------------------------------------------------------------
// Value sets.

// Allowed values of `product.profile`.
inline constexpr std::array<std::string_view, 2> PROFILES = {"consumer", "developer"};
// Ways in which the assistant listens for its wake words (`listener.wake_gate`).
inline constexpr std::array<std::string_view, 2> WAKE_GATES = {"whisper", "gemini"};

// ---------------------------------------------------------------------------
// System sections.

struct ProductCfg {
  std::string profile = "consumer";
};

struct RelayCfg {
  bool enabled = true;
  std::string api_base = "http://127.0.0.1:3010";
};

struct AccountCfg {
  std::optional<std::string> google_client_id;
  std::optional<std::string> google_client_secret;
  std::optional<std::string> dev_email;
};

struct UiCfg {
  std::string language = "auto";
  std::string theme = "dark";
  std::vector<std::string> favorites = {"en", "ja", "ko", "es", "de", "fr", "pt", "ru", "zh"};
};

struct AudioCfg {
  DeviceSpec input_device;
  DeviceSpec output_device = "CABLE Input";
  DeviceSpec room_device;
  DeviceSpec headphones = "default";
  double room_volume = 0.8;
  bool monitor_enabled = true;
  double monitor_volume = 0.3;
  double output_gain = 1.0;
  bool mic_passthrough = true;
  double mic_passthrough_gain = 1.0;
  int frame_ms = 32;

  // The monitor level: `monitor_volume` (unclamped) while the monitor is on.
  double monitor_gain() const { return monitor_enabled ? monitor_volume : 0.0; }
};

struct VadCfg {
  double threshold = 0.5;
  int min_speech_ms = 250;
  int min_silence_ms = 420;
  int max_utterance_ms = 15000;
  int pre_roll_ms = 300;
};

// ---------------------------------------------------------------------------
// Sections of the optional pipelines.

struct SttCfg {
  std::string model = "large-v3-turbo";
  std::string device = "cuda";
  std::string compute_type = "int8_float16";
  std::optional<std::string> source_language;
  int beam_size = 1;
};

struct LlmCfg {
  std::string model = "claude-opus-5";
  bool fast_mode = true;
  std::string effort = "low";
  std::string thinking = "off";
  int max_tokens = 400;
  int history_turns = 6;
};

struct TtsCfg {
  std::string provider = "elevenlabs";
  std::string voice_id = "EXAVITQu4vr4xnSDxMaL";
  std::string model_id = "eleven_flash_v2_5";
  int output_samplerate = 24000;
  double stability = 0.4;
  double similarity_boost = 0.75;
  double speed = 1.0;
};

struct VoiceCfg {
  std::optional<std::string> voice_id;
  std::string voice_name;
  std::string model_id = "eleven_multilingual_sts_v2";
  int output_samplerate = 24000;
  double stability = 0.5;
  double similarity_boost = 0.8;
  double style = 0.0;
  bool speaker_boost = true;
  bool remove_background_noise = false;
  int min_speech_ms = 160;
  int min_silence_ms = 400;
  int max_utterance_ms = 8000;
  int pre_roll_ms = 200;
  int parallel = 2;
  int max_pending = 4;
};

// ---------------------------------------------------------------------------
// The game's OSC link.

struct VrchatCfg {
  bool osc_enabled = true;
  std::string osc_host = "127.0.0.1";
  int osc_port = 9000;
  bool chatbox = true;
  bool chatbox_show_source = false;
  double chatbox_min_interval = 1.3;
  bool typing_indicator = true;
};

// ---------------------------------------------------------------------------
// Sections of the two slots.

struct TranslatorCfg {
  std::string backend = "gemini_live";
  std::optional<std::string> source_language = "tr";
  std::string target_language = "en";
  bool auto_target_switch = true;
  bool speak_translation = true;
  bool barge_in = false;
  bool speech_gate = true;
  int gate_pre_roll_ms = 320;
  int gate_hangover_ms = 2000;
  int gate_min_speech_ms = 96;
  double idle_stop_s = 600.0;
};

struct ListenerCfg {
  std::string behavior = "understand";
  std::optional<std::string> loopback_device;
  double hear_volume = 0.9;
  bool hear_audio = true;
  std::string my_language = "tr";
  std::string reply_language = "match";
  std::vector<std::string> wake_words = {"asistan", "assistant", "zorvik", "zor vik"};
  std::vector<std::string> sleep_words = {
      "sonlandır",  "konuşmayı bitir", "sohbeti bitir", "teşekkürler yeter",
      "bu kadar yeter", "görüşürüz",   "hoşça kal",     "goodbye",
      "that's all", "stop listening",  "go to sleep"};
  double wake_timeout_s = 8.0;
  double follow_up_s = 20.0;
  std::string wake_gate = "whisper";
  bool speak_to_vrchat = true;
  std::string stt_model = "base";
  std::string stt_device = "cpu";
  std::optional<std::string> voice_name = "Charon";
  int turn_silence_ms = 800;
  FlagOrText allow_interruption = std::string("auto");
  int answer_hold_ms = 1500;
  double stale_reconnect_s = 45.0;
  std::string dialog_model = "gemini-3.1-flash-live-preview";
  bool proactive_audio = true;
  double max_turn_s = 12.0;
  int turn_gap_ms = 800;
  double quiet_reset_s = 45.0;
  double context_age_s = 90.0;
  double context_age_gap_s = 1.5;
  bool topic_cut = true;
  double topic_gap_s = 12.0;
  int topic_language_turns = 2;
  int topic_max_turns = 10;
  double topic_min_interval_s = 20.0;
  int context_tokens = 16000;
  std::optional<int> tpm_budget;
  std::string feedback_mode = "auto";
  int feedback_guard_ms = 400;
  double max_mute_s = 6.0;
  bool chatbox = false;

  // `allow_interruption` read as "on", "off" or "auto": a boolean means on
  // or off; a text is trimmed and lower-cased, then on/true/yes mean "on",
  // off/false/no mean "off", anything else "auto".
  std::string interruption_mode() const;
};

struct GeminiCfg {
  std::string model = "gemini-3.5-live-translate-preview";
  bool echo_target_language = true;
  int context_tokens = 4000;
  std::string tier = "free";
  std::optional<int> tpm_budget;
  bool expressive = true;
  std::optional<std::string> style_instruction;
  std::optional<std::string> voice_name;
};

// ---------------------------------------------------------------------------
// Avatar emotes and the panel window.

struct EmotesCfg {
  bool enabled = false;
  std::optional<std::string> osc_root;
  bool listen_enabled = true;
  int listen_port = 9001;
  std::string source = "text";
  double min_confidence = 0.35;
  double intensity = 0.85;
  double hold_s = 2.4;
  double attack_s = 0.18;
  double decay_s = 0.8;
  double rate_hz = 10.0;
  bool gestures = true;
  double gesture_cooldown_s = 25.0;
  double speaking_life = 0.28;
  bool drive_mouth = false;
};

struct OverlayCfg {
  bool enabled = true;
  std::string host = "127.0.0.1";
  int port = 9701;
  std::string hotkey = "ctrl+shift+space";
  std::string hotkey_hide = "ctrl+shift+h";
  bool hover_unlock = true;
  std::string anchor = "top-right";
  int margin = 24;
  double opacity = 0.94;
  bool only_with_vrchat = false;
};

// ---------------------------------------------------------------------------
// The record.

struct Config {
  ProductCfg product;
  RelayCfg relay;
  AccountCfg account;
  UiCfg ui;
  AudioCfg audio;
  VadCfg vad;
  SttCfg stt;
  LlmCfg llm;
  TtsCfg tts;
  VoiceCfg voice;
  VrchatCfg vrchat;
  TranslatorCfg translator;
  ListenerCfg listener;
  GeminiCfg gemini;
  EmotesCfg emotes;
  OverlayCfg overlay;
  // The user's own provider keys; set from the environment only.
  std::optional<std::string> anthropic_api_key;
  std::optional<std::string> elevenlabs_api_key;
  std::optional<std::string> gemini_api_key;
  // The key variables whose value in the key file is hidden by the same
  // variable set to nothing (or white space) in the environment, which
  // wins over the file.
  std::vector<std::string> keys_hidden_by_env;

  // The voice-activity model beside the program: <program folder>/models/silero_vad.onnx.
  std::filesystem::path vad_model_path() const;
  // True unless the profile is exactly "developer".
  bool consumer() const { return product.profile != "developer"; }
  bool use_relay() const { return relay.enabled; }
};

// ---------------------------------------------------------------------------
// Field tables and access by name.

enum class FieldType {
  text,           // std::string
  optional_text,  // std::optional<std::string>
  integer,        // int
  optional_integer,  // std::optional<int>
  number,         // double (a file may give an integer)
  flag,           // bool
  text_list,      // std::vector<std::string>
  device,         // DeviceSpec
  flag_or_text,   // FlagOrText
};

struct FieldInfo {
  std::string_view name;
  FieldType type;
};

struct SectionInfo {
  std::string_view name;    // "audio"
  std::string_view record;  // "AudioCfg"
  std::vector<FieldInfo> fields;  // in declaration order

  const FieldInfo* find(std::string_view key) const;
  std::vector<std::string> field_names() const;
};

// The sixteen sections, in the order of `Config`.
const std::vector<SectionInfo>& sections();
// The section of that name, or nullptr.
const SectionInfo* find_section(std::string_view name);

// Reads one field as plain data (null, boolean, integer, number, text or a
// list of texts). Throws InvalidValue for an unknown section or key.
nlohmann::json get_value(const Config& cfg, std::string_view section, std::string_view key);
// Sets one field from plain data; the value must fit the field's type
// (an integer is accepted for a number). Throws InvalidValue, naming
// "section.key", and leaves the field unchanged when it does not.
void set_value(Config& cfg, std::string_view section, std::string_view key, const nlohmann::json& value);
// The whole section as a mapping of its fields.
nlohmann::json section_values(const Config& cfg, std::string_view section);

// ---------------------------------------------------------------------------
// Folders and files.

// The program folder, which holds config.yaml and the models folder.
const std::filesystem::path& root();
// config.local.yaml in the data folder.
std::filesystem::path local_path();
// .env in the data folder.
std::filesystem::path env_path();
// Where signing in happens and the way without an account (the user's own
// key with the relay off), naming the two files: one line for the user.
std::string sign_in_hint();

// ---------------------------------------------------------------------------
// Loading.

// Builds the settings: record defaults, then the base file (`path`, or
// config.yaml in `root()` when empty), then the override file (`local_path`,
// or `local_path()` when empty), then the environment, which the key file
// (`env_file`, or `env_path()` when empty) may supply without overriding a
// variable already set. Old keys are moved within their own file before the
// files are merged, so an old key gives way only to the new key of the same
// file or of the override file, never to the base file's; the result is
// validated.
// Throws InvalidValue (or a file error) and never returns a partial record.
// Loading writes no file.
Config load_config(const std::filesystem::path& path = {},
                   const std::filesystem::path& local_path = {},
                   const std::filesystem::path& env_file = {});

// Moves keys of the older layout inside the raw settings tree (a mapping of
// sections) and returns one note per key met, in table order.
std::vector<std::string> migrate_legacy(nlohmann::json& raw);

// The truth of an environment switch: "1", "true", "on" or "yes" after
// trimming and lower-casing.
bool env_flag(std::string_view value);

// Applies ZORVIK_PROFILE, ZORVIK_RELAY and ZORVIK_API_BASE to `cfg`.
void apply_env_overrides(Config& cfg);

// Checks the profile, the interface language and theme, the relay base
// address (check_address_setting, while the relay is on) and the OSC port
// (1-65535); throws InvalidValue at the first bad value.
void validate(const Config& cfg);

// Why `vrchat.osc_port` cannot be `port` ("vrchat.osc_port must be ..."),
// empty for a port from 1 to 65535. The check command reports the same.
std::string osc_port_refusal(int port);

// The rule of an address setting, the one its clients open it by
// (text::check_url_allowed): throws InvalidValue "<setting> '<value>':
// <reason>" for an address they would refuse.
void check_address_setting(std::string_view setting, std::string_view value);

// What the control server refuses of its address at its start, in the
// order it checks them (host, then port): a host that is not one of the
// loopback names it accepts, a port outside 0-65535. Empty: it may listen
// there. The check command reports the same.
std::vector<std::string> overlay_address_refusals(const std::string& host, int port);
// The first of those refusals as InvalidValue.
void check_overlay_address(const std::string& host, int port);

// ---------------------------------------------------------------------------
// Saving.

// Merges `updates` (a mapping from section to a mapping from key to value)
// into the override file (`path`, or `local_path()` when empty) and rewrites
// it. The whole set is checked first (section, keys, value types); a refused
// set or an unreadable existing file writes nothing.
void save_local(const nlohmann::json& updates, const std::filesystem::path& path = {});
// The check of save_local alone: throws InvalidValue for a set it refuses.
void check_local_updates(const nlohmann::json& updates);

// Sets NAME=value in the key file (`path`, or `env_path()` when empty),
// replacing the first line of that name or appending one, and then in this
// process's environment. The file is private to the user (mode 0600). What
// is written reads back as written: a value with white space at either end
// or in matching quotes is quoted, and a file that would pass the reader's
// bound (MAX_ENV_BYTES) is refused with InvalidValue, writing nothing.
void save_env(std::string_view name, std::string_view value, const std::filesystem::path& path = {});

}  // namespace zorvik::config
