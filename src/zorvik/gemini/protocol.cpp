/*
 * Turns a connection configuration into the setup message, PCM into realtime audio messages, and a
 * received frame into a ServerMessage. Encoding uses ordered JSON, so keys come out in the order
 * they are assigned. Decoding goes through small readers that answer nullptr, nullopt or false for
 * a field that is missing or of the wrong type, so one odd field does not spoil the rest of the
 * frame. A payload that is not a JSON object, or inline audio that fails base64, throws
 * ProtocolError instead. No state is kept between calls, so they need no particular order.
 */
#include "zorvik/gemini/protocol.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "zorvik/gemini/live_log.h"
#include "zorvik/platform/log.h"
#include "zorvik/text/base64.h"
#include "zorvik/text/json.h"

namespace zorvik::gemini {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// The live protocol's base64 is the standard alphabet with padding.
constexpr int B64_VARIANT = sodium_base64_VARIANT_ORIGINAL;

// With no language codes this gives {}, which the caller still writes under its key; an unset
// configuration writes no key at all.
ojson transcription_json(const AudioTranscriptionConfig& c) {
  ojson j = ojson::object();
  if (!c.language_codes.empty()) j["languageCodes"] = c.language_codes;
  return j;
}

// A non-object, a missing key and an explicit null all give nullptr, so lookups can be chained
// without testing each level. The pointer refers into obj and must not outlive it.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Only a JSON true counts: 1 and "true" both read as false.
bool truthy_bool(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// An int64 count; a value that is no int64 (a fraction is cut off, but
// 1e300, a negative beyond the range or an unsigned past it are not) counts
// as absent.
std::optional<std::int64_t> int_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  // The unsigned test has to come first: is_number_integer() is true for unsigned values too, and
  // reading one above 2^63-1 as an int64 would turn it into a negative count.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    return v->get<std::int64_t>();
  } else if (v->is_number_float()) {
    // [-2^63, 2^63): exactly the doubles whose integer part is an int64.
    const double d = v->get<double>();
    // The upper bound is strict because 2^63 itself does not fit and casting it would be
    // undefined. 12.9 passes and becomes 12.
    if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  } else if (v->is_string()) {
    // int64 fields may come as decimal strings.
    const auto& s = v->get_ref<const std::string&>();
    // stoll throws when the text has no number or one out of range, and both end at the debug line
    // below. Comparing `used` with the length refuses leftovers: "120" gives 120, "120ms" counts
    // as absent.
    try {
      std::size_t used = 0;
      long long n = std::stoll(s, &used);
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
  } else {
    // Booleans, arrays and objects are dropped without the debug line that unusable numbers and
    // strings get.
    return std::nullopt;
  }
  live_log()->debug("the live service sent a {} that is no count: {}", key, v->dump());
  return std::nullopt;
}

std::optional<std::string> string_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// An empty array gives an empty vector, which differs from the nullopt of a missing one. Entries
// that are not objects are skipped, while an object with neither field still adds an element with
// both values unset.
std::optional<std::vector<ModalityTokenCount>> details_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<ModalityTokenCount> out;
  for (const auto& e : *v) {
    if (!e.is_object()) continue;
    out.push_back({string_member(e, "modality"), int_member(e, "tokenCount")});
  }
  return out;
}

// An object without a usable "text" still yields a Transcription, with empty text.
std::optional<Transcription> transcription_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_object()) return std::nullopt;
  return Transcription{string_member(*v, "text").value_or("")};
}

}  // namespace

std::string wire_model_name(std::string_view model) {
  if (model.starts_with("models/") || model.starts_with("tunedModels/")) return std::string(model);
  return "models/" + std::string(model);
}

std::string encode_setup(std::string_view model, const LiveConnectConfig& c) {
  ojson setup = ojson::object();
  setup["model"] = wire_model_name(model);

  // Collected separately and attached only when something was put in it, so a configuration with
  // none of these fields sends no generationConfig.
  ojson gen = ojson::object();
  if (!c.response_modalities.empty()) gen["responseModalities"] = c.response_modalities;
  if (c.voice_name)
    gen["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"] = *c.voice_name;
  if (c.thinking_config) {
    ojson t = ojson::object();
    if (c.thinking_config->thinking_level) t["thinkingLevel"] = *c.thinking_config->thinking_level;
    if (c.thinking_config->thinking_budget) t["thinkingBudget"] = *c.thinking_config->thinking_budget;
    gen["thinkingConfig"] = t;
  }
  if (c.translation_config) {
    gen["translationConfig"] = ojson{{"targetLanguageCode", c.translation_config->target_language_code},
                                     {"echoTargetLanguage", c.translation_config->echo_target_language}};
  }
  if (!gen.empty()) setup["generationConfig"] = gen;

  // array() is spelled out because nlohmann decides from the contents whether bare braces mean an
  // object or an array; the single part must stay inside a list, as in
  // {"parts":[{"text":"Hi"}],"role":"user"}.
  if (c.system_instruction)
    setup["systemInstruction"] = ojson{{"parts", ojson::array({ojson{{"text", *c.system_instruction}}})},
                                       {"role", "user"}};
  // Without a handle the key is still sent, as {}, which differs from leaving the whole
  // configuration unset.
  if (c.session_resumption) {
    ojson r = ojson::object();
    if (c.session_resumption->handle) r["handle"] = *c.session_resumption->handle;
    setup["sessionResumption"] = r;
  }
  if (c.input_audio_transcription)
    setup["inputAudioTranscription"] = transcription_json(*c.input_audio_transcription);
  if (c.output_audio_transcription)
    setup["outputAudioTranscription"] = transcription_json(*c.output_audio_transcription);
  if (c.realtime_input_config) {
    const auto& r = *c.realtime_input_config;
    ojson rj = ojson::object();
    if (r.automatic_activity_detection) {
      const auto& a = *r.automatic_activity_detection;
      ojson aj = ojson::object();
      if (a.start_of_speech_sensitivity) aj["startOfSpeechSensitivity"] = *a.start_of_speech_sensitivity;
      if (a.end_of_speech_sensitivity) aj["endOfSpeechSensitivity"] = *a.end_of_speech_sensitivity;
      if (a.silence_duration_ms) aj["silenceDurationMs"] = *a.silence_duration_ms;
      rj["automaticActivityDetection"] = aj;
    }
    if (r.turn_coverage) rj["turnCoverage"] = *r.turn_coverage;
    if (r.activity_handling) rj["activityHandling"] = *r.activity_handling;
    setup["realtimeInputConfig"] = rj;
  }
  // The optional decides whether the key is sent and the bool its value, so an explicit false does
  // reach the service.
  if (c.proactive_audio) setup["proactivity"] = ojson{{"proactiveAudio", *c.proactive_audio}};
  if (c.context_window_compression) {
    const auto& w = *c.context_window_compression;
    ojson wj = ojson::object();
    // Not an optional: a configuration left at its default sends 0 here.
    wj["triggerTokens"] = w.trigger_tokens;
    if (w.sliding_window) wj["slidingWindow"] = ojson{{"targetTokens", w.sliding_window->target_tokens}};
    setup["contextWindowCompression"] = wj;
  }
  // The texts come from settings and prompt files: a byte that is not UTF-8
  // is replaced rather than making the message unwritable.
  return ojson{{"setup", setup}}.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string base64_encode(std::span<const std::uint8_t> in) {
  // The encoded length counts the terminating NUL that libsodium writes.
  std::string out(sodium_base64_ENCODED_LEN(in.size(), B64_VARIANT), '\0');
  sodium_bin2base64(out.data(), out.size(), in.data(), in.size(), B64_VARIANT);
  // Three bytes need a buffer of 5, four letters and the NUL dropped here. Empty input needs 1, so
  // there is a character to remove even then.
  out.pop_back();
  return out;
}

// Appending lets the caller gather several parts in one buffer. On failure `out` is cut back to
// its earlier length, so no partly decoded bytes stay behind.
bool base64_decode(std::string_view text, std::string& out) {
  if (!text::base64_letters_only(text, text::Base64Alphabet::standard)) return false;
  const std::size_t before = out.size();
  // An upper bound, trimmed once the real length is known: 8 letters reserve 9 bytes and decode to
  // at most 6.
  out.resize(before + text.size() / 4 * 3 + 3);
  std::size_t n = 0;
  // No characters ignored and no end pointer: anything but whole, padded
  // standard base64 (a URL-safe letter, a tail of fewer than four, stray
  // bits in the last letter) fails. Bytes past ASCII were refused above:
  // libsodium reads them as letters.
  const int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data() + before), out.size() - before,
                                   text.data(), text.size(), nullptr, &n, nullptr, B64_VARIANT);
  out.resize(rc == 0 ? before + n : before);
  return rc == 0;
}

std::string encode_audio(std::span<const std::uint8_t> pcm, std::string_view mime_type) {
  // Built by hand: this runs ten times a second per slot and the payload is
  // plain base64 (no escaping needed), encoded straight into the message;
  // the mime type is ours.
  static constexpr std::string_view HEAD = R"({"realtimeInput":{"audio":{"data":")";
  // dump() adds the quotes around the mime type and escapes it. The three braces close the three
  // objects that HEAD opens.
  const std::string tail = R"(","mimeType":)" + json(std::string(mime_type)).dump() + "}}}";
  const std::size_t b64_size = sodium_base64_ENCODED_LEN(pcm.size(), B64_VARIANT);  // with its NUL
  // The NUL is not counted: 3 bytes of PCM give a b64_size of 5 but add 4 letters. The encoder
  // still has room to write it, because the tail is never empty.
  std::string out(HEAD.size() + b64_size - 1 + tail.size(), '\0');
  HEAD.copy(out.data(), HEAD.size());
  // The NUL lands on the first byte of the tail, which then overwrites it.
  sodium_bin2base64(out.data() + HEAD.size(), b64_size, pcm.data(), pcm.size(), B64_VARIANT);
  tail.copy(out.data() + HEAD.size() + b64_size - 1, tail.size());
  return out;
}

// The sections are read independently, so one frame can fill several of them, and an absent or
// mistyped section leaves its field unset.
ServerMessage decode_server_message(std::string_view payload) {
  std::optional<json> parsed = text::read_json(payload);
  if (!parsed || !parsed->is_object())
    throw ProtocolError("the live service sent a message that is not a JSON object");
  const json& j = *parsed;

  ServerMessage m;
  // An object, even an empty one, means the setup is complete; only an explicit false, a null or a
  // missing key does not.
  if (const json* v = member(j, "setupComplete")) m.setup_complete = !v->is_boolean() || v->get<bool>();

  if (const json* sc = member(j, "serverContent"); sc && sc->is_object()) {
    ServerContent c;
    c.interrupted = truthy_bool(*sc, "interrupted");
    c.turn_complete = truthy_bool(*sc, "turnComplete");
    c.input_transcription = transcription_member(*sc, "inputTranscription");
    c.output_transcription = transcription_member(*sc, "outputTranscription");
    if (const json* turn = member(*sc, "modelTurn")) {
      if (const json* parts = member(*turn, "parts"); parts && parts->is_array()) {
        for (const auto& p : *parts) {
          const json* inline_data = member(p, "inlineData");
          if (!inline_data) continue;
          auto data = string_member(*inline_data, "data");
          // A part whose data is missing or not a string is skipped. One that fails to decode
          // discards the whole message, including audio already appended from earlier parts.
          if (data && !base64_decode(*data, m.data))
            throw ProtocolError("the live service sent audio that is not base64");
        }
      }
    }
    // Set even when none of the known fields were present, so a value here means only that the
    // server sent the section.
    m.server_content = std::move(c);
  }
  if (const json* u = member(j, "sessionResumptionUpdate"); u && u->is_object()) {
    SessionResumptionUpdate r;
    r.new_handle = string_member(*u, "newHandle").value_or("");
    r.resumable = truthy_bool(*u, "resumable");
    m.session_resumption_update = std::move(r);
  }
  if (const json* va = member(j, "voiceActivity"); va && va->is_object())
    m.voice_activity = VoiceActivity{string_member(*va, "voiceActivityType")};
  // int_member checks just that a count fits an int64, so a negative one passes through here; the
  // range test is sane_token_count in the meter.
  if (const json* um = member(j, "usageMetadata"); um && um->is_object()) {
    UsageMetadata u;
    u.prompt_token_count = int_member(*um, "promptTokenCount");
    u.response_token_count = int_member(*um, "responseTokenCount");
    u.total_token_count = int_member(*um, "totalTokenCount");
    u.prompt_tokens_details = details_member(*um, "promptTokensDetails");
    u.response_tokens_details = details_member(*um, "responseTokensDetails");
    m.usage_metadata = std::move(u);
  }
  if (const json* ga = member(j, "goAway"); ga && ga->is_object()) {
    GoAway g;
    if (const json* tl = member(*ga, "timeLeft")) {
      // A string is kept as it came and a number as its JSON text, so 50 becomes "50" with no
      // unit. Without a usable timeLeft, go_away is still set.
      if (tl->is_string()) g.time_left = tl->get<std::string>();
      else if (tl->is_number()) g.time_left = tl->dump();
    }
    m.go_away = std::move(g);
  }
  return m;
}

}  // namespace zorvik::gemini
