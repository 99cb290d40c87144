// A page's connection over real loopback sockets: kept through long
// commands, closed when it floods, told when the server goes; ports out of
// range; request heads browsers send; frames sent before the handshake
// answer; a refused device choice with the route's own code.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "server_fixture.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/fake_audio_host.h"
#include "zorvik/audio/devices.h"
#include "zorvik/audio/router.h"
#include "zorvik/config/errors.h"
#include "zorvik/loop/asio.h"

namespace zorvik::control::testing {
namespace {

using ojson = nlohmann::ordered_json;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// An account whose balance check takes `seconds` of loop time and then
// finds minutes.
class SlowBalanceAccount : public FakeAccount {
 public:
  explicit SlowBalanceAccount(Journal* journal, double seconds = 45.0) : FakeAccount(journal), seconds(seconds) {
    record->status = "signed_in";
    record->balanceMs = 0;
    record->updatedAt = 1.0;
  }
  loop::Task<bool> refresh() override {
    entered.set();
    co_await loop::sleep(seconds);
    record->balanceMs = 600000;
    record->updatedAt = 2.0;
    if (on_change) on_change();
    co_return true;
  }
  loop::Event entered;
  const double seconds;
};

// An account whose balance check waits until released.
class HeldBalanceAccount : public WaitingAccount {
 public:
  explicit HeldBalanceAccount(Journal* journal) : WaitingAccount(journal) {
    record->status = "signed_in";
    record->balanceMs = 0;
    record->updatedAt = 1.0;
  }
};

class ConnectionTest : public ServerTest {
 protected:
  template <class Account>
  std::shared_ptr<Account> with_account() {
    rig.cfg.relay.enabled = true;
    auto account = std::make_shared<Account>(&rig.journal);
    rig.ctl = std::make_unique<Controller>(rig.cfg, rig.parts(), nullptr, account);
    return account;
  }
};

// The rig's parts on a loop of its own with a short I/O grace: a page
// always has a read in flight, and each of the level pump's many timer
// jumps over 45 s would otherwise wait the default tenth of a second.
struct QuickServer {
  explicit QuickServer(double balance_s = 45.0) {
    rig.cfg.relay.enabled = true;
    account = std::make_shared<SlowBalanceAccount>(&rig.journal, balance_s);
    ctl = std::make_unique<Controller>(rig.cfg, rig.parts(), nullptr, account);
    ::zorvik::testing::peer(*ctl).persist = [](const nlohmann::json&) {};
    server = std::make_unique<ControlServer>(*ctl, "127.0.0.1", 0);
    loop.run(server->start());
  }
  ~QuickServer() {
    loop.run(server->stop());
    loop.close();
  }
  template <class T>
  T run(loop::Task<T> t) {
    return loop.run(std::move(t));
  }
  LogCapture logs;
  Rig rig;
  loop::Loop loop{loop::Loop::Options{.virtual_time = true}};
  std::shared_ptr<SlowBalanceAccount> account;
  std::unique_ptr<Controller> ctl;
  std::unique_ptr<ControlServer> server;
};

TEST(ConnectionLongCommand, APageWaitingOnALongCommandKeepsItsConnectionAndGetsTheState) {
  QuickServer q;
  auto& account = q.account;
  ControlServerPeer peer(*q.server);
  Page page;
  q.run(page.open(q.server->bound_port(), q.server->token()));
  q.run(page.next_of("state"));
  const double sent_at = q.loop.time();
  q.run(page.send(nlohmann::json{{"type", "set"}, {"speak", "translate"}}));
  // The page keeps reading (and so answers the keep-alive pings) while the
  // command waits; two pings fall inside the wait.
  std::optional<ojson> started;
  for (int i = 0; i < 20 && !started; ++i) {
    auto got = q.run(maybe_next_of(page, "state", 120.0));
    ASSERT_TRUE(got) << "the page lost its connection";
    if ((*got)["speak"]["mode"] == "translate") started = got;
  }
  ASSERT_TRUE(started);
  EXPECT_TRUE(account->entered.is_set());
  // Clock readings are sums of floating-point steps.
  EXPECT_GE(q.loop.time() - sent_at, 45.0 - 1e-6);
  EXPECT_EQ(peer.clients(), 1u);
}

// A slider dragged through a slot switch that waits 10 s on the relay: 500
// room volumes at 100 a second with a refused theme among them. The page
// stays, every command is answered in the order sent (the refusal after the
// switch, before the device list), and the last volume is the one that
// holds.
TEST(ConnectionLongCommand, ABurstOfSetsThroughASlowSwitchKeepsThePageAndItsOrder) {
  QuickServer q(10.0);
  ControlServerPeer peer(*q.server);
  Page page;
  q.run(page.open(q.server->bound_port(), q.server->token()));
  q.run(page.next_of("state"));
  q.run(page.send(nlohmann::json{{"type", "set"}, {"speak", "translate"}}));
  q.run([](Page& p) -> loop::Task<void> {
    const std::string devices = R"({"type":"devices"})";
    const std::string plaid = R"({"type":"set","ui_theme":"plaid"})";
    for (int i = 1; i <= 500; ++i) {
      const std::string volume = R"({"type":"set","room_volume":)" + std::to_string(i / 1000.0) + "}";
      co_await p.send(volume);
      if (i == 250) co_await p.send(plaid);
      co_await loop::sleep(0.01);
    }
    co_await p.send(devices);
  }(page));
  EXPECT_TRUE(q.account->entered.is_set());
  // What the page gets up to the device list: the first state with the
  // switch done, the refusal, the answer to the device list, and the volume
  // of every state.
  std::vector<std::string> seen;
  std::vector<double> volumes;
  for (;;) {
    auto m = q.run(loop::timeout(60.0, page.next()));
    const std::string type = m.value("type", "");
    if (type == "state") {
      if (m["speak"]["mode"] == "translate" && std::find(seen.begin(), seen.end(), "translate") == seen.end()) {
        seen.push_back("translate");
      }
      volumes.push_back(m["audio"]["room_volume"].get<double>());
    } else if (type == "log") {
      EXPECT_EQ(m["text"], "ui theme 'plaid': expected auto, dark or light");
      seen.push_back("log");
    } else if (type == "devices") {
      seen.push_back("devices");
      break;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"translate", "log", "devices"}));
  ASSERT_FALSE(volumes.empty());
  EXPECT_TRUE(std::is_sorted(volumes.begin(), volumes.end()));
  EXPECT_DOUBLE_EQ(volumes.back(), 0.5);
  EXPECT_DOUBLE_EQ(q.ctl->cfg.audio.room_volume, 0.5);
  EXPECT_EQ(peer.clients(), 1u);
  EXPECT_TRUE(q.logs.lines_with("messages ahead of their answers").empty());
}

TEST_F(ConnectionTest, APageFloodingPastTheBoundIsClosedWith1008) {
  auto account = with_account<HeldBalanceAccount>();
  start();
  ControlServerPeer peer(*server);
  Page page;
  run(page.open(port(), server->token()));
  run(page.next_of("state"));
  run(page.send(nlohmann::json{{"type", "set"}, {"speak", "translate"}}));
  run([](HeldBalanceAccount& a) -> loop::Task<void> { co_await a.entered.wait(); }(*account));
  // The handler waits on the account; every message from here on waits in
  // the inbox. Sets of one value take one place however many come; the
  // distinct requests after them fill the rest, and the one past the bound
  // closes the page.
  for (int i = 0; i < 1000; ++i) {
    run(page.send(nlohmann::json{{"type", "set"}, {"ui_theme", i % 2 ? "light" : "dark"}}));
  }
  for (std::size_t i = 1; i <= INBOX_MAX; ++i) run(page.send(nlohmann::json{{"type", "devices"}}));
  bool closed = false;
  try {
    for (;;) run(page.next());
  } catch (const boost::system::system_error&) {
    closed = true;
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(page.reason().code, 1008);
  EXPECT_EQ(logs.lines_with("messages ahead of their answers").size(), 1u) << logs.text();
  account->release.set();
  rig.settle();
}

// What a page gets for a list of sets: the text of every refusal, in
// order, and the values the last state shows.
struct SetsOutcome {
  std::vector<std::string> answers;
  nlohmann::json values;
  bool operator==(const SetsOutcome&) const = default;
};

void PrintTo(const SetsOutcome& o, std::ostream* os) {
  *os << nlohmann::json(o.answers).dump() << " " << o.values.dump();
}

// A server whose page has a slot switch in front of its sets; the switch
// waits on the account's balance check until released.
struct HeldInbox {
  explicit HeldInbox(bool consumer) {
    if (consumer) rig.cfg.product.profile = "consumer";
    rig.cfg.relay.enabled = true;
    account = std::make_shared<HeldBalanceAccount>(&rig.journal);
    rig.ctl = std::make_unique<Controller>(rig.cfg, rig.parts(), nullptr, account);
    ::zorvik::testing::peer(*rig.ctl).persist = [](const nlohmann::json&) {};
    server = std::make_unique<ControlServer>(*rig.ctl, "127.0.0.1", 0);
    rig.run(server->start());
    rig.run(page.open(server->bound_port(), server->token()));
    last_state = rig.run(page.next_of("state"));
  }
  ~HeldInbox() {
    account->release.set();
    page.drop();
    rig.run(server->stop());
    rig.settle();
  }

  // The messages up to the answer to a device list asked for now.
  void answers_up_to_devices(SetsOutcome& out) {
    rig.run(page.send(nlohmann::json{{"type", "devices"}}));
    for (;;) {
      auto m = rig.run(loop::timeout(60.0, page.next()));
      const std::string type = m.value("type", "");
      if (type == "devices") return;
      if (type == "state") last_state = m;
      if (type == "log") out.answers.push_back(m.value("text", ""));
    }
  }

  SetsOutcome values_of(SetsOutcome out) const {
    for (const char* at : {"/audio/room_volume", "/audio/monitor_volume", "/ui/theme", "/ui/language", "/target",
                           "/emotes/enabled"}) {
      const auto pointer = nlohmann::ordered_json::json_pointer(at);
      out.values[at] = last_state.contains(pointer) ? nlohmann::json(last_state.at(pointer)) : nlohmann::json();
    }
    return out;
  }

  // Each set on its own: sent, and answered, before the next one goes.
  SetsOutcome in_turn(const std::vector<std::string>& sets) {
    account->release.set();
    SetsOutcome out;
    rig.run(page.send(nlohmann::json{{"type", "set"}, {"speak", "translate"}}));
    answers_up_to_devices(out);
    for (const auto& set : sets) {
      rig.run(page.send(set));
      answers_up_to_devices(out);
    }
    return values_of(std::move(out));
  }

  // Every set sent while the switch waits, so that they meet in the inbox.
  SetsOutcome waiting(const std::vector<std::string>& sets) {
    SetsOutcome out;
    rig.run(page.send(nlohmann::json{{"type", "set"}, {"speak", "translate"}}));
    rig.run([](HeldBalanceAccount& a) -> loop::Task<void> { co_await a.entered.wait(); }(*account));
    for (const auto& set : sets) rig.run(page.send(set));
    account->release.set();
    answers_up_to_devices(out);
    return values_of(std::move(out));
  }

  LogCapture logs;
  Rig rig;
  std::shared_ptr<HeldBalanceAccount> account;
  std::unique_ptr<ControlServer> server;
  Page page;
  ojson last_state;
};

// Sets that wait together behind a slow command end as applying each in
// turn ends: the same refusals, in the same order, and the same values.
TEST(WaitingSets, MeetInTheInboxAndEndAsIfEachWereAppliedInTurn) {
  struct Case {
    const char* name;
    bool consumer;
    std::vector<std::string> sets;
    // Of the sets applied in turn, after the switch's own refusal (the
    // account has no minutes), which both runs get first.
    std::size_t refusals;
  };
  const Case cases[] = {
      {"accepted then refused", false,
       {R"({"type":"set","room_volume":0.5})", R"({"type":"set","room_volume":"loud"})"}, 1},
      {"refused then accepted", false,
       {R"({"type":"set","room_volume":"loud"})", R"({"type":"set","room_volume":0.5})"}, 1},
      {"two accepted", false, {R"({"type":"set","room_volume":0.3})", R"({"type":"set","room_volume":0.6})"}, 0},
      {"a theme then a bogus one", false,
       {R"({"type":"set","ui_theme":"light"})", R"({"type":"set","ui_theme":"bogus"})"}, 1},
      {"two refused", false, {R"({"type":"set","ui_theme":"bogus"})", R"({"type":"set","ui_theme":"plaid"})"}, 2},
      {"different keys", false,
       {R"({"type":"set","room_volume":0.5})", R"({"type":"set","ui_theme":"bogus"})",
        R"({"type":"set","room_volume":"loud"})"},
       2},
      {"two keys, the later target unknown", false,
       {R"({"type":"set","room_volume":0.3,"target":"de"})", R"({"type":"set","room_volume":0.4,"target":"xx"})"}, 1},
      {"an unknown target between two", false,
       {R"({"type":"set","target":"de"})", R"({"type":"set","target":"xx"})", R"({"type":"set","target":"fr"})"}, 1},
      {"emotions in the consumer edition", true,
       {R"({"type":"set","emotes":true})", R"({"type":"set","emotes":false})"}, 2},
  };
  for (const auto& c : cases) {
    SetsOutcome in_turn;
    {
      HeldInbox inbox(c.consumer);
      in_turn = inbox.in_turn(c.sets);
    }
    SetsOutcome together;
    {
      HeldInbox inbox(c.consumer);
      together = inbox.waiting(c.sets);
    }
    EXPECT_EQ(in_turn.answers.size(), c.refusals + 1) << c.name << ": " << nlohmann::json(in_turn.answers).dump();
    EXPECT_EQ(together, in_turn) << c.name;
  }
}

TEST_F(ConnectionTest, StopTellsEveryPageTheServerIsGoing) {
  start();
  Page a;
  Page b;
  run(a.open(port(), server->token()));
  run(b.open(port(), server->token(), "null"));
  run(a.next_of("state"));
  run(b.next_of("state"));
  auto read_until_closed = [](Page& page) -> loop::Task<int> {
    try {
      for (;;) co_await page.next();
    } catch (const boost::system::system_error&) {
    }
    co_return page.reason().code;
  };
  auto ra = rig.loop.spawn("zorvik-page-a", read_until_closed(a));
  auto rb = rig.loop.spawn("zorvik-page-b", read_until_closed(b));
  run(server->stop());
  EXPECT_EQ(run(std::move(ra)), 1001);
  EXPECT_EQ(run(std::move(rb)), 1001);
  EXPECT_FALSE(ControlServerPeer(*server).listening());
}

TEST_F(ConnectionTest, StopIsBoundedWhenAPageNeverAnswersTheClose) {
  start();
  // A raw client that completes the upgrade and then never reads again.
  auto sock = run([](int p, std::string request) -> loop::Task<std::unique_ptr<tcp::socket>> {
    auto s = std::make_unique<tcp::socket>(loop::executor(*loop::Loop::current()));
    co_await s->async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p)}, loop::use_task);
    co_await asio::async_write(*s, asio::buffer(request), loop::use_task);
    std::string head;
    co_await asio::async_read_until(*s, asio::dynamic_buffer(head), "\r\n\r\n", loop::use_task);
    co_return s;
  }(port(), upgrade_request("/?token=" + server->token(), {host_header()})));
  rig.settle();
  ASSERT_EQ(ControlServerPeer(*server).clients(), 1u);
  const double before = loop::monotonic();
  run(server->stop());
  EXPECT_LE(loop::monotonic() - before, CLOSE_GRACE_S + 1.0);
  EXPECT_EQ(ControlServerPeer(*server).clients(), 0u);
}

TEST_F(ConnectionTest, PortsOutsideTheTcpRangeAreRefusedNamingTheSetting) {
  for (int bad : {70000, 65536, 99999, -1}) {
    ControlServer s(*rig.ctl, "127.0.0.1", bad);
    try {
      rig.run(s.start());
      ADD_FAILURE() << bad << " was accepted";
    } catch (const config::InvalidValue& e) {
      EXPECT_NE(std::string(e.what()).find("overlay.port"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::to_string(bad)), std::string::npos) << e.what();
    }
    EXPECT_FALSE(ControlServerPeer(s).listening()) << bad;
    rig.run(s.stop());
  }
}

TEST_F(ConnectionTest, AnIpv6ServerListensOnTheIpv6Loopback) {
  start({}, "::1", 0);
  EXPECT_NE(port(), 0);
  const std::string res =
      run(raw_http(port(), get_request("/x", {"Host: [::1]:" + std::to_string(port())}), "::1"));
  EXPECT_EQ(status_line(res), "HTTP/1.1 404 Not Found");
  // Not on the IPv4 loopback.
  EXPECT_THROW(run(raw_http(port(), get_request("/x", {host_header()}))), boost::system::system_error);
}

TEST_F(ConnectionTest, RequestHeadsUpToWhatBrowsersSendAreServedAndLargerOnesGet431) {
  start();
  struct Case {
    int fields;
    std::size_t field_bytes;
    const char* status;
  };
  const Case cases[] = {
      {1, 9 * 1024, "HTTP/1.1 404 Not Found"},
      {4, 60 * 1024, "HTTP/1.1 404 Not Found"},
      // One field longer than a field can be held.
      {1, 70 * 1024, "HTTP/1.1 431 Request Header Fields Too Large"},
      {5, 60 * 1024, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = {host_header()};
    for (int i = 0; i < c.fields; ++i) headers.push_back("X-Big-" + std::to_string(i) + ": " + std::string(c.field_bytes, 'x'));
    EXPECT_EQ(status_line(http(get_request("/nothing-here", headers))), c.status) << c.fields << "x" << c.field_bytes;
  }
  EXPECT_EQ(status_line(http("NOT A REQUEST\r\n\r\n")), "HTTP/1.1 400 Bad Request");
  // The server still answers afterwards.
  EXPECT_EQ(status_line(http(get_request("/x", {host_header()}))), "HTTP/1.1 404 Not Found");
}

// A client text frame (masked, as clients must send them).
std::string client_frame(const std::string& text) {
  std::string out;
  out += static_cast<char>(0x81);
  const std::array<unsigned char, 4> mask = {0x11, 0x22, 0x33, 0x44};
  if (text.size() < 126) {
    out += static_cast<char>(0x80 | text.size());
  } else {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>((text.size() >> 8) & 0xFF);
    out += static_cast<char>(text.size() & 0xFF);
  }
  for (auto m : mask) out += static_cast<char>(m);
  for (std::size_t i = 0; i < text.size(); ++i) out += static_cast<char>(text[i] ^ mask[i % 4]);
  return out;
}

// Reads the server's text frames (unmasked) until one of type `type`: the
// types seen in order.
loop::Task<std::vector<std::string>> read_frames_until(tcp::socket& sock, std::string& buf, std::string type) {
  std::vector<std::string> types;
  auto need = [&](std::size_t n) -> loop::Task<void> {
    while (buf.size() < n) {
      std::array<char, 4096> chunk;
      auto n_read = co_await sock.async_read_some(asio::buffer(chunk), loop::use_task);
      buf.append(chunk.data(), n_read);
    }
  };
  std::string message;
  for (;;) {
    co_await need(2);
    const bool fin = (static_cast<unsigned char>(buf[0]) & 0x80) != 0;
    const auto op = static_cast<unsigned char>(buf[0]) & 0x0F;
    std::uint64_t len = static_cast<unsigned char>(buf[1]) & 0x7F;
    std::size_t at = 2;
    if (len == 126) {
      co_await need(4);
      len = (static_cast<std::uint64_t>(static_cast<unsigned char>(buf[2])) << 8) | static_cast<unsigned char>(buf[3]);
      at = 4;
    } else if (len == 127) {
      co_await need(10);
      len = 0;
      for (int k = 0; k < 8; ++k) len = (len << 8) | static_cast<unsigned char>(buf[2 + k]);
      at = 10;
    }
    co_await need(at + len);
    const std::string payload = buf.substr(at, len);
    buf.erase(0, at + len);
    // Text frames and their continuations; control frames between them.
    if (op != 1 && op != 0) continue;
    message += payload;
    if (!fin) continue;
    const std::string kind = nlohmann::json::parse(message).value("type", "");
    message.clear();
    types.push_back(kind);
    if (kind == type) co_return types;
  }
}

TEST_F(ConnectionTest, FramesSentWithTheUpgradeRequestAreAnswered) {
  start();
  const std::string bytes = upgrade_request("/?token=" + server->token(), {host_header()}) +
                            client_frame(R"({"type":"devices"})");
  auto types = run([](int p, std::string request) -> loop::Task<std::vector<std::string>> {
    tcp::socket sock(loop::executor(*loop::Loop::current()));
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p)}, loop::use_task);
    // Request and frame in one write: the server reads both at once.
    co_await asio::async_write(sock, asio::buffer(request), loop::use_task);
    std::string buf;
    co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", loop::use_task);
    const auto end = buf.find("\r\n\r\n") + 4;
    EXPECT_EQ(buf.substr(0, 12), "HTTP/1.1 101");
    buf.erase(0, end);
    auto seen = read_frames_until(sock, buf, "devices");
    co_return co_await std::move(seen);
  }(port(), bytes));
  EXPECT_EQ(types, (std::vector<std::string>{"hello", "state", "devices"}));
}

TEST_F(ConnectionTest, ARefusedDeviceChoiceReachesThePageWithTheRoutesCode) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  platform::ScopedAudioHost scope{host};
  const int api = host->add_host_api("PulseAudio");
  host->add_device("Headset USB", api, 0, 2);
  host->add_device("CABLE Input (VB-Audio Virtual Cable)", api, 0, 2);
  host->add_device("CABLE Output (VB-Audio Virtual Cable)", api, 2, 0);
  host->add_device("Speakers", api, 0, 2);
  host->default_output = 3;
  rig.cfg.audio.output_device = "CABLE Input";
  // The real check the engine runs.
  rig.route_choice = [](const config::DeviceSpec& room, const config::DeviceSpec& heads,
                        const config::DeviceSpec& out) {
    audio::RoomRouter::validate(audio::from_setting(room), audio::from_setting(heads), audio::from_setting(out));
  };
  rig.build();
  start();
  Page page;
  run(page.open(port(), server->token()));
  run(page.next_of("state"));
  run(page.send(nlohmann::json{{"type", "set"}, {"headphones", "CABLE Input"}}));
  const ojson log = run(page.next_of("log"));
  EXPECT_EQ(log["level"], "error");
  EXPECT_EQ(log.value("code", ""), "headphones_is_mic_cable") << log.dump();
}

}  // namespace
}  // namespace zorvik::control::testing
