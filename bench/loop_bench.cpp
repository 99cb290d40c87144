// The loop's own costs: a post from another thread, and a task that sleeps
// in virtual time.
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "zorvik/loop/loop.h"
#include "zorvik/platform/thread.h"

namespace {

namespace loop = zorvik::loop;

void BM_PostRoundTrip(benchmark::State& state) {
  loop::Loop lp;
  std::atomic<bool> stop{false};
  std::atomic<long> ran{0};
  std::thread runner = zorvik::start_named_thread("zorvik-bench-loop", [&] {
    while (!stop.load()) lp.run_for(0.01);
  });
  long posted = 0;
  for (auto _ : state) {
    // Only the call to post is timed. The counter is bumped on the runner thread and awaited after
    // the timed loop, so queued lambdas finish while the locals they reference still exist.
    lp.post([&] { ran.fetch_add(1, std::memory_order_relaxed); });
    ++posted;
  }
  while (ran.load() < posted) std::this_thread::yield();
  stop = true;
  runner.join();
}
BENCHMARK(BM_PostRoundTrip);

loop::Task<> sleeper(int n) {
  for (int i = 0; i < n; ++i) co_await loop::sleep(60.0);
}

void BM_VirtualSleep(benchmark::State& state) {
  for (auto _ : state) {
    loop::Loop::Options o;
    o.virtual_time = true;
    loop::Loop lp(o);
    // One iteration is 1000 sleeps of 60 s in sequence, 60,000 s on the virtual clock. The item
    // count below repeats this 1000 and must change with it.
    lp.run(sleeper(1000));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_VirtualSleep)->Unit(benchmark::kMillisecond);

}  // namespace
