// The wire test's analysis of a 24 s recording at 48 kHz (target: at most
// 0.5 s on one core) with the peak heap it takes, and the echo analysis's
// impulse response of 1 s at 48 kHz.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>
#include <vector>

#include "zorvik/audio/echo.h"
#include "zorvik/audio/tone_source.h"
#include "zorvik/platform/fake_audio_host.h"
#include "zorvik/audio/wiretest.h"

namespace {

// Heap in use through operator new, and its high-water mark.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
std::atomic<long long> g_count{0};

void note_alloc(void* p) {
  if (!p) return;
  g_count.fetch_add(1);
  const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace zorvik;

// A recording as the recorder hands it over: quiet, then the tone for
// `seconds` - 4, then quiet again, with a little noise throughout. The
// tone's start is off the window grid, so the measured stretch has a length
// with large prime factors, as real recordings do.
std::vector<float> recording(double seconds, int rate) {
  std::vector<float> x(static_cast<std::size_t>(seconds * rate), 0.0f);
  const auto start = static_cast<std::size_t>(2.3 * rate) + 37;
  std::vector<float> tone(static_cast<std::size_t>((seconds - 4.0) * rate));
  audio::make_tone(tone, 0, rate);
  std::copy(tone.begin(), tone.end(), x.begin() + static_cast<std::ptrdiff_t>(start));
  std::mt19937 gen(1);
  std::normal_distribution<float> noise(0.0f, 1e-4f);
  for (auto& v : x) v += noise(gen);
  return x;
}

void BM_Analyse24s48k(benchmark::State& state) {
  const auto x = recording(24.0, 48000);
  long long peak_bytes = 0;
  for (auto _ : state) {
    // The command analyses once per process, on memory never touched
    // before: handing the freed heap back to the system first makes every
    // iteration pay for its first touches as that one call does.
    state.PauseTiming();
    malloc_trim(0);
    state.ResumeTiming();
    const long long before = g_live.load();
    g_peak.store(before);
    auto r = audio::analyse(std::span<const float>(x), 48000);
    benchmark::DoNotOptimize(r);
    peak_bytes = std::max(peak_bytes, g_peak.load() - before);
  }
  state.counters["peak_heap_MB"] = static_cast<double>(peak_bytes) / 1e6;
  state.counters["input_MB"] = static_cast<double>(x.size() * sizeof(float)) / 1e6;
}
BENCHMARK(BM_Analyse24s48k)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ImpulseResponse1s48k(benchmark::State& state) {
  std::mt19937 gen(2);
  std::normal_distribution<double> d(0.0, 0.2);
  std::vector<double> src(48000), heard(48000);
  for (auto& v : src) v = d(gen);
  for (std::size_t i = 0; i < src.size(); ++i) heard[i] = src[i] + (i >= 960 ? 0.5 * src[i - 960] : 0.0);
  for (auto _ : state) {
    auto h = audio::impulse_response(std::span<const double>(src), std::span<const double>(heard), 48000);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_ImpulseResponse1s48k)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

class TimedTone : public audio::ToneSource {
 public:
  using ToneSource::ToneSource;
  void input(const float* data, std::size_t frames) { _on_input(data, frames, {}, 0); }
  void output(float* data, std::size_t frames) { _on_output(data, frames, {}, 0); }
};

// The sender's input callback: 441-frame blocks (10 ms) at 44.1 kHz resampled
// for a 48 kHz cable; each call timed on its own, allocations counted.
void BM_ToneSourceOnInput441To48k(benchmark::State& state) {
  auto fake = std::make_shared<platform::FakeAudioHost>();
  platform::ScopedAudioHost scope{fake};
  const int api = fake->add_host_api("PulseAudio");
  fake->default_input = fake->add_device("Mic", api, 1, 0, 44100.0);
  fake->default_output = fake->add_device("Cable", api, 0, 1, 48000.0);
  TimedTone t("Mic", "Cable");
  t.start();
  std::vector<float> mic(441, 0.0f), out(480);
  std::vector<double> ns;
  ns.reserve(1 << 20);
  long long allocations = 0;
  for (auto _ : state) {
    const long long before = g_count.load();
    const auto t0 = std::chrono::steady_clock::now();
    t.input(mic.data(), 441);
    const auto t1 = std::chrono::steady_clock::now();
    allocations += g_count.load() - before;
    t.output(out.data(), 480);
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  t.stop();
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return ns[std::min(ns.size() - 1, static_cast<std::size_t>(q * ns.size()))]; };
  state.counters["median_us"] = at(0.5) / 1000.0;
  state.counters["p99_us"] = at(0.99) / 1000.0;
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_ToneSourceOnInput441To48k)->Iterations(20000);

}  // namespace
