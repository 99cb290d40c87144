// The device catalogue and a name resolution against a sound server with 30
// endpoints: each operation reads the server once (one listing of a few
// round trips), whatever the number of endpoints. Reports the median per
// call and the server listings per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/private_pulse.h"
#include "zorvik/audio/devices.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/portaudio_host.h"
#include "zorvik/platform/pulse_host.h"

namespace {

using namespace zorvik;

// 15 cables: a sink and a recording source each, "CABLE Input" among them.
std::vector<std::string> thirty_endpoints() {
  // Order matters: each sink must be loaded before the remap source that names its monitor as
  // master, and the defaults come last because they refer to out1 and in1.
  std::vector<std::string> lines = {
      "load-module module-null-sink sink_name=vbcable rate=48000 "
      "sink_properties='device.description=\"CABLE Input (VB-Audio Virtual Cable)\"'",
      "load-module module-remap-source master=vbcable.monitor source_name=vbcable_out "
      "source_properties='device.description=\"CABLE Output (VB-Audio Virtual Cable)\"'"};
  // Fourteen passes add 28 endpoints to the two above, making 30.
  for (int i = 1; i < 15; ++i) {
    std::string n = std::to_string(i);
    lines.push_back("load-module module-null-sink sink_name=out" + n +
                    " rate=48000 sink_properties='device.description=\"Speakers " + n + "\"'");
    lines.push_back("load-module module-remap-source master=out" + n + ".monitor source_name=in" + n +
                    " source_properties='device.description=\"Microphone " + n + "\"'");
  }
  lines.push_back("set-default-sink out1");
  lines.push_back("set-default-source in1");
  return lines;
}

// Members are destroyed in reverse order, so the scope and both hosts go before the daemon they
// talk to. If the daemon does not start, pulse, host and scope stay null, so ok must be checked
// before using them.
struct Server {
  Server() : daemon(thirty_endpoints()) {
    ok = daemon.start();
    if (!ok) return;
    pulse = platform::PulseHost::create(daemon.server());
    host = platform::merge_hosts({std::make_shared<platform::PortAudioHost>(), pulse}, {1, 0});
    scope = std::make_unique<platform::ScopedAudioHost>(host);
  }
  zorvik::testing::PrivatePulse daemon;
  bool ok = false;
  std::shared_ptr<platform::PulseHost> pulse;
  std::shared_ptr<platform::AudioHost> host;
  std::unique_ptr<platform::ScopedAudioHost> scope;
};

// Built on the first call and then shared, so the daemon starts once for both benchmarks and a
// failed start makes both skip.
Server& server() {
  static Server s;
  return s;
}

template <class Op>
void run(benchmark::State& state, Op op) {
  Server& s = server();
  if (!s.ok) {
    state.SkipWithError("the private PulseAudio daemon did not start");
    return;
  }
  std::vector<double> us;
  // The listing counter belongs to the shared host and keeps running between benchmarks, so only
  // the difference counts: 500 calls that raise it by 500 report 1.0.
  const std::uint64_t before = s.pulse->listings();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    op();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (us.empty()) return;
  const std::uint64_t listings = s.pulse->listings() - before;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["listings_per_call"] = static_cast<double>(listings) / static_cast<double>(us.size());
  // A fixed figure that has to follow thirty_endpoints() if that list changes.
  state.counters["endpoints"] = 30;
}

void BM_Catalog(benchmark::State& state) {
  run(state, [] {
    auto c = audio::catalog();
    benchmark::DoNotOptimize(c);
    // The 15 null sinks are the least to expect. A shortfall is only printed, and the run still
    // reports its timings.
    if (c.output.size() < 15) std::fprintf(stderr, "catalogue misses endpoints\n");
  });
}
BENCHMARK(BM_Catalog)->Unit(benchmark::kMicrosecond);

void BM_ResolveCableInput(benchmark::State& state) {
  run(state, [] {
    // The name is only the start of the sink's description, so this measures a partial match.
    auto index = audio::resolve(audio::DeviceSpec("CABLE Input"), "output");
    benchmark::DoNotOptimize(index);
  });
}
BENCHMARK(BM_ResolveCableInput)->Unit(benchmark::kMicrosecond);

}  // namespace
