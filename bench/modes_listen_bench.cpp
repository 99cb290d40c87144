// Per-block cost of the listen slot's readers and how long a room chunk takes
// from a reader thread onto the loop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "zorvik/audio/mixer.h"
#include "zorvik/config/config.h"
#include "zorvik/gemini/live.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/listener.h"

// The mode's inner operations, reached as the tests reach them.
#include "../tests/support/listener_mode_peer.h"

namespace {

using namespace zorvik;
using zorvik::testing::listen_peer;

double p99_of(const std::vector<double>& v) {
  std::vector<double> s(v);
  std::sort(s.begin(), s.end());
  return s[static_cast<std::size_t>(0.99 * static_cast<double>(s.size() - 1))];
}

struct Mode {
  config::Config cfg;
  std::unique_ptr<modes::ListenerMode> mode;
  explicit Mode(const std::string& behavior) {
    cfg.gemini.tier = "paid";
    cfg.listener.behavior = behavior;
    modes::ListenerParts parts;
    parts.usage_log = false;
    auto console = std::make_shared<modes::Console>([](std::string_view) {});
    mode = std::make_unique<modes::ListenerMode>(cfg, console, std::move(parts));
  }
};

// One 100 ms room block through the streaming reader's work (mute and gap
// checks, input counters and level event, microphone mix, PCM16). Each
// iteration is one block; the 99th percentile over at least 6,000 blocks is
// the figure (target: 0.2 ms).
void BM_RoomReaderBlock(benchmark::State& state) {
  Mode m("assistant");
  auto p = listen_peer(*m.mode);
  audio::StreamMixer mixer;
  const std::string silence(gemini::CHUNK_SAMPLES * 2, '\0');
  std::vector<float> block(gemini::CHUNK_SAMPLES);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % 89) / 89.0f - 0.5f;
  std::vector<float> mic(gemini::CHUNK_SAMPLES, 0.1f);
  std::vector<double> per_block;
  per_block.reserve(100000);
  for (auto _ : state) {
    mixer.push(mic);
    const auto t0 = std::chrono::steady_clock::now();
    std::string chunk = p._room_chunk(audio::Frame(block), &mixer, silence);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(chunk.data());
    per_block.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  state.counters["blocks"] = static_cast<double>(per_block.size());
  state.counters["p99_ms"] = per_block.empty() ? 0.0 : p99_of(per_block);
}
BENCHMARK(BM_RoomReaderBlock)->Iterations(6000)->Repetitions(3)->ReportAggregatesOnly(true);

class NoUtterance final : public modes::UtterancePort {
 public:
  std::size_t frame_samples() const override { return 512; }
  std::optional<std::vector<float>> push(std::span<const float> frame) override {
    benchmark::DoNotOptimize(frame.data());
    return std::nullopt;
  }
};

// One 32 ms frame through the gated reader's own work, without inference
// (the detector is a stand-in). Target: 0.1 ms.
void BM_GatedReaderFrame(benchmark::State& state) {
  Mode m("assistant");
  auto p = listen_peer(*m.mode);
  NoUtterance detector;
  std::vector<float> frame(512, 0.2f);
  for (auto _ : state) {
    auto u = p._gate_frame(frame, detector, true);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_GatedReaderFrame)->Repetitions(3)->ReportAggregatesOnly(true);

// A chunk posted by a reader thread until the loop runs it. The 99th
// percentile over the posts is the figure (target: under 5 ms).
void BM_ReaderToLoopHandOver(benchmark::State& state) {
  std::vector<double> lags;
  for (auto _ : state) {
    state.PauseTiming();
    lags.clear();
    loop::Loop loop;
    loop::LoopHandle handle = loop.handle();
    std::atomic<int> seen{0};
    auto* lag_out = &lags;
    std::thread reader([&] {
      for (int i = 0; i < 500; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        std::string chunk(gemini::CHUNK_SAMPLES * 2, '\1');
        handle.post([sent, lag_out, &seen, chunk = std::move(chunk)] {
          lag_out->push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
          benchmark::DoNotOptimize(chunk.data());
          seen.fetch_add(1);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    state.ResumeTiming();
    loop.run([](std::atomic<int>& seen) -> loop::Task<void> {
      while (seen.load() < 500) co_await loop::sleep(0.001);
    }(seen));
    reader.join();
    state.counters["p99_ms"] = p99_of(lags);
  }
}
BENCHMARK(BM_ReaderToLoopHandOver)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
