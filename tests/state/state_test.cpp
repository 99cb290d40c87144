/*
 * Pins down how a State and its sub-records turn into ordered JSON: key names, key order, default
 * values and the null cases. The conversion tests build a record, change some fields, call to_dict
 * and compare the dump() text or single values. Others check that instances share no data with
 * each other or with their JSON, that round_tenth rounds as intended, and that the vocabulary
 * lists keep their positions.
 */
#include "zorvik/state/state.h"

#include <string>

#include <gtest/gtest.h>

#include "zorvik/state/control.h"

namespace zorvik::state {
namespace {

using Json = nlohmann::ordered_json;

// The page reads exactly these keys, in this order.
constexpr const char* DEFAULT_STATE = R"({
  "speak": {"mode": "off", "status": "off", "detail": "", "until": 0.0, "quota_used": 0, "quota_budget": 0},
  "listen": {"mode": "off", "status": "off", "detail": "", "until": 0.0, "quota_used": 0, "quota_budget": 0},
  "audio": {"headphones": "default", "room_device": null, "input_device": null, "output_device": null,
            "room_volume": 0.8, "monitor_enabled": true, "monitor_volume": 0.3, "router": "off",
            "router_detail": "", "mic_route": "off", "mic_detail": "", "listen_path": "loopback"},
  "emotes": {"enabled": false, "running": false, "listening": false, "detail": "", "avatar": "",
             "avatar_id": "", "supported": false, "quality": "none", "channels": [], "emotions": [],
             "gestures": [], "notes": [], "needs_calibration": "", "calibration_values": [], "face_map": {},
             "intensity": 0.85, "emotion": "neutral"},
  "usage": {"spoken_s": 0.0, "streamed_s": 0.0, "sent_s": 0.0, "billed_s": 0.0},
  "voice": {"voice_id": "", "voice_name": "", "plan": "", "chars_used": 0, "chars_limit": 0,
            "minutes_left": 0.0, "next_reset": 0, "can_clone": false, "library_ok": false},
  "account": {"status": "signed_out", "email": "", "displayName": "", "balanceMs": 0, "remainingMs": 0,
              "updatedAt": 0.0, "devices": [], "pairing": null, "error": "", "busy": "", "google": false,
              "dev": false, "devEmail": "", "supportEmail": "", "updateRequired": false},
  "ui": {"language": "auto", "theme": "dark", "favorites": []},
  "hear": {"enabled": true, "volume": 0.9},
  "profile": "consumer", "relay": true, "target": "en", "source": "tr", "my_language": "tr",
  "reply_language": "match", "backend": "gemini_live", "dialog_model": "gemini-3.1-flash-live-preview",
  "wake_gate": "whisper", "llm_model": "claude-opus-5", "tier": "free", "keys": {}
})";

TEST(State, DefaultToDictMatchesTheGoldenMapKeyForKey) {
  const Json got = State{}.to_dict();
  // ordered_json keeps the keys as the text has them; plain nlohmann::json would sort both sides
  // and hide a changed order. The dump also writes 0.0 and 0 differently, so a field that switches
  // between floating point and integer fails too.
  const Json want = Json::parse(DEFAULT_STATE);
  // dump() keeps the order, so this compares keys, order and values.
  EXPECT_EQ(got.dump(), want.dump());
  EXPECT_EQ(got.begin().key(), "speak");
  EXPECT_EQ((--got.end()).key(), "keys");
  EXPECT_EQ(got["audio"].begin().key(), "headphones");
  EXPECT_EQ((--got["audio"].end()).key(), "listen_path");
  EXPECT_EQ(got["emotes"].size(), 17u);
}

TEST(State, NoneBecomesNullAndAPairingOfferAMap) {
  State s;
  // source defaults to "tr", so it has to be cleared to reach the null case. pairing goes the
  // other way: null by default, an object once an offer is set.
  s.source = std::nullopt;
  PairingState offer;
  offer.code = "ABCD-1234";
  offer.qr = "murvane://pair?code=ABCD-1234";
  offer.expiresAt = 5.5;
  s.account->pairing = offer;
  AccountDevice device;
  device.id = "d1";
  device.name = "PC";
  device.current = true;
  s.account->devices.push_back(device);
  // Not in alphabetical order, so the dump below would differ if the keys were sorted on the way.
  s.keys = {{"gemini", "AI...1234"}, {"anthropic", ""}, {"elevenlabs", ""}};
  const Json d = s.to_dict();
  EXPECT_TRUE(d["source"].is_null());
  EXPECT_EQ(d["account"]["pairing"].dump(),
            R"({"code":"ABCD-1234","qr":"murvane://pair?code=ABCD-1234","qrSvg":"","expiresAt":5.5,"expired":false})");
  EXPECT_EQ(d["account"]["devices"].dump(),
            R"([{"id":"d1","platform":"","name":"PC","appVersion":"","createdAt":"","lastSeenAt":"","current":true}])");
  EXPECT_EQ(d["keys"].dump(), R"({"gemini":"AI...1234","anthropic":"","elevenlabs":""})");
}

TEST(State, DefaultsAreFreshPerInstance) {
  State a;
  State b;
  a.ui.favorites.push_back("de");
  a.speak.status = "live";
  a.account->balanceMs = 5;
  a.emotes.channels.push_back("smile");
  EXPECT_TRUE(b.ui.favorites.empty());
  EXPECT_EQ(b.speak.status, "off");
  EXPECT_EQ(b.account->balanceMs, 0);
  // Each State needs an AccountState of its own; with a shared default, the 5 written through a
  // would show up in b.
  EXPECT_NE(a.account, b.account);
  EXPECT_TRUE(b.emotes.channels.empty());
  AccountState x;
  AccountState y;
  x.devices.push_back({});
  EXPECT_TRUE(y.devices.empty());
}

TEST(State, ToDictIsASnapshotBothWays) {
  State s;
  s.ui.favorites = {"en"};
  Json d = s.to_dict();
  d["ui"]["favorites"].push_back("fr");
  d["extra"] = 1;
  EXPECT_EQ(s.ui.favorites, (std::vector<std::string>{"en"}));
  s.ui.favorites.push_back("de");
  s.speak.status = "live";
  s.account->email = "a@b.c";
  // d keeps its own "fr" and never sees the later "de", so the list was copied when to_dict ran.
  EXPECT_EQ(d["ui"]["favorites"].dump(), R"(["en","fr"])");
  EXPECT_EQ(d["speak"]["status"], "off");
  EXPECT_EQ(d["account"]["email"], "");
}

TEST(State, SubRecordsConvertInDeclarationOrder) {
  // The braces fill mode, status, detail and until by position, and both quota fields keep their
  // default 0. Reordering the struct's members would shift these values.
  const SlotState s{"translate", "reconnecting", "", 12.0};
  EXPECT_EQ(to_dict(s).dump(),
            R"({"mode":"translate","status":"reconnecting","detail":"","until":12.0,"quota_used":0,"quota_budget":0})");
  EmoteState e;
  e.avatar = "Fox";
  e.face_map = {{"smile", 3}, {"angry", 1}};
  const Json d = to_dict(e);
  EXPECT_EQ(d["avatar"], "Fox");
  EXPECT_EQ(d["face_map"].dump(), R"({"smile":3,"angry":1})");  // the runtime's order
  EXPECT_EQ(d["quality"], "none");
}

TEST(State, EmoteFieldNamesFollowTheDeclaration) {
  const Json d = to_dict(EmoteState{});
  std::size_t i = 0;
  // at() throws if to_dict yields more keys than the list has; the size check after the loop
  // catches the opposite case, a listed name with no key.
  for (const auto& [key, value] : d.items()) EXPECT_EQ(key, EMOTE_STATE_FIELDS.at(i++));
  EXPECT_EQ(i, EMOTE_STATE_FIELDS.size());
}

TEST(State, RoundTenthDecidesOnTheStoredDoubleWithTiesToEven) {
  struct Case {
    double in;
    double out;
  };
  // 0.25, 0.75 and -1.25 are exact in binary, so they are true ties and go to the even tenth: 0.2,
  // 0.8, -1.2. 0.35 is stored slightly below its decimal value and gives 0.3, while 2.45 is stored
  // slightly above and gives 2.5. Multiplying by ten first would round these two to exactly 3.5
  // and 24.5 and lose that difference.
  for (const Case& c : {Case{12.345, 12.3}, Case{0.25, 0.2}, Case{0.75, 0.8}, Case{0.35, 0.3}, Case{2.45, 2.5},
                        Case{0.0, 0.0}, Case{59.96, 60.0}, Case{-1.25, -1.2}, Case{7.0, 7.0}}) {
    EXPECT_DOUBLE_EQ(round_tenth(c.in), c.out) << c.in;
  }
}

TEST(State, VocabulariesKeepTheirOrder) {
  // Checked by position, so a word inserted ahead of one of these fails even though the word
  // itself is still in the list.
  EXPECT_EQ(STATUSES.front(), "off");
  EXPECT_EQ(STATUSES.back(), "error");
  EXPECT_EQ(SPEAK_MODES[1], "voice");
  EXPECT_EQ(LISTEN_MODES[2], "autonomous");
  EXPECT_EQ(ACCOUNT_STATUSES[2], "signing_in");
  EXPECT_EQ(CONTROL_TOKEN_ENV, "ZORVIK_CONTROL_TOKEN");
  EXPECT_EQ(ENGINE_PID_ENV, "ZORVIK_ENGINE_PID");
  EXPECT_EQ(PANEL_QUIT_CODE, 3);
}

}  // namespace
}  // namespace zorvik::state
