// read_into of a 480-frame block (10 ms at 48 kHz, as an output callback
// pulls it) and an output sink's resampling of 100 ms of 24 kHz speech to a
// 48 kHz device.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "zorvik/audio/jitter.h"
#include "zorvik/audio/playback.h"
#include "zorvik/platform/fake_audio_host.h"

namespace {

using zorvik::audio::JitterBuffer;
using zorvik::audio::JitterOptions;

std::vector<float> sine(std::size_t n, double rate, double hz) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
  }
  return v;
}

// Each read is timed on its own, with the producer's refills outside the
// timing, so the per-call distribution can be reported: median and p99.9
// (nanoseconds) as counters.
void BM_JitterReadInto480(benchmark::State& state) {
  JitterOptions o;
  o.rate = 48000;
  o.channels = 1;
  o.target_ms = 120.0;
  o.min_target_ms = 80.0;
  o.max_target_ms = 400.0;
  o.max_ms = 30000.0;
  JitterBuffer jb(o);
  const std::vector<float> refill = sine(4800, 48000, 440);
  std::vector<float> out(480);
  std::vector<double> samples;
  samples.reserve(1 << 20);
  while (jb.pending_frames() < 9600) jb.write(refill);

  for (auto _ : state) {
    if (jb.pending_frames() < 6000) jb.write(refill);
    const auto t0 = std::chrono::steady_clock::now();
    const bool full = jb.read_into(out);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(full);
    benchmark::DoNotOptimize(out.data());
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    state.SetIterationTime(ns * 1e-9);
    if (samples.size() < samples.capacity()) samples.push_back(ns);
  }
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
      return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
    };
    state.counters["median_ns"] = at(0.5);
    state.counters["p99.9_ns"] = at(0.999);
  }
  state.counters["underruns"] = static_cast<double>(jb.underruns());
  state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_JitterReadInto480)->UseManualTime()->MinTime(1.0);

// 100 ms of 24 kHz speech through a sink on a 48 kHz device: resampling,
// gain with clip, queueing. The queue is emptied now and then, untimed.
void BM_SinkResample100ms(benchmark::State& state) {
  auto host = std::make_shared<zorvik::platform::FakeAudioHost>();
  zorvik::platform::ScopedAudioHost scoped(host);
  const int api = host->add_host_api("PulseAudio");
  const int cable = host->add_device("CABLE Input", api, 0, 2, 48000.0);
  zorvik::audio::Sink sink(cable, 24000, state.range(0) / 100.0);
  sink.start();
  const std::vector<float> chunk = sine(2400, 24000, 440);
  std::int64_t n = 0;
  for (auto _ : state) {
    sink.write(chunk);
    if (++n % 200 == 0) {
      state.PauseTiming();
      sink.clear();
      state.ResumeTiming();
    }
  }
  sink.stop();
  state.SetItemsProcessed(state.iterations() * 2400);
  state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.1,
                                                    benchmark::Counter::kIsRate);
}
// Gain 1.0 (queued unchanged) and 1.5 (scaled and clipped).
BENCHMARK(BM_SinkResample100ms)->Arg(100)->Arg(150);

}  // namespace
