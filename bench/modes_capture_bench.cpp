// Per-frame cost of the speak slot's capture side and the model-speech path.
#include <algorithm>

// GCC sees the moved-from optional path of the parts as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <vector>

#include <benchmark/benchmark.h>

#include "zorvik/config/config.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/live_translator.h"
#include "zorvik/modes/live_translator_capture.h"

namespace {

using namespace zorvik;

// One 512-sample frame through level, cut and PCM conversion (no VAD), with
// the gate open: every frame adds to the cutter, and every ~3 frames a chunk
// is converted.
void BM_GatedFrameCutEmit(benchmark::State& state) {
  std::vector<float> frame(512);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  modes::ChunkCutter cutter(1600);
  std::size_t bytes = 0;
  modes::ChunkCutter::Emit emit = [&](std::span<const float> c) { bytes += modes::to_pcm16(c).size(); };
  for (auto _ : state) {
    benchmark::DoNotOptimize(modes::block_peak(frame));
    cutter.push(frame, emit);
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_GatedFrameCutEmit)->Repetitions(9)->ReportAggregatesOnly(true)->ComputeStatistics("p99", [](const std::vector<double>& v) {
  std::vector<double> s(v);
  std::sort(s.begin(), s.end());
  return s[static_cast<std::size_t>(0.99 * static_cast<double>(s.size() - 1))];
});

class NullSpeaker final : public modes::SpeakerPort {
 public:
  void write_pcm16(std::string_view pcm) override { benchmark::DoNotOptimize(pcm.data()); }
  bool set_monitor_volume(double) override { return true; }
  void stop() override {}
  std::string description() const override { return {}; }
  std::optional<std::string> monitor_description() const override { return std::nullopt; }
  std::vector<std::string> warnings() const override { return {}; }
};

// `_on_audio` on a 4,800-byte model chunk (100 ms at 24 kHz), speaker aside.
void BM_OnAudio4800(benchmark::State& state) {
  config::Config cfg;
  modes::SpeakParts parts;
  parts.usage_log = false;
  modes::LiveTranslatorMode mode(cfg, std::make_shared<modes::Console>([](std::string_view) {}), std::move(parts));
  NullSpeaker speaker;
  mode.use_speaker(&speaker);
  const std::string pcm(4800, '\x11');
  for (auto _ : state) mode._on_audio(pcm);
  mode.use_speaker(nullptr);
}
BENCHMARK(BM_OnAudio4800)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
