// The control server's per-message work that does not depend on sockets:
// the hello a page gets on connecting (without the device listing), the
// state push's encoding, and the index page with its token, per request.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "zorvik/config/config.h"
#include "zorvik/control/controller.h"
#include "zorvik/control/server_pages.h"
#include "zorvik/control/server_protocol.h"

namespace {

namespace control = zorvik::control;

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

}  // namespace
