// An audio reader thread emits level events while the loop's subscriber is
// slow: the emitting thread's time for 1000 emits must not include the
// subscriber's work (each emit is one hand-off to the loop).
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "zorvik/state/events.h"
#include "zorvik/platform/thread.h"

namespace {

using zorvik::state::Event;
using zorvik::state::EventBus;
using zorvik::state::SlotEvents;
namespace loop = zorvik::loop;

void BM_EmitFromAnotherThreadWithASlowSubscriber(benchmark::State& state) {
  constexpr int EMITS = 1000;
  loop::Loop lp;
  auto bus = std::make_shared<EventBus>(lp.handle());
  std::atomic<int> delivered{0};
  auto off = bus->subscribe([&](const Event&) {
    // A slow subscriber: blocked range(0) microseconds per event.
    if (state.range(0) > 0) std::this_thread::sleep_for(std::chrono::microseconds(state.range(0)));
    delivered.fetch_add(1, std::memory_order_relaxed);
  });
  SlotEvents events(bus, "speak");
  std::atomic<bool> stop{false};
  std::thread runner = zorvik::start_named_thread("zorvik-bench-loop", [&] {
    while (!stop.load()) lp.run_for(0.01);
  });
  int expected = 0;
  for (auto _ : state) {
    std::thread emitter = zorvik::start_named_thread("zorvik-bench-emit", [&] {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < EMITS; ++i) events.level(0.5);
      const auto t1 = std::chrono::steady_clock::now();
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    });
    emitter.join();
    expected += EMITS;
    state.PauseTiming();
    while (delivered.load() < expected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
  }
  stop = true;
  runner.join();
  state.counters["per_emit_us"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * EMITS, benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmitFromAnotherThreadWithASlowSubscriber)->Arg(0)->Arg(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
