// The panel protocol over a real WebSocket: greeting, envelope, frames,
// commands and refusals, voice requests.
#include "zorvik/control/server_protocol.h"

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "server_fixture.h"
#include "support/deep_json.h"
#include "zorvik/config/errors.h"
#include "zorvik/control/server_messages.h"
#include "zorvik/llm/lang.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/fake_audio_host.h"

namespace zorvik::control::testing {
namespace {

using ojson = nlohmann::ordered_json;

// ordered_json iterates in insertion order, so comparing this list checks the order of the keys on
// the wire as well as their presence.
std::vector<std::string> keys_of(const ojson& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(ServerEnvelope, WritesOneCompactLineWithUnescapedText) {
  ojson nested = ojson::object();
  nested["a"] = ojson::array({1, 2.5, "x"});
  nested["b"] = ojson::object();
  struct Case {
    std::string type;
    ojson payload;
    std::string text;
  };
  ojson log = ojson::object();
  log["level"] = "error";
  log["text"] = "Türkçe";
  ojson own_type = ojson::object();
  own_type["x"] = 1;
  // A "type" in the payload overrides the envelope's value but keeps the envelope's place: x was
  // inserted first here, yet the expected text starts with "type":"other".
  own_type["type"] = "other";
  ojson odd = ojson::object();
  // JSON has no notation for NaN or infinity, so both are expected as null.
  odd["nan"] = std::numeric_limits<double>::quiet_NaN();
  odd["inf"] = std::numeric_limits<double>::infinity();
  // The literal is split because "b" is a hex digit and would otherwise join the \xff escape. The
  // stray byte and the cut-off three-byte sequence at the end each become one replacement
  // character, EF BF BD, instead of making the encoder throw.
  odd["bad"] = std::string("a\xff" "b\xe2\x82");
  odd["ctl"] = std::string("q\"\\\n\x01");
  // The numbers fix the output format: 1.0 keeps its fraction, 1e-05 its exponent form, and the
  // largest unsigned 64-bit integer is written without passing through a double.
  odd["num"] = ojson::array({0.1, 1e-05, 1.0, -3, 18446744073709551615ull});
  odd["n"] = nullptr;
  odd["t"] = true;
  const Case cases[] = {
      {"log", log, "{\"type\":\"log\",\"level\":\"error\",\"text\":\"Türkçe\"}"},
      {"state", nested, "{\"type\":\"state\",\"a\":[1,2.5,\"x\"],\"b\":{}}"},
      {"turn", own_type, "{\"type\":\"other\",\"x\":1}"},
      {"level", ojson::object(), "{\"type\":\"level\"}"},
      {"odd", odd,
       "{\"type\":\"odd\",\"nan\":null,\"inf\":null,\"bad\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\","
       "\"ctl\":\"q\\\"\\\\\\n\\u0001\",\"num\":[0.1,1e-05,1.0,-3,18446744073709551615],\"n\":null,"
       "\"t\":true}"},
  };
  for (const auto& c : cases) EXPECT_EQ(_encode(c.type, c.payload), c.text) << c.type;
}

TEST(ServerFrames, DecodeByEncodingAndDepth) {
  // Widening each character with a zero byte is valid UTF-16 only for ASCII input, which is all
  // these cases use. The mark is built with an explicit length of two bytes.
  auto utf16le = [](const std::string& ascii, bool bom) {
    std::string out = bom ? std::string("\xFF\xFE", 2) : "";
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    return out;
  };
  // UTF-32 in big-endian order puts the three zero bytes before the character, and no byte-order
  // mark is added. The encoding must be recognised from the position of the zeros.
  auto utf32be = [](const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string(3, '\0') + c;
    return out;
  };
  const std::string obj = "{\"type\":\"devices\"}";
  struct Case {
    std::string bytes;
    bool binary;
    bool ok;
  };
  // Nesting is accepted up to 256 levels and refused at 257, with balanced brackets in both cases
  // so that only the depth differs. The UTF-16 text cut to 5 bytes is the mark, one whole
  // character and half of the next. A text frame with the invalid byte FF is refused, not
  // repaired.
  const Case cases[] = {
      {obj, false, true},
      {obj, true, true},
      {"\xEF\xBB\xBF" + obj, true, true},
      {utf16le(obj, true), true, true},
      {utf16le(obj, false), true, true},
      {utf32be(obj), true, true},
      {"not json", false, false},
      {"{\"a\":\"\xff\"}", false, false},
      {utf16le(obj, true).substr(0, 5), true, false},
      {std::string(256, '[') + std::string(256, ']'), false, true},
      {std::string(257, '[') + std::string(257, ']'), false, false},
      {std::string(100000, '['), false, false},
      {zorvik::testing::nested_arrays(), false, false},
      {"{\"type\": \"devices\", \"x\": " + zorvik::testing::nested_objects() + "}", false, false},
  };
  for (const auto& c : cases) {
    auto v = decode_frame(c.bytes, c.binary);
    EXPECT_EQ(v.has_value(), c.ok) << c.bytes.substr(0, 40);
    // The accepted 256-level case is an array and has no "type" to look up, so only objects are
    // checked further.
    if (v && c.ok && v->is_object()) {
      EXPECT_EQ((*v)["type"], "devices");
    }
  }
}

TEST(ServerHello, LanguagesSortByLowerCasedTurkishNames) {
  // German comes second because its Turkish name is Almanca. Czech, Chinese and Uzbek, whose
  // Turkish names begin with Ç or Ö, stand after Zulu at the very end, so this is not Turkish
  // alphabetical order, where Ç follows C.
  const std::string expected =
      "af de am ar sq az eu be bn my bs bg da id hy et fa nl tl fi fr cy gl gu ka hi hr he en ga es sv it is ja kn ca "
      "kk km ko lo pl lv lt hu mk ml ms mt mr mn ne no pa pt ro ru si sk sl sw sr ta th te tr uk ur vi el zu cs zh uz";
  std::string got;
  const ojson rows = language_catalog();
  for (const auto& row : rows) {
    if (!got.empty()) got += ' ';
    got += row["code"].get<std::string>();
  }
  EXPECT_EQ(got, expected);
  // One row is enough to fix the shape of an entry; dump() also fixes the order of its four keys.
  for (const auto& row : rows) {
    if (row["code"] == "de") {
      EXPECT_EQ(row.dump(), "{\"code\":\"de\",\"name\":\"German\",\"tr\":\"Almanca\",\"native\":\"Deutsch\"}");
    }
  }
}

TEST(ServerErrors, PayloadCodesAndKinds) {
  // This type is local to the test function, while the Boom further down lives in a namespace.
  // Both must be reported as plain "Boom", so the enclosing scopes have to be dropped from the
  // type name.
  struct Boom : std::runtime_error {
    Boom() : std::runtime_error("kaputt") {}
  };
  // A CommandError brings its own code. An InvalidValue shows its message alone and gets a code
  // only from the second argument, and an unexpected exception has its type name put in front of
  // the message.
  EXPECT_EQ(_encode("log", _error_payload(CommandError("bad_request", "nope"))),
            "{\"type\":\"log\",\"level\":\"error\",\"text\":\"nope\",\"code\":\"bad_request\"}");
  EXPECT_EQ(_encode("log", _error_payload(config::InvalidValue("bad"))),
            "{\"type\":\"log\",\"level\":\"error\",\"text\":\"bad\"}");
  EXPECT_EQ(_encode("log", _error_payload(config::InvalidValue("bad"), "not_available")),
            "{\"type\":\"log\",\"level\":\"error\",\"text\":\"bad\",\"code\":\"not_available\"}");
  EXPECT_EQ(_encode("log", _error_payload(Boom())), "{\"type\":\"log\",\"level\":\"error\",\"text\":\"Boom: kaputt\"}");
}

TEST_F(ServerTest, HelloThenStateInBothProfiles) {
  for (const char* profile : {"developer", "consumer"}) {
    // The profile is set before start(), so the server and the greeting see it from the beginning.
    rig.cfg.product.profile = profile;
    ControlServerOptions options;
    // "toggle" stands before "hide", against alphabetical order, so the dump compared below also
    // shows that the order given in the options is kept.
    options.hotkeys = {{"toggle", "ctrl+shift+space"}, {"hide", "ctrl+shift+h"}};
    start(options);
    Page page;
    run(page.open(port(), server->token()));
    const ojson hello = run(page.next());
    // The expected keys are listed in wire order, and "models" is appended last for the developer
    // profile alone.
    std::vector<std::string> keys = {"type", "version", "brand", "profile", "relay", "languages", "hotkeys", "devices"};
    if (std::string(profile) == "developer") keys.push_back("models");
    EXPECT_EQ(keys_of(hello), keys) << profile;
    EXPECT_EQ(hello["version"], "1.0.0");
    EXPECT_EQ(hello["profile"], profile);
    EXPECT_EQ(hello["brand"]["name"], "Murvane");
    EXPECT_EQ(hello["hotkeys"].dump(), "{\"toggle\":\"ctrl+shift+space\",\"hide\":\"ctrl+shift+h\"}");
    EXPECT_EQ(hello["languages"].size(), llm::LANGUAGE_COUNT);
    if (hello.contains("models")) {
      EXPECT_EQ(keys_of(hello["models"]), (std::vector<std::string>{"backend", "dialog", "llm"}));
    }
    const ojson state = run(page.next());
    // The raw text is compared, so the state message must be exactly the encoder's output for the
    // controller's current state, not just equal JSON.
    EXPECT_EQ(page.last_raw, _encode("state", rig.ctl->state.to_dict()));
    EXPECT_EQ(state["type"], "state");
    run(page.close());
    // The server is stopped and released before the second round starts a new one under the other
    // profile.
    rig.run(server->stop());
    server.reset();
  }
}

TEST_F(ServerTest, HelloGoesOutWithoutDevices) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  // Listing the devices fails with this error. The greeting must still go out, with both lists
  // present but empty.
  host->catalogue_error = "no sound system";
  platform::ScopedAudioHost scoped(host);
  start();
  Page page;
  run(page.open(port(), server->token()));
  const ojson hello = run(page.next());
  EXPECT_EQ(hello["devices"].dump(), "{\"input\":[],\"output\":[]}");
  EXPECT_EQ(hello["hotkeys"].dump(), "{}");
}

TEST_F(ServerTest, BadFramesAreSkippedAndDevicesAnsweredToTheAskerOnly) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  int api = host->add_host_api("Fake");
  // The last two arguments are input and output channels, so the first device can only record and
  // the second can only play. The defaults below are indexes in the order of adding.
  host->add_device("Mic A", api, 1, 0);
  host->add_device("Phones B", api, 0, 2);
  host->default_input = 0;
  host->default_output = 1;
  platform::ScopedAudioHost scoped(host);
  start();
  Page a, b;
  run(a.open(port(), server->token()));
  run(b.open(port(), server->token()));
  run(a.next_of("state"));
  run(b.next_of("state"));
  // None of these may be answered or close the connection. The proof comes later: the very next
  // message page a receives is the reply to its devices request.
  for (const char* junk : {"not json", "[1,2]", "3", "null", "{\"type\":\"hello\"}", "{}"}) run(a.send(std::string(junk)));
  // UTF-16 with a byte-order mark, in a binary frame.
  std::string wide = "\xFF\xFE";
  for (char c : std::string("{\"type\":\"devices\"}")) wide += std::string(1, c) + '\0';
  run(a.send(wide, true));
  const ojson devices = run(a.next());
  EXPECT_EQ(a.last_raw,
            "{\"type\":\"devices\",\"input\":[{\"name\":\"Mic A\",\"default\":true}],"
            "\"output\":[{\"name\":\"Phones B\",\"default\":true}]}");
  // Page b got nothing of it: its next message answers its own request.
  run(b.send(nlohmann::json{{"type", "devices"}}));
  // Had the reply to page a been sent to everyone, it would have been waiting here already. Its
  // text would look the same, so the comparison below checks the content of b's own answer.
  run(b.next());
  EXPECT_EQ(b.last_raw, a.last_raw);
  (void)devices;
}

TEST_F(ServerTest, RefusalsGoToTheSenderAloneAndChangesToEveryone) {
  start();
  Page a, b;
  run(a.open(port(), server->token()));
  run(b.open(port(), server->token()));
  run(a.next_of("state"));
  run(b.next_of("state"));
  // "purple" is not an allowed theme. The refusal names the rejected value and the accepted ones,
  // and has no "code" key because this error carries none.
  run(a.send(nlohmann::json{{"type", "set"}, {"ui_theme", "purple"}}));
  const ojson refusal = run(a.next());
  EXPECT_EQ(a.last_raw, "{\"type\":\"log\",\"level\":\"error\",\"text\":\"ui theme 'purple': expected auto, dark or light\"}");
  // The settings start on "dark"; "light" is a change.
  run(b.send(nlohmann::json{{"type", "set"}, {"ui_theme", "light"}}));
  // b's next message is the state its own change caused, not a's refusal.
  const ojson state_b = run(b.next());
  EXPECT_EQ(state_b["type"], "state");
  EXPECT_EQ(state_b["ui"]["theme"], "light");
  // next() takes whatever comes first, unlike next_of(). Page a must therefore receive the state
  // that b's change caused with nothing in between.
  const ojson state_a = run(a.next());
  EXPECT_EQ(state_a["ui"]["theme"], "light");
  // A coded refusal carries its code.
  run(a.send(nlohmann::json{{"type", "account"}, {"action", "pair_start"}}));
  run(a.next());
  EXPECT_EQ(a.last_raw,
            "{\"type\":\"log\",\"level\":\"error\",\"text\":\"accounts need the relay (relay.enabled: true)\","
            "\"code\":\"relay_off\"}");
  (void)refusal;
}

struct Boom : std::runtime_error {
  Boom() : std::runtime_error("kaputt") {}
};

// Only set_speak is replaced, so a "set" with a "speak" key reaches the exception through the
// ordinary command path.
class ThrowingController : public Controller {
 public:
  using Controller::Controller;
  // The co_return is never reached but makes the function a coroutine. The exception is then held
  // by the task and surfaces where it is awaited; without the co_return it would leave the call
  // itself.
  loop::Task<void> set_speak(std::string) override {
    throw Boom();
    co_return;
  }
};

TEST_F(ServerTest, AnUnexpectedErrorIsReportedAndLoggedWithoutKeys) {
  // The controller is replaced before start(), so the server works with the throwing one.
  rig.ctl = std::make_unique<ThrowingController>(rig.cfg, rig.parts());
  start();
  Page page;
  run(page.open(port(), server->token()));
  run(page.next_of("state"));
  // One message holds both the key that triggers the exception and a secret, so the log line for
  // the failed command has a secret to leave out.
  run(page.send(nlohmann::json{{"type", "set"}, {"speak", "translate"}, {"keys", {{"gemini", "SECRET-KEY-123"}}}}));
  run(page.next());
  EXPECT_EQ(page.last_raw, "{\"type\":\"log\",\"level\":\"error\",\"text\":\"Boom: kaputt\"}");
  const auto lines = logs.lines_with("komut islenemedi: ");
  ASSERT_EQ(lines.size(), 1u) << logs.text();
  // The rest of the command must stay readable in the log; dropping the whole message would hide
  // the secret too but fail here.
  EXPECT_NE(lines[0].find("\"speak\":\"translate\""), std::string::npos) << lines[0];
  // The whole log is searched, not just the line about the command, because the secret must not
  // appear through any other entry either.
  EXPECT_EQ(logs.text().find("SECRET-KEY-123"), std::string::npos);
  EXPECT_NE(logs.text().find("kaputt"), std::string::npos);
}

TEST_F(ServerTest, AWaitingAccountActionDoesNotHoldBackASet) {
  auto account = std::make_shared<WaitingAccount>(&rig.journal);
  rig.ctl = std::make_unique<Controller>(rig.cfg, rig.parts(), nullptr, account);
  start();
  Page page;
  run(page.open(port(), server->token()));
  run(page.next_of("state"));
  // This action stays suspended inside the account until release is set, so a server that handled
  // messages strictly one after another would never get to the next one.
  run(page.send(nlohmann::json{{"type", "account"}, {"action", "refresh"}}));
  run(page.send(nlohmann::json{{"type", "set"}, {"ui_theme", "light"}}));
  const ojson state = run(page.next_of("state"));
  EXPECT_EQ(state["ui"]["theme"], "light");
  // Both events are checked after the new state has arrived: the account action had really begun,
  // and it was still waiting when the set took effect.
  EXPECT_TRUE(account->entered.is_set());
  EXPECT_FALSE(account->release.is_set());
  account->release.set();
  // Once released, the account action finishes and leads to one more state, which the test waits
  // for before it ends.
  run(page.next_of("state"));
}

TEST_F(ServerTest, QuitMakesTheControllerQuit) {
  start();
  // The controller's own run is started as a separate task, because the page has to be served
  // while it is running.
  auto ctl_run = rig.loop.spawn("zorvik-ctl", rig.ctl->run("off", "off"));
  Page page;
  run(page.open(port(), server->token()));
  run(page.next_of("state"));
  run(page.send(nlohmann::json{{"type", "quit"}}));
  // The small coroutine takes the task by reference, so ctl_run can still be asked for done()
  // afterwards. Awaiting it returns once the quit command has ended the controller's run.
  run([](loop::Task<void>& t) -> loop::Task<void> { co_await t; }(ctl_run));
  EXPECT_TRUE(ctl_run.done());
}

TEST_F(ServerTest, FilePagesSetPanelSeenAndGoneClientsLeaveOneDebugLine) {
  start();
  Page own;
  // This origin is the server's own address, as a browser sends for a page loaded from it. The
  // next page sends no origin, and neither of the two may set panel_seen.
  run(own.open(port(), server->token(), "http://127.0.0.1:" + std::to_string(port())));
  run(own.next_of("state"));
  Page bare;
  run(bare.open(port(), server->token()));
  run(bare.next_of("state"));
  EXPECT_FALSE(server->panel_seen().is_set());
  Page panel;
  // Browsers send the origin "null" for pages opened from a file, and this is what sets
  // panel_seen.
  run(panel.open(port(), server->token(), "null"));
  run(panel.next_of("state"));
  EXPECT_TRUE(server->panel_seen().is_set());
  EXPECT_EQ(logs.lines_with("control client connected (origin null)").size(), 1u);
  EXPECT_EQ(logs.lines_with("control client connected (origin none)").size(), 1u);

  ControlServerPeer peer(*server);
  EXPECT_EQ(peer.clients(), 3u);
  run(own.close());
  // drop() ends the connection without the closing handshake that close() performs, so the server
  // meets one orderly and one abrupt ending.
  bare.drop();
  // Let the server see both endings: a state push reaches only the panel.
  run(panel.send(nlohmann::json{{"type", "set"}, {"ui_theme", "light"}}));
  run(panel.next_of("state"));
  // The server notices the endings in its own time, so the count is polled every 0.05 seconds
  // until only the panel is left, for at most five seconds.
  run(loop::timeout(5.0, [](ControlServerPeer& p) -> loop::Task<void> {
    while (p.clients() != 1) co_await loop::sleep(0.05);
  }(peer)));
  // Two clients have gone but just one line is expected: the orderly close leaves none.
  EXPECT_EQ(logs.lines_with("istemci koptu").size(), 1u) << logs.text();
}

TEST_F(ServerTest, AnOversizedMessageClosesWith1009) {
  start();
  Page page;
  run(page.open(port(), server->token()));
  run(page.next_of("state"));
  // The payload exceeds the limit by ten bytes. It is refused for its size, so its content does
  // not matter and spaces will do.
  run(page.send(std::string(MESSAGE_MAX_BYTES + 10, ' ')));
  bool closed = false;
  try {
    run(page.next());
  } catch (const boost::system::system_error& e) {
    // Any system_error ends the read, but only one that means a closed WebSocket counts, so a
    // different network failure still fails the test.
    closed = net::WebSocket::is_closed(e.code());
  }
  EXPECT_TRUE(closed);
  // 1009 is the WebSocket close code for a message that is too big to process.
  EXPECT_EQ(page.reason().code, 1009);
}

TEST_F(ServerTest, VoiceRequestReplies) {
  start();
  Page page;
  run(page.open(port(), server->token()));
  run(page.next_of("state"));
  const std::string missing = "ModuleUnavailable: not part of this build: zorvik.voice.elevenlabs";
  struct Case {
    nlohmann::json request;
    std::string reply;
  };
  // A voice_add needs both ids, and an owner_id of blanks counts as missing. Such a request is
  // refused before the voice module is tried, with "plan":null in the reply; the complete one gets
  // as far as the module and reports that it is unavailable.
  const Case cases[] = {
      {{{"type", "voices"}}, "{\"type\":\"voices\",\"voices\":[],\"error\":\"" + missing + "\"}"},
      {{{"type", "voice_search"}}, "{\"type\":\"voice_search\",\"voices\":[],\"error\":\"" + missing + "\"}"},
      {{{"type", "voice_add"}, {"voice_id", "v1"}},
       "{\"type\":\"voices\",\"voices\":[],\"plan\":null,\"error\":\"eklenecek ses belirsiz\"}"},
      {{{"type", "voice_add"}, {"owner_id", " "}, {"voice_id", "v1"}},
       "{\"type\":\"voices\",\"voices\":[],\"plan\":null,\"error\":\"eklenecek ses belirsiz\"}"},
      {{{"type", "voice_add"}, {"owner_id", "o1"}, {"voice_id", "v1"}},
       "{\"type\":\"voices\",\"voices\":[],\"error\":\"" + missing + "\"}"},
  };
  for (const auto& c : cases) {
    run(page.send(c.request));
    run(page.next());
    EXPECT_EQ(page.last_raw, c.reply) << c.request.dump();
  }
  // Three of the five requests reach the unavailable module and are logged. The two with an
  // incomplete voice_add are answered without a log line.
  EXPECT_EQ(logs.lines_with("ses istegi islenemedi: ").size(), 3u);
}

TEST_F(ServerTest, VoiceRequestsAreRefusedInTheConsumerProfile) {
  // The profile alone decides here: the answer is a coded "log" refusal, not a voice reply with an
  // "error" field, and nothing is logged as a failed voice request.
  rig.cfg.product.profile = "consumer";
  start();
  Page page;
  run(page.open(port(), server->token()));
  run(page.next_of("state"));
  run(page.send(nlohmann::json{{"type", "voice_search"}, {"q", "x"}}));
  run(page.next());
  EXPECT_EQ(page.last_raw,
            "{\"type\":\"log\",\"level\":\"error\",\"text\":\"voice_search: not available in this edition\","
            "\"code\":\"not_available\"}");
  EXPECT_TRUE(logs.lines_with("ses istegi").empty());
}

// Which waiting message a page's next one takes the place of: the inbox
// as a list of frames, the new frame, and the inbox afterwards.
struct MergeCase {
  const char* name;
  std::vector<std::string> waiting;
  std::string later;
  std::vector<std::string> after;
};

TEST(WaitingMessages, ALaterValueTakesThePlaceOfTheOneItWouldOverwrite) {
  const std::string v1 = R"({"type":"set","room_volume":0.1})";
  const std::string v2 = R"({"type":"set","room_volume":0.2})";
  const std::string h1 = R"({"type":"set","hear_volume":0.1})";
  const std::string h2 = R"({"type":"set","hear_volume":0.2})";
  const std::string both = R"({"type":"set","room_volume":0.3,"target":"de"})";
  const std::string speak = R"({"type":"set","speak":"translate","room_volume":0.5})";
  const std::string keys = R"({"type":"set","keys":{"gemini":"k"}})";
  const std::string devices = R"({"type":"devices"})";
  // A later set may take the place of a waiting one with exactly the same keys if nothing between
  // them depends on the order. With room_volume 0.1 and then 0.3 plus a target waiting, putting
  // 0.2 in the first place would let 0.3 win in the end, so it is queued last. Messages with
  // "speak" or "keys" are not merged, even when identical.
  const MergeCase cases[] = {
      {"same key", {v1}, v2, {v2}},
      {"two sliders in turn", {v1, h1}, v2, {v2, h1}},
      {"and the other one", {v1, h1}, h2, {v1, h2}},
      {"keys differ: no merge", {v1}, both, {v1, both}},
      {"a waiting set shares a key", {v1, both}, v2, {v1, both, v2}},
      {"a switch is never merged into", {speak}, v2, {speak, v2}},
      {"a switch in between blocks", {v1, speak}, v2, {v1, speak, v2}},
      {"no set in between blocks", {v1, devices}, v2, {v1, devices, v2}},
      {"keys are no value", {keys}, keys, {keys, keys}},
      {"an empty inbox", {}, v2, {v2}},
  };
  for (const auto& c : cases) {
    std::deque<WaitingMessage> inbox;
    // The optional is dereferenced without a check, so every frame in the waiting lists has to be
    // a JSON object.
    for (const auto& frame : c.waiting) inbox.push_back(*classify_message(frame, false, false));
    auto later = classify_message(c.later, false, false);
    ASSERT_TRUE(later) << c.name;
    // On true the new message already stands in the inbox at the place of the old one. On false
    // the inbox is as before and the caller appends, so a message is never lost or entered twice.
    if (!supersede_waiting(inbox, *later)) inbox.push_back(std::move(*later));
    std::vector<nlohmann::json> after;
    for (const auto& m : inbox) after.push_back(m.msg);
    std::vector<nlohmann::json> expected;
    // Both sides are compared as parsed JSON, so spacing and key order play no part, while the
    // order of the messages does.
    for (const auto& frame : c.after) expected.push_back(nlohmann::json::parse(frame));
    EXPECT_EQ(after, expected) << c.name;
  }
  // A frame that is no JSON object takes no place at all.
  EXPECT_FALSE(classify_message("[1,2]", false, false));
  EXPECT_FALSE(classify_message("not json", false, false));
}

}  // namespace
}  // namespace zorvik::control::testing
