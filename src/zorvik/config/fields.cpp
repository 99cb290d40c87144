/*
 * Reads and writes single settings of a Config by section and key as JSON values, through a table
 * that pairs each listed member with its type, a getter and a setter. The table is built from
 * pointers to members at first use, and a second list without the accessors is derived from it for
 * public lookups. A write finds the section and field, checks texts for bad content, then converts
 * by type; a failing step throws InvalidValue with the member unchanged. The remaining helpers
 * give printable forms of settings and the paths of the program's files.
 */
#include "zorvik/config/fields.h"

#include <algorithm>
#include <limits>

#include <unicode/utf8.h>

#include "zorvik/app/paths.h"
#include "zorvik/config/quote.h"
#include "zorvik/text/text.h"

namespace zorvik::config {
namespace detail {
namespace {

using nlohmann::json;

// --- Conversions between field values and plain data. ---------------------

bool fits_int(const json& v) {
  // Unsigned values are compared before the signed read: 18446744073709551615 read as long long
  // would turn into -1 and pass. So 2147483647 fits and 2147483648 does not. A number stored as
  // floating point, such as 3.0, fails the integer test below.
  if (v.is_number_unsigned()) return v.get<unsigned long long>() <= static_cast<unsigned long long>(std::numeric_limits<int>::max());
  if (!v.is_number_integer()) return false;
  const long long x = v.get<long long>();
  return x >= std::numeric_limits<int>::min() && x <= std::numeric_limits<int>::max();
}

// Maps one member type to its FieldType and to JSON and back. The general template has no body, so
// listing a field of a type without a specialisation fails to compile. Each set answers false for
// a value of the wrong kind and leaves the member as it was; set_checked relies on that when it
// throws.
template <class T>
struct Conv;

template <>
struct Conv<std::string> {
  static constexpr FieldType type = FieldType::text;
  static json get(const std::string& v) { return v; }
  static bool set(std::string& out, const json& v) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  }
};

// Null and the empty text stay distinct both ways: null clears the member, while "" is stored as a
// text that is present but empty.
template <>
struct Conv<std::optional<std::string>> {
  static constexpr FieldType type = FieldType::optional_text;
  static json get(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
  static bool set(std::optional<std::string>& out, const json& v) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  }
};

template <>
struct Conv<int> {
  static constexpr FieldType type = FieldType::integer;
  static json get(int v) { return v; }
  static bool set(int& out, const json& v) {
    if (!fits_int(v)) return false;
    out = v.get<int>();
    return true;
  }
};

// Null clears the member; anything else must pass the same range test as a plain integer, so a
// refused number does not clear an earlier value.
template <>
struct Conv<std::optional<int>> {
  static constexpr FieldType type = FieldType::optional_integer;
  static json get(const std::optional<int>& v) { return v ? json(*v) : json(nullptr); }
  static bool set(std::optional<int>& out, const json& v) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!fits_int(v)) return false;
    out = v.get<int>();
    return true;
  }
};

// Whole numbers are accepted too, so a setting written as 1 is stored as 1.0 and is read back as a
// floating-point JSON number.
template <>
struct Conv<double> {
  static constexpr FieldType type = FieldType::number;
  static json get(double v) { return v; }
  static bool set(double& out, const json& v) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
  }
};

// Strictly true or false: the numbers 0 and 1 and the text "true" are refused, not converted.
template <>
struct Conv<bool> {
  static constexpr FieldType type = FieldType::flag;
  static json get(bool v) { return v; }
  static bool set(bool& out, const json& v) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  }
};

template <>
struct Conv<std::vector<std::string>> {
  static constexpr FieldType type = FieldType::text_list;
  static json get(const std::vector<std::string>& v) { return json(v); }
  static bool set(std::vector<std::string>& out, const json& v) {
    if (!v.is_array()) return false;
    // Collected aside and moved in at the end, so a list such as ["a", 3], which fails at its
    // second item, leaves the old list whole. An empty array is accepted and empties the setting.
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& item : v) {
      if (!item.is_string()) return false;
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return true;
  }
};

// The JSON kind alone decides the form: null gives a default DeviceSpec, a text a name, an integer
// within int an index. The text "3" is therefore a device name and the number 3 an index; get
// keeps that difference, and answers null for a spec that is neither.
template <>
struct Conv<DeviceSpec> {
  static constexpr FieldType type = FieldType::device;
  static json get(const DeviceSpec& v) {
    if (v.is_index()) return v.index();
    if (v.is_name()) return v.name();
    return nullptr;
  }
  static bool set(DeviceSpec& out, const json& v) {
    if (v.is_null()) {
      out = DeviceSpec();
    } else if (v.is_string()) {
      out = DeviceSpec(v.get<std::string>());
    } else if (fits_int(v)) {
      out = DeviceSpec(v.get<int>());
    } else {
      return false;
    }
    return true;
  }
};

// A JSON flag stays a flag and a text stays a text: "true" in quotes is stored as text, and its
// meaning is left to the code that reads the setting, as interruption_mode does.
template <>
struct Conv<FlagOrText> {
  static constexpr FieldType type = FieldType::flag_or_text;
  static json get(const FlagOrText& v) {
    if (const bool* b = std::get_if<bool>(&v)) return *b;
    return std::get<std::string>(v);
  }
  static bool set(FlagOrText& out, const json& v) {
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else if (v.is_string()) {
      out = v.get<std::string>();
    } else {
      return false;
    }
    return true;
  }
};

// Binds a section of Config and a member of that section into one entry. The two lambdas hold only
// the pointers to members, not a Config, so one entry serves whichever Config is passed in. T is
// deduced from the member, which picks the Conv and keeps the listed type in step with the
// declaration. The name must outlive the entry; ZF passes a string literal.
template <class S, class T>
FieldOps field(S Config::*section, T S::*member, std::string_view name) {
  return FieldOps{
      FieldInfo{name, Conv<T>::type},
      [section, member](const Config& c) { return Conv<T>::get(c.*section.*member); },
      [section, member](Config& c, const json& v) { return Conv<T>::set(c.*section.*member, v); },
  };
}

// ZF(audio, AudioCfg, frame_ms) becomes field(&Config::audio, &AudioCfg::frame_ms, "frame_ms").
// The key is the member's own spelling, so renaming a member also renames its key for get_value
// and set_value.
#define ZF(sec, type, name) field(&Config::sec, &type::name, #name)

// A row holds the name a section is looked up by, the name of its record and its fields. A member
// has to be listed here to be reachable by key: one left out is unknown to get_value and set_value
// and absent from section_values. The order of rows and fields is the order that sections() and
// field_names() give.
std::vector<SectionOps> build_tables() {
  std::vector<SectionOps> t;
  t.push_back({"product", "ProductCfg", {ZF(product, ProductCfg, profile)}});
  t.push_back({"relay", "RelayCfg", {ZF(relay, RelayCfg, enabled), ZF(relay, RelayCfg, api_base)}});
  t.push_back({"account",
               "AccountCfg",
               {ZF(account, AccountCfg, google_client_id), ZF(account, AccountCfg, google_client_secret),
                ZF(account, AccountCfg, dev_email)}});
  t.push_back({"ui", "UiCfg", {ZF(ui, UiCfg, language), ZF(ui, UiCfg, theme), ZF(ui, UiCfg, favorites)}});
  t.push_back({"audio",
               "AudioCfg",
               {ZF(audio, AudioCfg, input_device), ZF(audio, AudioCfg, output_device),
                ZF(audio, AudioCfg, room_device), ZF(audio, AudioCfg, headphones), ZF(audio, AudioCfg, room_volume),
                ZF(audio, AudioCfg, monitor_enabled), ZF(audio, AudioCfg, monitor_volume),
                ZF(audio, AudioCfg, output_gain), ZF(audio, AudioCfg, mic_passthrough),
                ZF(audio, AudioCfg, mic_passthrough_gain), ZF(audio, AudioCfg, frame_ms)}});
  t.push_back({"vad",
               "VadCfg",
               {ZF(vad, VadCfg, threshold), ZF(vad, VadCfg, min_speech_ms), ZF(vad, VadCfg, min_silence_ms),
                ZF(vad, VadCfg, max_utterance_ms), ZF(vad, VadCfg, pre_roll_ms)}});
  t.push_back({"stt",
               "SttCfg",
               {ZF(stt, SttCfg, model), ZF(stt, SttCfg, device), ZF(stt, SttCfg, compute_type),
                ZF(stt, SttCfg, source_language), ZF(stt, SttCfg, beam_size)}});
  t.push_back({"llm",
               "LlmCfg",
               {ZF(llm, LlmCfg, model), ZF(llm, LlmCfg, fast_mode), ZF(llm, LlmCfg, effort),
                ZF(llm, LlmCfg, thinking), ZF(llm, LlmCfg, max_tokens), ZF(llm, LlmCfg, history_turns)}});
  t.push_back({"tts",
               "TtsCfg",
               {ZF(tts, TtsCfg, provider), ZF(tts, TtsCfg, voice_id), ZF(tts, TtsCfg, model_id),
                ZF(tts, TtsCfg, output_samplerate), ZF(tts, TtsCfg, stability), ZF(tts, TtsCfg, similarity_boost),
                ZF(tts, TtsCfg, speed)}});
  // Several keys here, such as voice_id and stability, also stand in the tts row. They do not
  // clash, because a key is searched for only within its own section and each entry points into
  // its own record.
  t.push_back({"voice",
               "VoiceCfg",
               {ZF(voice, VoiceCfg, voice_id), ZF(voice, VoiceCfg, voice_name), ZF(voice, VoiceCfg, model_id),
                ZF(voice, VoiceCfg, output_samplerate), ZF(voice, VoiceCfg, stability),
                ZF(voice, VoiceCfg, similarity_boost), ZF(voice, VoiceCfg, style), ZF(voice, VoiceCfg, speaker_boost),
                ZF(voice, VoiceCfg, remove_background_noise), ZF(voice, VoiceCfg, min_speech_ms),
                ZF(voice, VoiceCfg, min_silence_ms), ZF(voice, VoiceCfg, max_utterance_ms),
                ZF(voice, VoiceCfg, pre_roll_ms), ZF(voice, VoiceCfg, parallel), ZF(voice, VoiceCfg, max_pending)}});
  t.push_back({"vrchat",
               "VrchatCfg",
               {ZF(vrchat, VrchatCfg, osc_enabled), ZF(vrchat, VrchatCfg, osc_host), ZF(vrchat, VrchatCfg, osc_port),
                ZF(vrchat, VrchatCfg, chatbox), ZF(vrchat, VrchatCfg, chatbox_show_source),
                ZF(vrchat, VrchatCfg, chatbox_min_interval), ZF(vrchat, VrchatCfg, typing_indicator)}});
  t.push_back({"translator",
               "TranslatorCfg",
               {ZF(translator, TranslatorCfg, backend), ZF(translator, TranslatorCfg, source_language),
                ZF(translator, TranslatorCfg, target_language), ZF(translator, TranslatorCfg, auto_target_switch),
                ZF(translator, TranslatorCfg, speak_translation), ZF(translator, TranslatorCfg, barge_in),
                ZF(translator, TranslatorCfg, speech_gate), ZF(translator, TranslatorCfg, gate_pre_roll_ms),
                ZF(translator, TranslatorCfg, gate_hangover_ms), ZF(translator, TranslatorCfg, gate_min_speech_ms),
                ZF(translator, TranslatorCfg, idle_stop_s)}});
  t.push_back({"listener",
               "ListenerCfg",
               {ZF(listener, ListenerCfg, behavior),
                ZF(listener, ListenerCfg, loopback_device),
                ZF(listener, ListenerCfg, hear_volume),
                ZF(listener, ListenerCfg, hear_audio),
                ZF(listener, ListenerCfg, my_language),
                ZF(listener, ListenerCfg, reply_language),
                ZF(listener, ListenerCfg, wake_words),
                ZF(listener, ListenerCfg, sleep_words),
                ZF(listener, ListenerCfg, wake_timeout_s),
                ZF(listener, ListenerCfg, follow_up_s),
                ZF(listener, ListenerCfg, wake_gate),
                ZF(listener, ListenerCfg, speak_to_vrchat),
                ZF(listener, ListenerCfg, stt_model),
                ZF(listener, ListenerCfg, stt_device),
                ZF(listener, ListenerCfg, voice_name),
                ZF(listener, ListenerCfg, turn_silence_ms),
                ZF(listener, ListenerCfg, allow_interruption),
                ZF(listener, ListenerCfg, answer_hold_ms),
                ZF(listener, ListenerCfg, stale_reconnect_s),
                ZF(listener, ListenerCfg, dialog_model),
                ZF(listener, ListenerCfg, proactive_audio),
                ZF(listener, ListenerCfg, max_turn_s),
                ZF(listener, ListenerCfg, turn_gap_ms),
                ZF(listener, ListenerCfg, quiet_reset_s),
                ZF(listener, ListenerCfg, context_age_s),
                ZF(listener, ListenerCfg, context_age_gap_s),
                ZF(listener, ListenerCfg, topic_cut),
                ZF(listener, ListenerCfg, topic_gap_s),
                ZF(listener, ListenerCfg, topic_language_turns),
                ZF(listener, ListenerCfg, topic_max_turns),
                ZF(listener, ListenerCfg, topic_min_interval_s),
                ZF(listener, ListenerCfg, context_tokens),
                ZF(listener, ListenerCfg, tpm_budget),
                ZF(listener, ListenerCfg, feedback_mode),
                ZF(listener, ListenerCfg, feedback_guard_ms),
                ZF(listener, ListenerCfg, max_mute_s),
                ZF(listener, ListenerCfg, chatbox)}});
  t.push_back({"gemini",
               "GeminiCfg",
               {ZF(gemini, GeminiCfg, model), ZF(gemini, GeminiCfg, echo_target_language),
                ZF(gemini, GeminiCfg, context_tokens), ZF(gemini, GeminiCfg, tier), ZF(gemini, GeminiCfg, tpm_budget),
                ZF(gemini, GeminiCfg, expressive), ZF(gemini, GeminiCfg, style_instruction),
                ZF(gemini, GeminiCfg, voice_name)}});
  t.push_back({"emotes",
               "EmotesCfg",
               {ZF(emotes, EmotesCfg, enabled), ZF(emotes, EmotesCfg, osc_root), ZF(emotes, EmotesCfg, listen_enabled),
                ZF(emotes, EmotesCfg, listen_port), ZF(emotes, EmotesCfg, source),
                ZF(emotes, EmotesCfg, min_confidence), ZF(emotes, EmotesCfg, intensity),
                ZF(emotes, EmotesCfg, hold_s), ZF(emotes, EmotesCfg, attack_s), ZF(emotes, EmotesCfg, decay_s),
                ZF(emotes, EmotesCfg, rate_hz), ZF(emotes, EmotesCfg, gestures),
                ZF(emotes, EmotesCfg, gesture_cooldown_s), ZF(emotes, EmotesCfg, speaking_life),
                ZF(emotes, EmotesCfg, drive_mouth)}});
  t.push_back({"overlay",
               "OverlayCfg",
               {ZF(overlay, OverlayCfg, enabled), ZF(overlay, OverlayCfg, host), ZF(overlay, OverlayCfg, port),
                ZF(overlay, OverlayCfg, hotkey), ZF(overlay, OverlayCfg, hotkey_hide),
                ZF(overlay, OverlayCfg, hover_unlock), ZF(overlay, OverlayCfg, anchor), ZF(overlay, OverlayCfg, margin),
                ZF(overlay, OverlayCfg, opacity), ZF(overlay, OverlayCfg, only_with_vrchat)}});
  return t;
}

#undef ZF

}  // namespace

// Compares names exactly, case included, and answers nullptr for an unknown key. The pointer leads
// into this section's own list, so it holds only as long as that list is unchanged.
const FieldOps* SectionOps::find(std::string_view key) const {
  for (const auto& f : fields)
    if (f.info.name == key) return &f;
  return nullptr;
}

// Built once, at the first call, and const from then on, so pointers and references into the table
// that the lookups hand out stay valid while the program runs.
const std::vector<SectionOps>& section_ops() {
  static const std::vector<SectionOps> tables = build_tables();
  return tables;
}

const SectionOps* find_section_ops(std::string_view name) {
  for (const auto& s : section_ops())
    if (s.name == name) return &s;
  return nullptr;
}

std::string_view expectation(FieldType type) {
  // There is no default case, so a compiler's switch warning can point out a FieldType added
  // without its text. The return after the switch serves a value outside the enumeration.
  switch (type) {
    case FieldType::text:
      return "expected a text";
    case FieldType::optional_text:
      return "expected a text or null";
    case FieldType::integer:
      return "expected an integer";
    case FieldType::optional_integer:
      return "expected an integer or null";
    case FieldType::number:
      return "expected a number";
    case FieldType::flag:
      return "expected true or false";
    case FieldType::text_list:
      return "expected a list of texts";
    case FieldType::device:
      return "expected a device name, a device index or null";
    case FieldType::flag_or_text:
      return "expected true, false or a text";
  }
  return "unexpected value";
}

namespace {

// What is wrong with a text where the settings expect one, or nothing: it
// must be UTF-8 (every consumer, the live setup's encoder first, refuses
// anything else) and hold no control characters but tab and line breaks.
std::string_view text_fault(const json& v) {
  // A list is judged item by item and the first fault found is the answer. The views returned are
  // of string literals, so they outlive the call.
  if (v.is_array()) {
    for (const auto& item : v)
      if (auto fault = text_fault(item); !fault.empty()) return fault;
    return {};
  }
  // A value of another kind has no text to fault; whether the kind suits the field is left to the
  // field's setter.
  if (!v.is_string()) return {};
  const auto& s = v.get_ref<const std::string&>();
  // Must come before the loop: U8_NEXT gives a negative code point for malformed bytes, which the
  // test below would report as a control character.
  if (!text::is_valid_utf8(s)) return "expected UTF-8 text";
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    // Decodes one code point and moves i past it. Testing bytes instead would refuse ordinary
    // letters: U+015F is stored as C5 9F, and its second byte lies in the range of the control
    // characters refused below.
    U8_NEXT(p, i, n, c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // Covers the controls below the space, DEL, and U+0080 to U+009F. U+00A0, the no-break space,
    // is the first one past that range and passes.
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return "expected a text without control characters";
  }
  return {};
}

}  // namespace

// The text check runs before the setter, so a bad text never reaches the member. Both refusals
// name the setting as section.key, show the value and end with the reason. The caller passes a
// field that belongs to the section, as the section's name is used only for the message.
void set_checked(const SectionOps& section, const FieldOps& field, Config& cfg, const nlohmann::json& value) {
  // Fields that take no text skip the text check, so a malformed text given to an integer field is
  // answered with "expected an integer" and not with advice about its characters.
  const bool takes_text = field.info.type == FieldType::text || field.info.type == FieldType::optional_text ||
                          field.info.type == FieldType::text_list || field.info.type == FieldType::device ||
                          field.info.type == FieldType::flag_or_text;
  if (const auto fault = takes_text ? text_fault(value) : std::string_view(); !fault.empty()) {
    throw InvalidValue(std::string(section.name) + "." + std::string(field.info.name) + " " + printed(value) + ": " +
                       std::string(fault));
  }
  if (!field.set(cfg, value)) {
    throw InvalidValue(std::string(section.name) + "." + std::string(field.info.name) + " " + printed(value) + ": " +
                       std::string(expectation(field.info.type)));
  }
}

// Takes the keys by value, so sorting leaves the caller's list in its order while the message
// comes out the same for the same set of keys. No keys give "[]".
std::string key_list(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += config::quoted(keys[i]);
  }
  return out + "]";
}

}  // namespace detail

// --- Public access. -----------------------------------------------------------

const FieldInfo* SectionInfo::find(std::string_view key) const {
  for (const auto& f : fields)
    if (f.name == key) return &f;
  return nullptr;
}

std::vector<std::string> SectionInfo::field_names() const {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.emplace_back(f.name);
  return out;
}

// Derived from section_ops() instead of being written out again, so a field added to the table
// shows up here by itself. Built once; pointers from find_section stay valid afterwards.
const std::vector<SectionInfo>& sections() {
  static const std::vector<SectionInfo> infos = [] {
    std::vector<SectionInfo> out;
    for (const auto& s : detail::section_ops()) {
      SectionInfo info{s.name, s.record, {}};
      for (const auto& f : s.fields) info.fields.push_back(f.info);
      out.push_back(std::move(info));
    }
    return out;
  }();
  return infos;
}

const SectionInfo* find_section(std::string_view name) {
  for (const auto& s : sections())
    if (s.name == name) return &s;
  return nullptr;
}

namespace {

// Turns the lookup's nullptr into an InvalidValue, so the accessors below can work with
// references. The reference leads into the static table and outlives the call.
const detail::SectionOps& section_or_throw(std::string_view section) {
  const auto* s = detail::find_section_ops(section);
  if (!s) throw InvalidValue("bilinmeyen bolum: " + std::string(section));
  return *s;
}

const detail::FieldOps& field_or_throw(const detail::SectionOps& s, std::string_view key) {
  const auto* f = s.find(key);
  if (!f) {
    // The single key goes through key_list so that it appears quoted and in brackets, the same
    // form a list of several keys has.
    throw InvalidValue(config::quoted(s.name) + " bolumunde taninmayan anahtar: " + detail::key_list({std::string(key)}));
  }
  return *f;
}

}  // namespace

nlohmann::json get_value(const Config& cfg, std::string_view section, std::string_view key) {
  const auto& s = section_or_throw(section);
  return field_or_throw(s, key).get(cfg);
}

// Both lookups finish before anything is written, so an unknown section or key leaves cfg
// untouched. The value is judged by its kind and its text; whether a number makes sense for the
// setting is not decided here.
void set_value(Config& cfg, std::string_view section, std::string_view key, const nlohmann::json& value) {
  const auto& s = section_or_throw(section);
  detail::set_checked(s, field_or_throw(s, key), cfg, value);
}

nlohmann::json section_values(const Config& cfg, std::string_view section) {
  const auto& s = section_or_throw(section);
  // Starts as an object so that a section without fields would give {} and not null. nlohmann's
  // default object sorts its keys, so the result is in name order, not table order.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& f : s.fields) out[std::string(f.info.name)] = f.get(cfg);
  return out;
}

// --- Record helpers. ------------------------------------------------------------

std::string DeviceSpec::to_string() const {
  // The index 3 gives "3" and a spec that is neither index nor name gives "None". The text does
  // not tell an index from a device named with the same digits; Conv<DeviceSpec> keeps the two
  // apart.
  if (is_index()) return std::to_string(index());
  if (is_name()) return name();
  return "None";
}

// Reduces the flag or text to "on", "off" or "auto". Blanks around a text and its case do not
// count, so " Yes " gives "on". A text that is not recognised, the empty one included, gives
// "auto" and is not refused.
std::string ListenerCfg::interruption_mode() const {
  if (const bool* b = std::get_if<bool>(&allow_interruption)) return *b ? "on" : "off";
  const std::string v = text::trim_lower(std::get<std::string>(allow_interruption));
  if (v == "on" || v == "true" || v == "yes") return "on";
  if (v == "off" || v == "false" || v == "no") return "off";
  return "auto";
}

// Looked up under the program's own folder, unlike the settings and key files below, which live in
// the data folder.
std::filesystem::path Config::vad_model_path() const { return root() / "models" / "silero_vad.onnx"; }

const std::filesystem::path& root() { return app::app_dir(); }

std::filesystem::path local_path() { return app::data_dir() / "config.local.yaml"; }

std::filesystem::path env_path() { return app::data_dir() / ".env"; }

// The paths are put in at each call, so the hint shows the files this installation uses.
std::string sign_in_hint() {
  return "signing in is a command of the panel's page, which this build lacks; or use your own key: "
         "GEMINI_API_KEY in " + env_path().string() + " and relay.enabled: false in " + local_path().string();
}

}  // namespace zorvik::config
