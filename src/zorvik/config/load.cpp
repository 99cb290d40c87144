// Building the settings from defaults, files and the environment.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include "zorvik/config/config.h"
#include "zorvik/config/env.h"
#include "zorvik/config/fields.h"
#include "zorvik/config/quote.h"
#include "zorvik/config/yaml.h"
#include "zorvik/platform/log.h"
#include "zorvik/text/text.h"
#include "zorvik/text/url.h"

namespace zorvik::config {
namespace {

using nlohmann::json;

struct LegacyKey {
  std::string_view old_section;
  std::string_view old_key;
  std::string_view new_section;  // empty: the key was removed
  std::string_view new_key;
};

constexpr std::array<LegacyKey, 7> LEGACY_KEYS = {{
    {"audio", "monitor_device", "audio", "headphones"},
    {"listener", "hear_device", "audio", "headphones"},
    {"listener", "room_input_device", "audio", "room_device"},
    {"listener", "room_volume", "audio", "room_volume"},
    {"listener", "mic_passthrough", "audio", "mic_passthrough"},
    {"listener", "mic_passthrough_gain", "audio", "mic_passthrough_gain"},
    {"listener", "room_to_headphones", "", ""},
}};

void build_section(const detail::SectionOps& section, const json& raw_in, Config& cfg) {
  if (is_falsy(raw_in)) return;
  if (!raw_in.is_object()) {
    throw InvalidValue("config.yaml -> " + config::quoted(section.record) + " bolumu anahtar: deger sozlugu olmali, bulunan: " +
                       printed(raw_in));
  }
  std::vector<std::string> unknown;
  for (const auto& [key, value] : raw_in.items())
    if (!section.find(key)) unknown.push_back(key);
  if (!unknown.empty()) {
    throw InvalidValue("config.yaml -> " + config::quoted(section.record) + " bolumunde taninmayan anahtar: " +
                       detail::key_list(unknown));
  }
  // Fields in declaration order, so the first bad one is reported the same
  // way every time.
  for (const auto& field : section.fields) {
    auto it = raw_in.find(std::string(field.info.name));
    if (it != raw_in.end()) detail::set_checked(section, field, cfg, *it);
  }
}

// A refusal met in `file`'s tree, which the migration words as of
// "config.yaml", naming the file by its whole path instead.
InvalidValue in_file(const std::filesystem::path& file, const std::string& message) {
  const std::string prefix = "config.yaml -> ";
  if (message.rfind(prefix, 0) == 0) return InvalidValue(file.string() + " -> " + message.substr(prefix.size()));
  return InvalidValue(file.string() + ": " + message);
}

std::optional<std::string> nonblank_env(const char* name) {
  auto v = get_env(name);
  if (!v) return std::nullopt;
  std::string t(text::strip(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// Where a refused value was read: the override file over the base file, the
// environment variables over both (the key file's or the process's own).
class Origins {
 public:
  Origins(json base, json local, std::filesystem::path base_file, std::filesystem::path local_file,
          std::filesystem::path env_file, std::vector<std::string> env_from_file)
      : base_(std::move(base)),
        local_(std::move(local)),
        base_file_(std::move(base_file)),
        local_file_(std::move(local_file)),
        env_file_(std::move(env_file)),
        env_from_file_(std::move(env_from_file)) {}

  // The refusal `message`, which names `section`.`key` first, with its place.
  InvalidValue located(const detail::SectionOps& section, const std::string& message) const {
    const std::string prefix = "config.yaml -> ";
    if (message.rfind(prefix, 0) == 0) return InvalidValue(section_file(section) + " -> " + message.substr(prefix.size()));
    return InvalidValue(of(std::string(section.name), key_in(section.name, message)) + ": " + message);
  }

  // The same for a value that `validate` refused.
  InvalidValue located(const std::string& message) const {
    const auto dot = message.find('.');
    if (dot == std::string::npos) return InvalidValue(message);
    const std::string section = message.substr(0, dot);
    return InvalidValue(of(section, key_in(section, message)) + ": " + message);
  }

 private:
  static std::string key_in(std::string_view section, const std::string& message) {
    const std::string head = std::string(section) + ".";
    if (message.rfind(head, 0) != 0) return {};
    const std::string rest = message.substr(head.size());
    return rest.substr(0, rest.find_first_of(" :"));
  }

  std::string of(const std::string& section, const std::string& key) const {
    for (const auto& [name, variable] : ENV_FIELDS) {
      if (section + "." + key != name || !nonblank_env(variable.data())) continue;
      const bool from_file =
          std::find(env_from_file_.begin(), env_from_file_.end(), std::string(variable)) != env_from_file_.end();
      return (from_file ? env_file_.string() + " " : std::string("environment ")) + std::string(variable);
    }
    auto holds = [&](const json& raw) {
      auto it = raw.is_object() ? raw.find(section) : raw.end();
      return raw.is_object() && it != raw.end() && it->is_object() && it->contains(key);
    };
    return (holds(local_) || !holds(base_) ? local_file_ : base_file_).string();
  }

  // The file whose section is malformed or holds an unknown key.
  std::string section_file(const detail::SectionOps& section) const {
    auto bad = [&](const json& raw) {
      auto it = raw.is_object() ? raw.find(std::string(section.name)) : raw.end();
      if (!raw.is_object() || it == raw.end() || is_falsy(*it)) return false;
      if (!it->is_object()) return true;
      for (const auto& [key, value] : it->items())
        if (!section.find(key)) return true;
      return false;
    };
    return (bad(local_) || !bad(base_) ? local_file_ : base_file_).string();
  }

  // The fields that an environment variable overrides.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> ENV_FIELDS = {{
      {"product.profile", "ZORVIK_PROFILE"}, {"relay.enabled", "ZORVIK_RELAY"}, {"relay.api_base", "ZORVIK_API_BASE"}}};

  json base_, local_;
  std::filesystem::path base_file_, local_file_, env_file_;
  std::vector<std::string> env_from_file_;
};

}  // namespace

std::vector<std::string> migrate_legacy(json& raw) {
  std::vector<std::string> notes;
  if (!raw.is_object()) return notes;
  for (const auto& row : LEGACY_KEYS) {
    auto sec = raw.find(std::string(row.old_section));
    if (sec == raw.end() || !sec->is_object()) continue;
    auto key = sec->find(std::string(row.old_key));
    if (key == sec->end()) continue;
    json value = *key;
    sec->erase(key);
    const std::string old_name = std::string(row.old_section) + "." + std::string(row.old_key);
    if (row.new_section.empty()) {
      notes.push_back(old_name + " kaldirildi (oda sesi artik audio.room_device ile akar)");
      continue;
    }
    json& target = raw[std::string(row.new_section)];
    if (target.is_null() && raw.find(std::string(row.new_section)) != raw.end() && !target.is_object()) {
      // A section written with nothing under it: make room for the key.
      target = json::object();
    }
    if (!target.is_object()) {
      throw InvalidValue("config.yaml -> " + std::string(row.new_section) + " bolumu sozluk olmali; " + old_name +
                         " tasinamadi");
    }
    if (target.find(std::string(row.new_key)) == target.end()) {
      if (value.is_null() && row.new_key == "headphones") value = "default";
      target[std::string(row.new_key)] = std::move(value);
    }
    notes.push_back(old_name + " -> " + std::string(row.new_section) + "." + std::string(row.new_key));
  }
  return notes;
}

bool env_flag(std::string_view value) {
  const std::string v = text::trim_lower(value);
  return v == "1" || v == "true" || v == "on" || v == "yes";
}

void apply_env_overrides(Config& cfg) {
  if (auto v = nonblank_env("ZORVIK_PROFILE")) cfg.product.profile = text::lower(*v);
  if (auto v = nonblank_env("ZORVIK_RELAY")) cfg.relay.enabled = env_flag(*v);
  if (auto v = nonblank_env("ZORVIK_API_BASE")) cfg.relay.api_base = *v;
}

void validate(const Config& cfg) {
  const auto& profile = cfg.product.profile;
  if (std::find(PROFILES.begin(), PROFILES.end(), profile) == PROFILES.end()) {
    std::string allowed;
    for (auto p : PROFILES) allowed += (allowed.empty() ? "" : ", ") + std::string(p);
    throw InvalidValue("product.profile " + config::quoted(profile) + ": expected one of " + allowed);
  }
  const auto& language = cfg.ui.language;
  if (language != "auto" && language != "en" && language != "tr") {
    throw InvalidValue("ui.language " + config::quoted(language) + ": expected auto, en or tr");
  }
  const auto& theme = cfg.ui.theme;
  if (theme != "auto" && theme != "dark" && theme != "light") {
    throw InvalidValue("ui.theme " + config::quoted(theme) + ": expected auto, dark or light");
  }
  if (cfg.relay.enabled) check_address_setting("relay.api_base", cfg.relay.api_base);
  if (const std::string why = osc_port_refusal(cfg.vrchat.osc_port); !why.empty()) throw InvalidValue(why);
}

std::string osc_port_refusal(int port) {
  // A datagram port is 16 bits: a larger number would be cut to another
  // port on the way to the socket, and 0 names none.
  if (port >= 1 && port <= 65535) return {};
  return "vrchat.osc_port must be a whole number from 1 to 65535, not " + std::to_string(port);
}

void check_address_setting(std::string_view setting, std::string_view value) {
  try {
    text::check_url_allowed(value);
  } catch (const std::invalid_argument& e) {
    throw InvalidValue(std::string(setting) + " " + config::quoted(value) + ": " + e.what());
  }
}

std::vector<std::string> overlay_address_refusals(const std::string& host, int port) {
  std::vector<std::string> out;
  // The server listens only on one of the names its Host check accepts.
  if (!text::is_loopback_name(host)) {
    out.push_back("overlay.host must be a loopback address (127.0.0.1, localhost or ::1), not " + config::quoted(host));
  }
  // A cast would wrap an out-of-range number onto some other port.
  if (port < 0 || port > 65535) {
    out.push_back("overlay.port must be a whole number from 0 to 65535, not " + std::to_string(port));
  }
  return out;
}

void check_overlay_address(const std::string& host, int port) {
  const std::vector<std::string> refusals = overlay_address_refusals(host, port);
  if (!refusals.empty()) throw InvalidValue(refusals.front());
}

Config load_config(const std::filesystem::path& path, const std::filesystem::path& local,
                   const std::filesystem::path& env_file) {
  const std::filesystem::path key_file = env_file.empty() ? env_path() : env_file;
  std::vector<std::string> unset_before;
  for (const char* name : {"ZORVIK_PROFILE", "ZORVIK_RELAY", "ZORVIK_API_BASE"}) {
    if (!has_env(name)) unset_before.emplace_back(name);
  }
  // A key variable the environment sets to nothing hides the key file's
  // value: named, so that the check can say what hides the key.
  std::vector<std::string> blank_keys;
  for (const char* name : {"GEMINI_API_KEY", "GOOGLE_API_KEY", "ANTHROPIC_API_KEY", "ELEVENLABS_API_KEY"}) {
    if (has_env(name) && key_missing(get_env(name))) blank_keys.emplace_back(name);
  }
  load_env_file(key_file);
  std::vector<std::string> keys_hidden;
  if (!blank_keys.empty()) {
    for (const auto& [name, value] : read_env_file(key_file)) {
      if (key_missing(value)) continue;
      if (std::find(blank_keys.begin(), blank_keys.end(), name) == blank_keys.end()) continue;
      if (std::find(keys_hidden.begin(), keys_hidden.end(), name) == keys_hidden.end()) keys_hidden.push_back(name);
    }
  }
  std::vector<std::string> env_from_file;
  for (const auto& name : unset_before) {
    if (has_env(name)) env_from_file.push_back(name);
  }

  const std::filesystem::path base_file = path.empty() ? root() / "config.yaml" : path;
  const std::filesystem::path local_file = local.empty() ? local_path() : local;
  json base_raw = read_yaml(base_file);
  json local_raw = read_yaml(local_file);
  // Each file's old keys move within that file, before the two are merged:
  // an old key gives way to the new key of its own file, or of the file
  // over it, but never to one of the file below it (the shipped base file
  // names every new key, and would otherwise drop every user's old choice).
  const json local_as_written = local_raw;
  auto log = get_logger("zorvik.config");
  for (auto [raw, file] : {std::pair{&base_raw, &base_file}, std::pair{&local_raw, &local_file}}) {
    std::vector<std::string> notes;
    try {
      notes = migrate_legacy(*raw);
    } catch (const InvalidValue& e) {
      throw in_file(*file, e.what());
    }
    for (const auto& note : notes) log->warn("config: eski anahtar tasindi: {}", note);
  }
  json raw = merge(base_raw, local_raw);
  // A section the override file wrote with nothing under it replaces the
  // base file's whole section, also once a moved key has filled it.
  for (const auto& [name, section] : local_as_written.items()) {
    const auto now = local_raw.find(name);
    if (section.is_null() && now != local_raw.end() && now->is_object()) raw[name] = *now;
  }
  const Origins origins(std::move(base_raw), std::move(local_raw), base_file, local_file, key_file,
                        std::move(env_from_file));

  Config cfg;
  for (const auto& section : detail::section_ops()) {
    auto it = raw.find(std::string(section.name));
    if (it == raw.end()) continue;
    try {
      build_section(section, *it, cfg);
    } catch (const InvalidValue& e) {
      throw origins.located(section, e.what());
    }
  }

  // A key of nothing but white space is no key: the record holds none.
  const auto key_of = [](const char* name) {
    std::optional<std::string> key = get_env(name);
    return key_missing(key) ? std::nullopt : key;
  };
  cfg.anthropic_api_key = key_of("ANTHROPIC_API_KEY");
  cfg.elevenlabs_api_key = key_of("ELEVENLABS_API_KEY");
  // A missing GEMINI_API_KEY gives way to GOOGLE_API_KEY.
  cfg.gemini_api_key = key_of("GEMINI_API_KEY");
  if (!cfg.gemini_api_key) cfg.gemini_api_key = key_of("GOOGLE_API_KEY");
  cfg.keys_hidden_by_env = std::move(keys_hidden);

  apply_env_overrides(cfg);
  try {
    validate(cfg);
  } catch (const InvalidValue& e) {
    throw origins.located(e.what());
  }
  return cfg;
}

}  // namespace zorvik::config
