// The panel window's costs on a real display: a bridge call's round trip
// from the page, one hover pass of X11 queries, and the time from starting
// the panel program to its first mapped window. Medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "overlay/director.h"
#include "zorvik/overlay/xcb_windows.h"
#include "zorvik/platform/process.h"

namespace {

using namespace zorvik;

// The desktop's windows over xcb, as the panel reads them.
overlay::XcbWindows* x11_host(std::string* why) {
  // The statics make this one connection attempt per process. A failure is kept too: later calls
  // return null with the same error text instead of trying again.
  static std::unique_ptr<overlay::XcbWindows> host;
  static std::string error;
  static bool tried = false;
  if (!tried) {
    tried = true;
    host = overlay::XcbWindows::connect(&error);
  }
  *why = error;
  return host.get();
}

// Owns one panel process and its temporary folder. Destruction ends the process before deleting
// the folder, so the panel is not left running on files that have vanished.
struct PanelRun {
  std::filesystem::path dir;
  std::unique_ptr<platform::ChildProcess> proc;
  ~PanelRun() {
    if (proc && !proc->poll()) {
      proc->kill();
      proc->wait_for(10);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Starts the panel program on a page folder holding `page`.
std::unique_ptr<PanelRun> start_panel(const std::string& page, int director_port) {
  auto run = std::make_unique<PanelRun>();
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/murvane-panel-bench.XXXXXX";
  run->dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(run->dir / "ui");
  // Each of these temporary streams closes at the end of its statement, so the files are flushed
  // before the process is spawned.
  std::ofstream(run->dir / "ui" / "index.html") << page;
  std::ofstream(run->dir / "ui" / "director.js") << "var DIRECTOR_PORT = " << director_port << ";\n";
  std::ofstream(run->dir / "config.yaml") << "overlay:\n  hover_unlock: false\n";
  platform::SpawnOptions opts;
  opts.env = {{"ZORVIK_TEST_UI_DIR", (run->dir / "ui").string()},
              {"ZORVIK_DATA_DIR", (run->dir / "data").string()},
              {"ZORVIK_ENGINE_PID", ""},
              {"ASAN_OPTIONS", "detect_leaks=0"}};
  opts.quiet = true;
  auto pid = platform::spawn_process({std::string(ZORVIK_BINARY_DIR) + "/bin/murvane_test_panel", "--config",
                                      (run->dir / "config.yaml").string(), "overlay"},
                                     opts);
  // A failed spawn leaves proc null and is not reported here; callers notice it only when no
  // window or no report arrives.
  if (pid) run->proc = std::make_unique<platform::ChildProcess>(*pid);
  return run;
}

bool panel_mapped(overlay::XcbWindows& host) {
  for (const auto& w : host.client_windows())
    if (w.klass == "Murvane" && w.title == "Murvane") return true;
  return false;
}

void BM_PanelStartToFirstMap(benchmark::State& state) {
  std::string why;
  overlay::XcbWindows* host = x11_host(&why);
  if (!host) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    // The clock starts before start_panel, so writing the page folder and spawning are part of the
    // figure. The 5 ms polling pause limits its resolution.
    const auto t0 = std::chrono::steady_clock::now();
    auto run = start_panel("<!doctype html><body>panel</body>", 1);
    bool mapped = false;
    while (!mapped && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
      mapped = panel_mapped(*host);
      if (!mapped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!mapped) {
      state.SkipWithError("the panel window never appeared");
      return;
    }
    state.SetIterationTime(s);
    // The panel has to be killed before the wait below, which has no time limit and ends only when
    // no matching window is left.
    run.reset();
    // The next start finds no window of this one.
    while (panel_mapped(*host)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
BENCHMARK(BM_PanelStartToFirstMap)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// One hover pass: the pointer and a window's rectangle, on the X11
// window system.
void BM_HoverPassX11(benchmark::State& state) {
  std::string why;
  overlay::XcbWindows* host = x11_host(&why);
  if (!host) {
    state.SkipWithError(why.c_str());
    return;
  }
  // The window list is fetched once, outside the timing; each pass then costs one pointer query
  // and one rectangle query for the same window.
  const auto windows = host->client_windows();
  if (windows.empty()) {
    state.SkipWithError("no window to measure");
    return;
  }
  const overlay::WindowId id = windows.front().id;
  for (auto _ : state) {
    auto p = host->pointer();
    auto r = host->window_rect(id);
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HoverPassX11)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

// A bridge call from the page to its answer: the page times 200 info calls
// and reports their median.
void BM_BridgeInfoRoundTrip(benchmark::State& state) {
  std::string why;
  // The connection serves only as a check that a display is reachable; the figures come from the
  // page itself.
  if (!x11_host(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  // The calls run one after another, each awaited before the next starts. After the numeric sort,
  // samples[100] is the upper of the two middle values of 200.
  const std::string page = R"(<!doctype html><html><head><script src="director.js"></script></head><body><script>
var ws = new WebSocket('ws://127.0.0.1:' + DIRECTOR_PORT + '/report');
ws.onopen = async function () {
  var samples = [];
  for (var i = 0; i < 200; ++i) {
    var t0 = performance.now();
    await window.zorvikHost.info();
    samples.push(performance.now() - t0);
  }
  samples.sort(function (a, b) { return a - b; });
  ws.send(JSON.stringify({ kind: 'bench', median_ms: samples[100] }));
};
</script></body></html>)";
  for (auto _ : state) {
    // Declared before run because its port goes into the page folder, and so that it outlives the
    // panel process, which is destroyed first.
    testing::Director director;
    auto run = start_panel(page, director.port());
    const auto report = director.next("bench");
    if (report.is_null()) {
      state.SkipWithError("the page sent no figures");
      return;
    }
    // The page reports milliseconds and manual time is in seconds: a median of 0.25 ms becomes
    // 0.00025 s and is shown as 250 us.
    state.SetIterationTime(report["median_ms"].get<double>() / 1000.0);
  }
}
BENCHMARK(BM_BridgeInfoRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
