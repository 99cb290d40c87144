// The wire test's analysis of a 24 s recording at 48 kHz (target: at most
// 0.5 s on one core) with the peak heap it takes, and the echo analysis's
// impulse response of 1 s at 48 kHz.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>
#include <vector>

#include "zorvik/audio/echo.h"
#include "zorvik/audio/wiretest.h"

namespace {

// Heap in use through operator new, and its high-water mark.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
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

std::vector<float> recording(double seconds, int rate) {
  std::vector<float> x(static_cast<std::size_t>(seconds * rate));
  audio::make_tone(x, 0, rate);
  std::mt19937 gen(1);
  std::normal_distribution<float> noise(0.0f, 1e-4f);
  for (auto& v : x) v += noise(gen);
  return x;
}

void BM_Analyse24s48k(benchmark::State& state) {
  const auto x = recording(24.0, 48000);
  long long peak_bytes = 0;
  for (auto _ : state) {
    const long long before = g_live.load();
    g_peak.store(before);
    auto r = audio::analyse(std::span<const float>(x), 48000);
    benchmark::DoNotOptimize(r);
    peak_bytes = std::max(peak_bytes, g_peak.load() - before);
  }
  state.counters["peak_heap_MB"] = static_cast<double>(peak_bytes) / 1e6;
  state.counters["input_MB"] = static_cast<double>(x.size() * sizeof(float)) / 1e6;
}
BENCHMARK(BM_Analyse24s48k)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)->ReportAggregatesOnly(true);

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

}  // namespace
