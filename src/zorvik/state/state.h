#pragma once
// The panel-facing state record, its sub-records and the vocabularies.
//
// Records are plain aggregates: public fields in a fixed order, every field
// defaulted (build a default and set the fields you need); they validate
// nothing, their writers do. The field names are the keys of the
// map that `State::to_dict` gives the page (the account records are camel
// case, as the page reads them). Read and written on the engine's loop
// thread only; `to_dict` returns an independent snapshot.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorvik::state {

// Map types that keep their insertion order.
using TextMap = nlohmann::ordered_map<std::string, std::string>;
using IntMap = nlohmann::ordered_map<std::string, std::int64_t>;

inline constexpr std::array<std::string_view, 3> SPEAK_MODES = {"translate", "voice", "off"};
inline constexpr std::array<std::string_view, 4> LISTEN_MODES = {"understand", "assistant", "autonomous", "off"};
inline constexpr std::array<std::string_view, 2> CONSUMER_SPEAK_MODES = {"translate", "off"};
inline constexpr std::array<std::string_view, 2> CONSUMER_LISTEN_MODES = {"understand", "off"};
inline constexpr std::array<std::string_view, 7> STATUSES = {"off",          "starting", "connecting", "live",
                                                            "reconnecting", "idle",     "error"};
inline constexpr std::array<std::string_view, 5> ACCOUNT_STATUSES = {"signed_out", "pairing", "signing_in",
                                                                    "signed_in", "error"};

struct SlotState {
  std::string mode = "off";
  std::string status = "off";
  std::string detail;
  double until = 0.0;  // wall-clock seconds the slot waits until; 0.0 for none
  std::int64_t quota_used = 0;
  std::int64_t quota_budget = 0;
};

struct AudioState {
  std::optional<std::string> headphones = "default";
  std::optional<std::string> room_device;
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  double room_volume = 0.8;
  bool monitor_enabled = true;
  double monitor_volume = 0.3;
  std::string router = "off";
  std::string router_detail;
  std::string mic_route = "off";
  std::string mic_detail;
  std::string listen_path = "loopback";
};

struct UsageState {
  double spoken_s = 0.0;
  double streamed_s = 0.0;
  double sent_s = 0.0;
  double billed_s = 0.0;
};

struct UiState {
  std::string language = "auto";
  std::string theme = "dark";
  std::vector<std::string> favorites;
};

struct HearState {
  bool enabled = true;
  double volume = 0.9;
};

struct PairingState {
  std::string code;
  std::string qr;
  std::string qrSvg;
  double expiresAt = 0.0;
  bool expired = false;
};

// One of the account's devices, as the account service last fetched them.
struct AccountDevice {
  std::string id;
  std::string platform;
  std::string name;
  std::string appVersion;
  std::string createdAt;
  std::string lastSeenAt;
  bool current = false;
};

struct AccountState {
  std::string status = "signed_out";
  std::string email;
  std::string displayName;
  std::int64_t balanceMs = 0;
  std::int64_t remainingMs = 0;  // whole milliseconds, never below 0
  double updatedAt = 0.0;
  std::vector<AccountDevice> devices;
  std::optional<PairingState> pairing;
  std::string error;
  std::string busy;
  bool google = false;
  bool dev = false;
  std::string devEmail;
  std::string supportEmail;
  bool updateRequired = false;
};

struct EmoteState {
  bool enabled = false;
  bool running = false;
  bool listening = false;
  std::string detail;
  std::string avatar;
  std::string avatar_id;
  bool supported = false;
  std::string quality = "none";
  std::vector<std::string> channels;
  std::vector<std::string> emotions;
  std::vector<std::string> gestures;
  std::vector<std::string> notes;
  std::string needs_calibration;
  std::vector<std::int64_t> calibration_values;
  IntMap face_map;
  double intensity = 0.85;
  std::string emotion = "neutral";
};

// The field names of EmoteState, in order (for filtering a runtime's map).
inline constexpr std::array<std::string_view, 17> EMOTE_STATE_FIELDS = {
    "enabled",  "running",  "listening", "detail", "avatar",           "avatar_id",
    "supported", "quality", "channels",  "emotions", "gestures",       "notes",
    "needs_calibration", "calibration_values", "face_map", "intensity", "emotion"};

struct VoiceState {
  std::string voice_id;
  std::string voice_name;
  std::string plan;
  std::int64_t chars_used = 0;
  std::int64_t chars_limit = 0;
  double minutes_left = 0.0;  // one decimal place: see round_tenth
  std::int64_t next_reset = 0;
  bool can_clone = false;
  bool library_ok = false;
};

// `value` rounded to one decimal place, decided on the exact stored double
// with an exact half going to the even digit: 12.345 -> 12.3, 0.25 -> 0.2,
// 0.75 -> 0.8, and 0.35 (stored just below) -> 0.3.
double round_tenth(double value);

struct State {
  SlotState speak;
  SlotState listen;
  AudioState audio;
  EmoteState emotes;
  UsageState usage;
  VoiceState voice;
  // The account service's own record when there is one (the relay is on),
  // else a fresh default that nothing changes. Never null.
  std::shared_ptr<AccountState> account = std::make_shared<AccountState>();
  UiState ui;
  HearState hear;
  std::string profile = "consumer";
  bool relay = true;
  std::string target = "en";
  std::optional<std::string> source = "tr";
  std::string my_language = "tr";
  std::string reply_language = "match";
  std::string backend = "gemini_live";
  std::string dialog_model = "gemini-3.1-flash-live-preview";
  std::string wake_gate = "whisper";
  std::string llm_model = "claude-opus-5";
  std::string tier = "free";
  TextMap keys;  // masked keys: gemini, anthropic, elevenlabs, in that order

  // The whole record as one nested map, keys in declaration order; shares
  // nothing with the record.
  nlohmann::ordered_json to_dict() const;
};

// Each sub-record as a map, keys in declaration order.
nlohmann::ordered_json to_dict(const SlotState& s);
nlohmann::ordered_json to_dict(const AudioState& s);
nlohmann::ordered_json to_dict(const UsageState& s);
nlohmann::ordered_json to_dict(const UiState& s);
nlohmann::ordered_json to_dict(const HearState& s);
nlohmann::ordered_json to_dict(const PairingState& s);
nlohmann::ordered_json to_dict(const AccountDevice& s);
nlohmann::ordered_json to_dict(const AccountState& s);
nlohmann::ordered_json to_dict(const EmoteState& s);
nlohmann::ordered_json to_dict(const VoiceState& s);

}  // namespace zorvik::state
