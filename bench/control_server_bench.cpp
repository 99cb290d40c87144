// The control server's costs: the hello a page gets on connecting (with a
// sound system that lists nothing), the state push's encoding, the index
// page with its token (built, and answered over HTTP), and the fan-out to
// real pages over loopback: how long a broadcast takes to return, and the
// state latency at a page while another page has stopped reading.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/sinks/null_sink.h>

#include "zorvik/config/config.h"
#include "zorvik/control/controller.h"
#include "zorvik/control/server.h"
#include "zorvik/control/server_pages.h"
#include "zorvik/control/server_protocol.h"
#include "support/control_server_peer.h"
#include "zorvik/loop/asio.h"
#include "zorvik/loop/loop.h"
#include "zorvik/net/websocket.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/fake_audio_host.h"
#include "zorvik/platform/log.h"

namespace {

namespace control = zorvik::control;
namespace state = zorvik::state;
namespace loop = zorvik::loop;
namespace net = zorvik::net;
using WsPtr = std::unique_ptr<net::WebSocket>;

// Log lines (the missing sound system's warning at every hello) are still
// formatted, as in the program, but go nowhere.
const bool QUIET_LOGS = [] {
  zorvik::set_root_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
  return true;
}();

control::ControllerParts quiet_parts() {
  control::ControllerParts p;
  p.print = [](std::string_view) {};
  return p;
}

const std::vector<std::pair<std::string, std::string>> HOTKEYS = {{"hide", "ctrl+shift+h"},
                                                                  {"toggle", "ctrl+shift+space"}};

// Target: under 5 ms per hello with its device catalogue, when the sound
// system lists nothing.
void BM_HelloWithoutDevices(benchmark::State& state) {
  auto host = std::make_shared<zorvik::platform::FakeAudioHost>();
  host->catalogue_error = "no sound system";
  zorvik::platform::ScopedAudioHost scoped(host);
  zorvik::config::Config cfg;
  control::Controller ctl(cfg, quiet_parts());
  for (auto _ : state) {
    std::string text = control::_encode("hello", control::_hello(ctl, HOTKEYS, control::device_catalog()));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_HelloWithoutDevices)->Unit(benchmark::kMicrosecond);

// Encoded once per change and shared by every page.
void BM_StatePushEncoding(benchmark::State& state) {
  zorvik::config::Config cfg;
  control::Controller ctl(cfg, quiet_parts());
  for (auto _ : state) {
    std::string text = control::_encode("state", ctl.state.to_dict());
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_StatePushEncoding)->Unit(benchmark::kMicrosecond);

// The index page with its token tag, answers per second.
void BM_IndexPageAnswers(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("murvane-bench-ui-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream index(dir / "index.html");
    index << "<!doctype html><html><head><title>panel</title></head><body>";
    index << std::string(40000, 'x') << "</body></html>\n";
  }
  const std::string token(48, 'a');
  const std::string target = "/?token=" + token;
  for (auto _ : state) {
    control::HttpAnswer answer = control::serve_page(dir, target, token);
    benchmark::DoNotOptimize(answer.body.data());
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IndexPageAnswers)->Unit(benchmark::kMicrosecond);

// A page that connects and then reads (or, stalled, never reads again).
loop::Task<WsPtr> connect_page(int port, const std::string& token) {
  net::WebSocket::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = std::to_string(port);
  o.target = "/?token=" + token;
  WsPtr ws = co_await net::WebSocket::connect(std::move(o));
  ws->set_read_message_max(0);
  for (int i = 0; i < 2; ++i) {  // hello and the first state
    std::string_view message;
    const net::ErrorCode ec = co_await ws->read(message);
    if (ec) throw std::runtime_error("page read failed: " + ec.message());
  }
  co_return ws;
}

const std::string_view LOG_PREFIX = "{\"type\": \"log\"";
const std::string_view STATE_PREFIX = "{\"type\": \"state\"";

// Reads until a message that begins with `prefix` arrives.
loop::Task<void> read_until(net::WebSocket& ws, std::string_view prefix) {
  for (;;) {
    std::string_view message;
    const net::ErrorCode ec = co_await ws.read(message);
    if (ec) throw std::runtime_error("page read failed: " + ec.message());
    if (message.starts_with(prefix)) co_return;
  }
}

loop::Task<void> read_log(net::WebSocket& ws) { co_await read_until(ws, LOG_PREFIX); }

// The first `n` pages each read up to the next message that begins with
// `prefix`.
loop::Task<void> read_all(std::vector<WsPtr>& pages, std::size_t n, std::string_view prefix) {
  for (std::size_t i = 0; i < n; ++i) co_await read_until(*pages[i], prefix);
}

state::Event log_event() {
  state::Event e = state::Event::object();
  e["type"] = "log";
  e["level"] = "info";
  e["text"] = "bench";
  return e;
}

// A control server on a loopback port with `n` pages connected and
// greeted, in front of a controller whose sound system lists nothing.
struct ServedPages {
  explicit ServedPages(int n) {
    ctl.bus->bind(lp.handle());
    lp.run(server.start());
    for (int i = 0; i < n; ++i) pages.push_back(lp.run(connect_page(server.bound_port(), server.token())));
  }
  ~ServedPages() {
    for (auto& ws : pages) ws->drop();
    pages.clear();
    lp.run(server.stop());
  }
  ServedPages(const ServedPages&) = delete;
  ServedPages& operator=(const ServedPages&) = delete;

  std::shared_ptr<zorvik::platform::FakeAudioHost> host = [] {
    auto h = std::make_shared<zorvik::platform::FakeAudioHost>();
    h->catalogue_error = "no sound system";
    return h;
  }();
  zorvik::platform::ScopedAudioHost scoped{host};
  loop::Loop lp;
  zorvik::config::Config cfg;
  control::Controller ctl{cfg, quiet_parts()};
  control::ControlServer server{ctl, "127.0.0.1", 0};
  control::testing::ControlServerPeer peer{server};
  std::vector<WsPtr> pages;
};

using Clock = std::chrono::steady_clock;
double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// One bus event fanned out until all `readers` pages have read it: the whole
// round trip.
void fan_out(benchmark::State& state, int readers) {
  ServedPages p(readers);
  for (auto _ : state) {
    p.lp.run([](control::Controller& c, std::vector<WsPtr>& pages, int n) -> loop::Task<void> {
      c.bus->emit(log_event());
      for (int i = 0; i < n; ++i) co_await read_log(*pages[static_cast<std::size_t>(i)]);
    }(p.ctl, p.pages, readers));
  }
}

void BM_FanOutToTenPages(benchmark::State& state) { fan_out(state, 10); }
BENCHMARK(BM_FanOutToTenPages)->Unit(benchmark::kMicrosecond);

// Target: a state broadcast to ten pages returns in under 100 us. Timed is
// the listener call alone (encode once, queue for each page); the pages
// then read it untimed.
void BM_BroadcastToTenPagesReturns(benchmark::State& state) {
  ServedPages p(10);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    p.peer.on_state(p.ctl.state);
    const auto t1 = Clock::now();
    state.SetIterationTime(seconds_between(t0, t1));
    p.lp.run(read_all(p.pages, p.pages.size(), STATE_PREFIX));
  }
}
BENCHMARK(BM_BroadcastToTenPagesReturns)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Target: under 50 ms from a state change to its arrival at a reading page
// while another page has stopped reading, its socket buffers full and the
// server's write to it waiting. The stalled page's queue grows by one
// shared message per iteration; the counter shows it at the end.
void state_latency(benchmark::State& state, bool with_stalled_page) {
  // The first page reads; the second, if any, never reads again.
  ServedPages p(with_stalled_page ? 2 : 1);
  state::Event filler = log_event();
  filler["text"] = std::string(65536, 'f');
  int fillers = 0;
  while (with_stalled_page && p.peer.backlog(1) < 2) {
    if (++fillers > 4096) throw std::runtime_error("the stalled page's socket never filled");
    p.peer.on_event(filler);
    p.lp.run(read_until(*p.pages[0], LOG_PREFIX));
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    p.peer.on_state(p.ctl.state);
    p.lp.run(read_until(*p.pages[0], STATE_PREFIX));
    const auto t1 = Clock::now();
    state.SetIterationTime(seconds_between(t0, t1));
  }
  if (!with_stalled_page) return;
  state.counters["fillers"] = fillers;
  state.counters["stalled_backlog"] = static_cast<double>(p.peer.backlog(1));
}

void BM_StateLatencyBesideAStalledPage(benchmark::State& state) { state_latency(state, true); }
BENCHMARK(BM_StateLatencyBesideAStalledPage)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The same page alone, for comparison.
void BM_StateLatencyAlone(benchmark::State& state) { state_latency(state, false); }
BENCHMARK(BM_StateLatencyAlone)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// One GET of the index page over a fresh loopback connection; the server
// answers and closes.
loop::Task<std::size_t> get_index(int port) {
  namespace asio = boost::asio;
  asio::ip::tcp::socket sock(loop::executor(*loop::Loop::current()));
  const asio::ip::tcp::endpoint where(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  co_await sock.async_connect(where, loop::use_task);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  co_await asio::async_write(sock, asio::buffer(request), loop::use_task);
  std::string head;
  std::size_t total = 0;
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(loop::use_task));
    if (head.size() < 12) head.append(buf, std::min<std::size_t>(n, 12 - head.size()));
    total += n;
    if (ec) break;
  }
  if (!head.starts_with("HTTP/1.1 200")) throw std::runtime_error("index page answer: " + head);
  co_return total;
}

// The index page answered over HTTP by the running server, answers per
// second (one connection each, as a browser's first load has it).
void BM_IndexPageOverHttp(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("murvane-bench-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream index(dir / "index.html");
    index << "<!doctype html><html><head><title>panel</title></head><body>";
    index << std::string(40000, 'x') << "</body></html>\n";
  }
  {
    loop::Loop lp;
    zorvik::config::Config cfg;
    control::Controller ctl(cfg, quiet_parts());
    ctl.bus->bind(lp.handle());
    control::ControlServerOptions options;
    options.ui_dir = dir;
    control::ControlServer server(ctl, "127.0.0.1", 0, std::move(options));
    lp.run(server.start());
    std::size_t bytes = 0;
    for (auto _ : state) bytes += lp.run(get_index(server.bound_port()));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    lp.run(server.stop());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IndexPageOverHttp)->Unit(benchmark::kMicrosecond);

}  // namespace
