/*
 * Builds the ordered JSON maps that show the state records to the panel. State::to_dict gathers
 * one map per sub-record from the free overloads and then adds its own plain fields. Values are
 * copied, so later changes to a record do not reach a map already built. Keys come out in the
 * order of the assignments, and a new record field appears only once it is assigned here too.
 */
#include "zorvik/state/state.h"

#include <cstdio>
#include <cstdlib>

namespace zorvik::state {

using Json = nlohmann::ordered_json;

namespace {

// An unset text becomes null, which the reader can tell apart from an empty string.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json text_list(const std::vector<std::string>& v) {
  // Starts as an array so that an empty list gives [] and not null.
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

}  // namespace

double round_tenth(double value) {
  // printf rounds on the exact binary value, ties to even: the same answer
  // as rounding the decimal expansion of the stored double.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  // Both calls follow the C locale's decimal mark, so the text is read back whole even where it is
  // a comma. A small negative value keeps its sign: -0.04 becomes "-0.0" and then negative zero.
  return std::strtod(buf, nullptr);
}

Json to_dict(const SlotState& s) {
  Json j = Json::object();
  j["mode"] = s.mode;
  j["status"] = s.status;
  j["detail"] = s.detail;
  j["until"] = s.until;
  j["quota_used"] = s.quota_used;
  j["quota_budget"] = s.quota_budget;
  return j;
}

Json to_dict(const AudioState& s) {
  Json j = Json::object();
  j["headphones"] = optional_text(s.headphones);
  j["room_device"] = optional_text(s.room_device);
  j["input_device"] = optional_text(s.input_device);
  j["output_device"] = optional_text(s.output_device);
  j["room_volume"] = s.room_volume;
  j["monitor_enabled"] = s.monitor_enabled;
  j["monitor_volume"] = s.monitor_volume;
  j["router"] = s.router;
  j["router_detail"] = s.router_detail;
  j["mic_route"] = s.mic_route;
  j["mic_detail"] = s.mic_detail;
  j["listen_path"] = s.listen_path;
  return j;
}

Json to_dict(const UsageState& s) {
  Json j = Json::object();
  j["spoken_s"] = s.spoken_s;
  j["streamed_s"] = s.streamed_s;
  j["sent_s"] = s.sent_s;
  j["billed_s"] = s.billed_s;
  return j;
}

Json to_dict(const UiState& s) {
  Json j = Json::object();
  j["language"] = s.language;
  j["theme"] = s.theme;
  j["favorites"] = text_list(s.favorites);
  return j;
}

Json to_dict(const HearState& s) {
  Json j = Json::object();
  j["enabled"] = s.enabled;
  j["volume"] = s.volume;
  return j;
}

Json to_dict(const PairingState& s) {
  Json j = Json::object();
  j["code"] = s.code;
  j["qr"] = s.qr;
  j["qrSvg"] = s.qrSvg;
  j["expiresAt"] = s.expiresAt;
  j["expired"] = s.expired;
  return j;
}

Json to_dict(const AccountDevice& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["platform"] = s.platform;
  j["name"] = s.name;
  j["appVersion"] = s.appVersion;
  j["createdAt"] = s.createdAt;
  j["lastSeenAt"] = s.lastSeenAt;
  j["current"] = s.current;
  return j;
}

// The nested devices and pairing go through their own overloads. The key pairing is present even
// when no pairing exists, with null as its value.
Json to_dict(const AccountState& s) {
  Json j = Json::object();
  j["status"] = s.status;
  j["email"] = s.email;
  j["displayName"] = s.displayName;
  j["balanceMs"] = s.balanceMs;
  j["remainingMs"] = s.remainingMs;
  j["updatedAt"] = s.updatedAt;
  Json devices = Json::array();
  for (const auto& d : s.devices) devices.push_back(to_dict(d));
  j["devices"] = std::move(devices);
  j["pairing"] = s.pairing ? to_dict(*s.pairing) : Json(nullptr);
  j["error"] = s.error;
  j["busy"] = s.busy;
  j["google"] = s.google;
  j["dev"] = s.dev;
  j["devEmail"] = s.devEmail;
  j["supportEmail"] = s.supportEmail;
  j["updateRequired"] = s.updateRequired;
  return j;
}

// Writes the same names in the same order as EMOTE_STATE_FIELDS in the header; a change to one
// needs the same change in the other.
Json to_dict(const EmoteState& s) {
  Json j = Json::object();
  j["enabled"] = s.enabled;
  j["running"] = s.running;
  j["listening"] = s.listening;
  j["detail"] = s.detail;
  j["avatar"] = s.avatar;
  j["avatar_id"] = s.avatar_id;
  j["supported"] = s.supported;
  j["quality"] = s.quality;
  j["channels"] = text_list(s.channels);
  j["emotions"] = text_list(s.emotions);
  j["gestures"] = text_list(s.gestures);
  j["notes"] = text_list(s.notes);
  j["needs_calibration"] = s.needs_calibration;
  Json values = Json::array();
  for (auto v : s.calibration_values) values.push_back(v);
  j["calibration_values"] = std::move(values);
  Json face = Json::object();
  // Walks the map in insertion order, which the JSON object keeps. An empty map gives {}.
  for (const auto& [k, v] : s.face_map) face[k] = v;
  j["face_map"] = std::move(face);
  j["intensity"] = s.intensity;
  j["emotion"] = s.emotion;
  return j;
}

Json to_dict(const VoiceState& s) {
  Json j = Json::object();
  j["voice_id"] = s.voice_id;
  j["voice_name"] = s.voice_name;
  j["plan"] = s.plan;
  j["chars_used"] = s.chars_used;
  j["chars_limit"] = s.chars_limit;
  // Passed on as stored: the rounding to one decimal place has to happen before the value is put
  // in the record.
  j["minutes_left"] = s.minutes_left;
  j["next_reset"] = s.next_reset;
  j["can_clone"] = s.can_clone;
  j["library_ok"] = s.library_ok;
  return j;
}

Json State::to_dict() const {
  Json j = Json::object();
  // The namespace is spelled out because inside this member the plain name to_dict finds the
  // member itself and hides the free overloads.
  j["speak"] = state::to_dict(speak);
  j["listen"] = state::to_dict(listen);
  j["audio"] = state::to_dict(audio);
  j["emotes"] = state::to_dict(emotes);
  j["usage"] = state::to_dict(usage);
  j["voice"] = state::to_dict(voice);
  // A null pointer shows as a default record, with status "signed_out", instead of being
  // dereferenced.
  j["account"] = state::to_dict(account ? *account : AccountState{});
  j["ui"] = state::to_dict(ui);
  j["hear"] = state::to_dict(hear);
  j["profile"] = profile;
  j["relay"] = relay;
  j["target"] = target;
  j["source"] = optional_text(source);
  j["my_language"] = my_language;
  j["reply_language"] = reply_language;
  j["backend"] = backend;
  j["dialog_model"] = dialog_model;
  j["wake_gate"] = wake_gate;
  j["llm_model"] = llm_model;
  j["tier"] = tier;
  Json k = Json::object();
  // Copies the texts as they stand. Nothing is masked here, so whoever fills keys must store
  // masked values only.
  for (const auto& [name, masked] : keys) k[name] = masked;
  j["keys"] = std::move(k);
  return j;
}

}  // namespace zorvik::state
