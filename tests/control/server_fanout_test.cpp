// State, event and level fan-out and the keep-alive, on a virtual clock with
// real sockets: timers jump, the pages' bytes still cross loopback TCP.
#include <chrono>
#include <cmath>
#include <limits>

#include "server_rig.h"
#include "support/controller_peer.h"

namespace zorvik::control::testing {
namespace {

using ojson = nlohmann::ordered_json;
using zorvik::testing::ControllerPeer;

class FanoutTest : public ::testing::Test {
 public:
  FanoutTest() : ctl(std::make_unique<Controller>(cfg, parts())) {}
  ~FanoutTest() override {
    if (server) loop.run(server->stop());
    EXPECT_EQ(logs.text().find(server ? server->token() : "\x01"), std::string::npos);
    server.reset();
    loop.close();
  }
  static ControllerParts parts() {
    ControllerParts p;
    p.print = [](std::string_view) {};
    return p;
  }

  void start() {
    server = std::make_unique<ControlServer>(*ctl, "127.0.0.1", 0);
    loop.run(server->start());
  }
  template <class T>
  T run(loop::Task<T> t) {
    return loop.run(std::move(t));
  }
  void advance(double seconds) { loop.run_for(seconds); }
  state::Event level(std::optional<ojson> value, std::optional<std::string> slot = "listen") {
    state::Event e = state::Event::object();
    e["type"] = "level";
    if (slot) e["slot"] = *slot;
    e["ts"] = 0.0;
    if (value) e["value"] = *value;
    return e;
  }
  void emit(state::Event e) { ctl->bus->emit(std::move(e)); }

  LogCapture logs;
  loop::Loop loop{loop::Loop::Options{.virtual_time = true}};
  config::Config cfg;
  std::unique_ptr<Controller> ctl;
  std::unique_ptr<ControlServer> server;
};

TEST_F(FanoutTest, NothingIsEncodedWithoutPagesAndTheFirstTickAfterAConnectSendsTheLevels) {
  start();
  ControlServerPeer peer(*server);
  ControllerPeer(*ctl).set_ui_theme(nlohmann::json("dark"));
  state::Event turn = state::Event::object();
  turn["type"] = "turn";
  turn["slot"] = "listen";
  emit(turn);
  emit(level(ojson(0.5)));
  advance(1.0);
  EXPECT_EQ(peer.encoded(), 0u);
  EXPECT_EQ(peer.sends(), 0u);
  EXPECT_TRUE(peer.levels_dirty());

  Page page;
  run(page.open(server->bound_port(), server->token()));
  const ojson levels = run(page.next_of("level"));
  EXPECT_EQ(page.last_raw, "{\"type\":\"level\",\"speak\":0.0,\"listen\":0.5}");
  EXPECT_FALSE(peer.levels_dirty());
  (void)levels;
}

TEST_F(FanoutTest, APageGetsASlotsEventWithoutTheRunNumberTheControllerReadsItsTaskBy) {
  start();
  Page page;
  run(page.open(server->bound_port(), server->token()));
  run(page.next_of("state"));
  state::Turn said;
  said.heard = "hola";
  said.text = "hello";
  state::SlotEvents(ctl->bus, "listen", 7).turn(said);
  const ojson turn = run(page.next_of("turn"));
  EXPECT_FALSE(turn.contains("run")) << page.last_raw;
  EXPECT_EQ(turn.value("slot", ""), "listen");
  EXPECT_EQ(turn.value("text", ""), "hello") << page.last_raw;
}

TEST_F(FanoutTest, LevelValuesAreClampedAndStoredPerSlot) {
  start();
  ControlServerPeer peer(*server);
  struct Case {
    std::optional<ojson> value;
    std::optional<std::string> slot;
    const char* key;
    double stored;
  };
  const Case cases[] = {
      {ojson(1.7), "listen", "listen", 1.0},
      {ojson(-0.2), "listen", "listen", 0.0},
      {ojson("0.25"), "listen", "listen", 0.25},
      {std::nullopt, "listen", "listen", 0.0},
      {ojson(std::numeric_limits<double>::quiet_NaN()), "listen", "listen", 1.0},
      {ojson(0.75), std::nullopt, "speak", 0.75},
      {ojson(0.125), "extra", "extra", 0.125},
  };
  for (const auto& c : cases) {
    peer.on_event(level(c.value, c.slot));
    EXPECT_EQ(peer.levels()[c.key].get<double>(), c.stored) << (c.value ? c.value->dump() : "none");
  }
  EXPECT_EQ(peer.levels().dump(), "{\"speak\":0.75,\"listen\":1.0,\"extra\":0.125}");
  // A value that is no number is the event's error; the table stays.
  EXPECT_THROW(peer.on_event(level(ojson("loud"))), std::exception);
  EXPECT_THROW(peer.on_event(level(ojson(nullptr))), std::exception);
  EXPECT_EQ(peer.levels()["listen"].get<double>(), 1.0);
}

TEST_F(FanoutTest, AThousandLevelEventsInASecondGiveAtMostTenMessages) {
  start();
  ControlServerPeer peer(*server);
  Page page;
  run(page.open(server->bound_port(), server->token()));
  run(page.next_of("state"));
  const auto before = peer.encoded();
  run([](FanoutTest& t) -> loop::Task<void> {
    for (int i = 1; i <= 1000; ++i) {
      t.emit(t.level(ojson(i / 1000.0)));
      if (i % 10 == 0) co_await loop::sleep(0.01);
    }
  }(*this));
  const auto sent = peer.encoded() - before;
  EXPECT_LE(sent, 10u);
  EXPECT_GE(sent, 5u);
  // The last value always gets out.
  for (;;) {
    const ojson m = run(page.next_of("level"));
    if (m["listen"].get<double>() == 1.0) break;
  }
}

TEST_F(FanoutTest, AFailingPageIsDroppedAndTheOthersStillServed) {
  start();
  ControlServerPeer peer(*server);
  Page good, bad;
  run(good.open(server->bound_port(), server->token()));
  run(bad.open(server->bound_port(), server->token()));
  run(good.next_of("state"));
  run(bad.next_of("state"));
  bad.drop();
  // The settings start on "dark": every step below is a change.
  const char* themes[] = {"light", "dark"};
  for (int i = 0; peer.clients() != 1 && i < 200; ++i) {
    ControllerPeer(*ctl).set_ui_theme(nlohmann::json(themes[i % 2]));
    const ojson s = run(good.next_of("state"));
    EXPECT_EQ(s["ui"]["theme"], themes[i % 2]);
  }
  ASSERT_EQ(peer.clients(), 1u);
  ControllerPeer(*ctl).set_ui_theme(nlohmann::json("auto"));
  EXPECT_EQ(peer.sends(), 1u);
  EXPECT_EQ(run(good.next_of("state"))["ui"]["theme"], "auto");
}

TEST_F(FanoutTest, APageThatStopsReadingIsClosedByTheKeepAliveWhileOthersKeepTheirState) {
  start();
  ControlServerPeer peer(*server);
  Page reader, sleeper;
  run(reader.open(server->bound_port(), server->token()));
  run(sleeper.open(server->bound_port(), server->token()));
  run(reader.next_of("state"));
  run(sleeper.next_of("state"));
  sleeper.stop_reading();
  // The reader keeps a read in flight (so Beast answers the pings) and
  // records every state it gets.
  std::vector<std::string> themes;
  auto reading = loop.spawn("zorvik-test-reader", [](Page& p, std::vector<std::string>& out) -> loop::Task<void> {
    for (;;) {
      auto m = co_await p.next_of("state");
      out.push_back(m["ui"]["theme"].get<std::string>());
    }
  }(reader, themes));
  const double t0 = loop.time();
  loop.run_for(PING_INTERVAL_S + PING_TIMEOUT_S - 1.0);
  EXPECT_EQ(peer.clients(), 2u) << "closed too early, at " << loop.time() - t0;
  ControllerPeer(*ctl).set_ui_theme(nlohmann::json("light"));
  loop.run_for(3.0);
  EXPECT_EQ(peer.clients(), 1u);
  EXPECT_EQ(logs.lines_with("no answer to the keep-alive ping").size(), 1u);
  ControllerPeer(*ctl).set_ui_theme(nlohmann::json("auto"));
  loop.run_for(PING_INTERVAL_S * 3);
  EXPECT_EQ(peer.clients(), 1u);
  EXPECT_EQ(themes, (std::vector<std::string>{"light", "auto"}));
  reading.cancel();
  loop.run_for(0.0);
}

// The real-clock cases judge what the pages get and in which order, never
// how soon: a slow machine takes longer over them and passes all the same.
// Their pages are pinged far beyond any run's length, so that the
// keep-alive never closes a page that stops reading on purpose however long
// a run takes, and a page waits for its next message until this hang guard
// alone: a message that has not come by then was lost.
constexpr double NO_PROGRESS_S = 90.0;
constexpr double NEVER_PINGED_S = 1e6;

// Runs `loop` until `done()` holds; false when it still did not after
// NO_PROGRESS_S of the real clock.
template <class Done>
bool run_until(loop::Loop& loop, Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(NO_PROGRESS_S);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    loop.run_for(0.01);
  }
  return true;
}

// On the real clock: a page whose socket is full, with the server's write to
// it waiting, holds up no other page.
TEST(FanoutRealClock, APageWithAFullSocketHoldsUpNoOtherPage) {
  LogCapture logs;
  loop::Loop loop;
  config::Config cfg;
  ControllerParts parts;
  parts.print = [](std::string_view) {};
  Controller ctl(cfg, std::move(parts));
  ctl.bus->bind(loop.handle());
  ControlServer server(ctl, "127.0.0.1", 0);
  loop.run(server.start());
  ControlServerPeer peer(server);
  peer.set_ping_interval(NEVER_PINGED_S);
  {
    // The sleeper joins first, so a fan-out that served pages one after
    // another would reach it before the reader.
    Page sleeper, reader;
    loop.run(sleeper.open(server.bound_port(), server.token()));
    loop.run(reader.open(server.bound_port(), server.token()));
    loop.run(sleeper.next_of("state"));
    loop.run(reader.next_of("state"));
    // Large messages until the write to the sleeper waits on its full
    // socket with another queued behind it; the reader takes each one.
    state::Event big = state::Event::object();
    big["type"] = "log";
    big["level"] = "info";
    big["text"] = std::string(std::size_t{1} << 20, 'f');
    int fills = 0;
    while (peer.backlog(0) < 2 && fills < 256) {
      ++fills;
      peer.on_event(big);
      // Held up, it never comes.
      const auto log = loop.run(maybe_next_of(reader, "log", NO_PROGRESS_S));
      ASSERT_TRUE(log.has_value()) << "the reader was held up at message " << fills;
    }
    ASSERT_GE(peer.backlog(0), 2u) << "the sleeper's socket never filled after " << fills << " messages";
    const std::size_t queued = peer.backlog(0);
    for (const char* theme : {"light", "auto", "dark", "light"}) {
      ControllerPeer(ctl).set_ui_theme(nlohmann::json(theme));
      const auto state = loop.run(maybe_next_of(reader, "state", NO_PROGRESS_S));
      ASSERT_TRUE(state.has_value()) << "the reader never got " << theme;
      EXPECT_EQ((*state)["ui"]["theme"], theme);
    }
    // The reader has every change; of the sleeper's copies only the newest
    // waits, since each state is whole.
    EXPECT_EQ(peer.backlog(0), queued + 1);
    EXPECT_EQ(peer.clients(), 2u);
    sleeper.drop();
    reader.drop();
  }
  loop.run(server.stop());
  EXPECT_EQ(logs.text().find(server.token()), std::string::npos);
}

// On the real clock too: a page that stops reading while the state changes
// hundreds of times and large events keep coming.
struct StalledPages {
  StalledPages() : ctl(cfg, parts()), server(ctl, "127.0.0.1", 0) {
    ControllerPeer(ctl).persist = [](const nlohmann::json&) {};
    ctl.bus->bind(loop.handle());
    loop.run(server.start());
    ControlServerPeer(server).set_ping_interval(NEVER_PINGED_S);
    // The sleeper joins first: it is the page at index 0.
    loop.run(sleeper.open(server.bound_port(), server.token()));
    loop.run(sleeper.next_of("state"));
    loop.run(reader.open(server.bound_port(), server.token()));
    loop.run(reader.next_of("state"));
  }
  ~StalledPages() {
    sleeper.drop();
    reader.drop();
    loop.run(server.stop());
    EXPECT_EQ(logs.text().find(server.token()), std::string::npos);
  }
  static ControllerParts parts() {
    ControllerParts p;
    p.print = [](std::string_view) {};
    return p;
  }
  // One large event for every page; false when the reader did not get it.
  bool big_event(int n) {
    state::Event big = state::Event::object();
    big["type"] = "log";
    big["level"] = "info";
    big["text"] = std::to_string(n) + std::string(std::size_t{1} << 20, 'f');
    ControlServerPeer(server).on_event(big);
    // Held up, it never comes.
    return loop.run(maybe_next_of(reader, "log", NO_PROGRESS_S)).has_value();
  }
  LogCapture logs;
  loop::Loop loop;
  config::Config cfg;
  Controller ctl;
  ControlServer server;
  Page sleeper, reader;
};

TEST(FanoutRealClock, APageBehindGetsOnlyTheNewestStateAndLosesNothing) {
  StalledPages t;
  ControlServerPeer peer(t.server);
  // Until the write to the sleeper waits on its full socket with another
  // event queued behind it.
  int events = 0;
  while (peer.backlog(0) < 2 && events < 256) ASSERT_TRUE(t.big_event(++events));
  ASSERT_GE(peer.backlog(0), 2u) << "the sleeper's socket never filled after " << events << " messages";
  const std::size_t queued = peer.backlog(0);
  const std::size_t bytes = peer.queued_bytes(0);
  for (int i = 1; i <= 300; ++i) ControllerPeer(t.ctl).set_room_volume(nlohmann::json(i / 300.0));
  for (;;) {
    const auto state = t.loop.run(maybe_next_of(t.reader, "state", NO_PROGRESS_S));
    ASSERT_TRUE(state.has_value()) << "the reader never got the last volume";
    if ((*state)["audio"]["room_volume"] == 1.0) break;
  }
  EXPECT_EQ(peer.backlog(0), queued + 1);
  EXPECT_LE(peer.queued_bytes(0), bytes + t.reader.last_raw.size());
  EXPECT_EQ(peer.clients(), 2u);
  // The sleeper reads again: every event, in order, and then one state, the
  // last.
  int logs_read = 0;
  int states_read = 0;
  double last_volume = -1.0;
  while (last_volume != 1.0) {
    auto m = t.loop.run(loop::timeout(NO_PROGRESS_S, t.sleeper.next()));
    if (m["type"] == "log") {
      ++logs_read;
      EXPECT_EQ(states_read, 0) << "an event after the state";
      EXPECT_EQ(m["text"].get<std::string>().substr(0, std::to_string(logs_read).size()), std::to_string(logs_read));
    }
    if (m["type"] == "state") {
      ++states_read;
      last_volume = m["audio"]["room_volume"].get<double>();
    }
  }
  EXPECT_EQ(logs_read, events);
  EXPECT_EQ(states_read, 1) << "the sleeper got a state that a newer one had replaced";
  EXPECT_TRUE(t.logs.lines_with("messages unread").empty());
}

TEST(FanoutRealClock, APageStillBeyondTheByteBoundIsClosedAndItsQueueLetGo) {
  StalledPages t;
  ControlServerPeer peer(t.server);
  // Events that no newer one replaces, until the sleeper is closed: its
  // socket holds a few of them, its queue at most OUTBOX_MAX_BYTES more.
  const int most = 256;
  int events = 0;
  while (peer.clients() == 2 && events < most) ASSERT_TRUE(t.big_event(++events));
  ASSERT_EQ(peer.clients(), 1u) << "the sleeper was still connected after " << events << " messages";
  EXPECT_EQ(t.logs.lines_with("messages unread; closing it").size(), 1u) << t.logs.text();
  // Nothing of the sleeper's queue stays: every send task ends.
  EXPECT_TRUE(run_until(t.loop, [&] { return peer.sends() == 0; })) << peer.sends() << " send(s) left";
  // The reader is served as before.
  ControllerPeer(t.ctl).set_ui_theme(nlohmann::json("light"));
  const auto state = t.loop.run(maybe_next_of(t.reader, "state", NO_PROGRESS_S));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["ui"]["theme"], "light");
}

}  // namespace
}  // namespace zorvik::control::testing
