// The control server's per-message work that does not depend on sockets:
// the hello a page gets on connecting (without the device listing), the
// state push's encoding, and the index page with its token, per request.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "zorvik/config/config.h"
#include "zorvik/control/controller.h"
#include "zorvik/control/server.h"
#include "zorvik/control/server_pages.h"
#include "zorvik/control/server_protocol.h"
#include "zorvik/loop/loop.h"
#include "zorvik/net/websocket.h"

namespace {

namespace control = zorvik::control;
namespace loop = zorvik::loop;
namespace net = zorvik::net;
using WsPtr = std::unique_ptr<net::WebSocket>;

control::ControllerParts quiet_parts() {
  control::ControllerParts p;
  p.print = [](std::string_view) {};
  return p;
}

const std::vector<std::pair<std::string, std::string>> HOTKEYS = {{"hide", "ctrl+shift+h"},
                                                                  {"toggle", "ctrl+shift+space"}};

// Target: under 5 ms per hello.
void BM_HelloWithoutDevices(benchmark::State& state) {
  zorvik::config::Config cfg;
  control::Controller ctl(cfg, quiet_parts());
  for (auto _ : state) {
    std::string text = control::_encode("hello", control::_hello(ctl, HOTKEYS));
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
  for (int i = 0; i < 2; ++i) {  // hello and the first state
    std::string_view message;
    const net::ErrorCode ec = co_await ws->read(message);
    if (ec) throw std::runtime_error("page read failed: " + ec.message());
  }
  co_return ws;
}

// Reads until a message of the log type arrives.
loop::Task<void> read_log(net::WebSocket& ws) {
  for (;;) {
    std::string_view message;
    const net::ErrorCode ec = co_await ws.read(message);
    if (ec) throw std::runtime_error("page read failed: " + ec.message());
    if (message.starts_with("{\"type\": \"log\"")) co_return;
  }
}

control::Event log_event() {
  control::Event e = control::Event::object();
  e["type"] = "log";
  e["level"] = "info";
  e["text"] = "bench";
  return e;
}

// One bus event fanned out until `readers` pages have read it, with
// `stalled` more pages connected that never read. Targets: the emit returns
// at once (under 100 us for ten pages); a reading page is not held up by a
// stalled one (under 50 ms).
void fan_out(benchmark::State& state, int readers, int stalled) {
  loop::Loop lp;
  zorvik::config::Config cfg;
  control::Controller ctl(cfg, quiet_parts());
  ctl.bus->bind(lp.handle());
  control::ControlServer server(ctl, "127.0.0.1", 0);
  lp.run(server.start());
  std::vector<WsPtr> pages;
  for (int i = 0; i < readers + stalled; ++i) pages.push_back(lp.run(connect_page(server.bound_port(), server.token())));
  for (auto _ : state) {
    lp.run([](control::Controller& c, std::vector<WsPtr>& p, int n) -> loop::Task<void> {
      c.bus->emit(log_event());
      for (int i = 0; i < n; ++i) co_await read_log(*p[static_cast<std::size_t>(i)]);
    }(ctl, pages, readers));
  }
  for (auto& ws : pages) ws->drop();
  lp.run(server.stop());
}

void BM_FanOutToTenPages(benchmark::State& state) { fan_out(state, 10, 0); }
BENCHMARK(BM_FanOutToTenPages)->Unit(benchmark::kMicrosecond);

void BM_ReadingPageBesideAStalledOne(benchmark::State& state) { fan_out(state, 1, 1); }
BENCHMARK(BM_ReadingPageBesideAStalledOne)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
