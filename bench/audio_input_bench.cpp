// Speech detection must stay far inside its 32 ms frame budget (target: under
// 1 ms mean per frame on one thread); the microphone callback must be a copy
// and an enqueue; resampling 48 kHz to 16 kHz must run many times faster than
// real time on one core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "zorvik/audio/capture.h"
#include "zorvik/audio/resampler.h"
#include "zorvik/audio/vad.h"
#include "support/vad_peer.h"
#include "zorvik/platform/fake_audio_host.h"

namespace {

using namespace zorvik;

std::vector<float> noise_and_tone(std::size_t n) {
  std::vector<float> v(n);
  unsigned seed = 1;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    v[i] = 0.3f * std::sin(0.07f * i) + 0.05f * ((seed >> 8) / 16777216.0f - 0.5f);
  }
  return v;
}

void BM_SileroVadProbability(benchmark::State& state) {
  audio::SileroVad vad(std::string(ZORVIK_BINARY_DIR) + "/bin/models/silero_vad.onnx");
  auto signal = noise_and_tone(audio::FRAME_SAMPLES * 64);
  std::vector<double> us;
  us.reserve(100000);
  std::size_t frame = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double p = vad.probability(
        std::span(signal).subspan((frame++ % 64) * audio::FRAME_SAMPLES, audio::FRAME_SAMPLES));
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(p);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (us.empty()) return;
  double mean = 0;
  for (double x : us) mean += x;
  mean /= us.size();
  std::sort(us.begin(), us.end());
  state.counters["mean_us"] = mean;
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["budget_us"] = 32000;
}
BENCHMARK(BM_SileroVadProbability)->Unit(benchmark::kMicrosecond);

// What a frame costs against what the model costs: in one run, the same
// detector's probability() and a bare loop of the model's Run on the same
// session and buffers, interleaved so that both see the same machine.
void BM_SileroVadOverhead(benchmark::State& state) {
  audio::SileroVad vad(std::string(ZORVIK_BINARY_DIR) + "/bin/models/silero_vad.onnx");
  auto signal = noise_and_tone(audio::FRAME_SAMPLES * 64);
  std::vector<double> ours, bare;
  std::size_t frame = 0;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = clock::now();
    double p = vad.probability(
        std::span(signal).subspan((frame++ % 64) * audio::FRAME_SAMPLES, audio::FRAME_SAMPLES));
    auto t1 = clock::now();
    audio::SileroVadPeer::run_model(vad);
    auto t2 = clock::now();
    benchmark::DoNotOptimize(p);
    ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  if (ours.empty()) return;
  std::sort(ours.begin(), ours.end());
  std::sort(bare.begin(), bare.end());
  const double ours_median = ours[ours.size() / 2];
  const double bare_median = bare[bare.size() / 2];
  state.counters["probability_median_us"] = ours_median;
  state.counters["run_median_us"] = bare_median;
  state.counters["ratio"] = ours_median / bare_median;
  state.counters["goal_ratio"] = 1.1;
}
BENCHMARK(BM_SileroVadOverhead)->Unit(benchmark::kMicrosecond)->Iterations(3000);

void BM_MicCallback1536(benchmark::State& state) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  host->add_device("Mic", host->add_host_api("PulseAudio"), 1, 0, 48000);
  host->default_input = 0;
  platform::ScopedAudioHost scope(host);
  audio::MicCapture mic(0, 64);
  std::vector<float> block = noise_and_tone(mic.block_size());
  std::size_t pushed = 0;
  for (auto _ : state) {
    mic.on_block(block.data(), block.size(), (pushed & 7) == 0 ? platform::INPUT_OVERFLOW : 0);
    if (++pushed % 32 == 0) {
      // Keep the queue from filling, outside the measured time.
      state.PauseTiming();
      mic.stop();
      while (mic.next_frame(1536)) {
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(pushed));
}
BENCHMARK(BM_MicCallback1536)->Unit(benchmark::kNanosecond);

void BM_Resample48kTo16k(benchmark::State& state) {
  audio::Resampler resampler(48000, 16000, 1);
  auto block = noise_and_tone(1536);
  std::vector<float> out(resampler.max_output(block.size()));
  std::size_t frames = 0;
  for (auto _ : state) {
    std::size_t n = resampler.process(block.data(), block.size(), out.data(), out.size());
    benchmark::DoNotOptimize(n);
    frames += block.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  // Audio seconds per CPU second: how many times faster than real time.
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / 48000.0,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample48kTo16k)->Unit(benchmark::kMicrosecond);

}  // namespace
