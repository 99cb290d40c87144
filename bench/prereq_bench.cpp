// The start-up prerequisite check as an engine start runs it, with the web
// view installed and a cable in a sound server of the benchmark's own.
// The first check of a process resolves the web view's library and what it
// needs (without loading it) and sets up the audio catalogue; later ones
// find the catalogue done. Reports the wall time of each, and the resident
// memory that the first web-view probe adds.
// Target: the first check within 100 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "support/private_pulse.h"
#include "zorvik/prereq/prereq.h"

namespace {

using namespace zorvik;

long resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Machine {
  Machine()
      : daemon({"load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
                "load-module module-null-sink sink_name=murvane_cable rate=48000 "
                "sink_properties='device.description=\"CABLE Input (VB-Audio Virtual Cable)\"'",
                "load-module module-remap-source master=murvane_cable.monitor source_name=murvane_cable_out "
                "source_properties='device.description=\"CABLE Output (VB-Audio Virtual Cable)\"'",
                "set-default-sink speakers", "set-default-source speakers.monitor"}) {
    ok = daemon.start();
    // The process's audio catalogue reaches this server, as the engine's
    // reaches the session's.
    ::setenv("PULSE_SERVER", daemon.server().c_str(), 1);
    hooks = prereq::Hooks::system();
    hooks.state_file = "/nonexistent/prereq.json";  // no decline stored
    hooks.message_box = [this](const std::string&, int) {
      ++boxes;
      return prereq::IDNO;
    };
  }
  zorvik::testing::PrivatePulse daemon;
  bool ok = false;
  prereq::Hooks hooks;
  int boxes = 0;
};

Machine& machine() {
  static Machine m;
  return m;
}

// The first check of the process: runs once.
void BM_CheckAtStartFirst(benchmark::State& state) {
  Machine& m = machine();
  if (!m.ok) {
    state.SkipWithError("the PulseAudio daemon did not start");
    return;
  }
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const long before = resident_kb();
    const bool webview = m.hooks.has_webview2();
    const long after_probe = resident_kb();
    const auto t_probe = std::chrono::steady_clock::now();
    const bool started = prereq::check_at_start(true, m.hooks);
    const auto t1 = std::chrono::steady_clock::now();
    // The probe's share, and the rest (the audio catalogue's first reading).
    state.counters["probe_ms"] = std::chrono::duration<double, std::milli>(t_probe - t0).count();
    state.counters["rest_ms"] = std::chrono::duration<double, std::milli>(t1 - t_probe).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (!webview || !started || m.boxes != 0) state.SkipWithError("a prerequisite is missing");
    state.counters["probe_rss_kb"] = static_cast<double>(after_probe - before);
    state.counters["check_rss_kb"] = static_cast<double>(resident_kb() - before);
  }
}
BENCHMARK(BM_CheckAtStartFirst)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Every later check in the same process.
void BM_CheckAtStartAgain(benchmark::State& state) {
  Machine& m = machine();
  if (!m.ok) {
    state.SkipWithError("the PulseAudio daemon did not start");
    return;
  }
  for (auto _ : state) {
    if (!prereq::check_at_start(true, m.hooks)) state.SkipWithError("a prerequisite is missing");
  }
}
BENCHMARK(BM_CheckAtStartAgain)->Unit(benchmark::kMillisecond);

}  // namespace
