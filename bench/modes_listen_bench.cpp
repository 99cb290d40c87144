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
#include "../tests/support/counting_allocator.h"
#include "../tests/support/listener_mode_peer.h"
#include "zorvik/wake/wake.h"

namespace {

using namespace zorvik;
using zorvik::testing::listen_peer;

double quantile(const std::vector<double>& v, double q) {
  std::vector<double> s(v);
  std::sort(s.begin(), s.end());
  return s[static_cast<std::size_t>(q * static_cast<double>(s.size() - 1))];
}

double p99_of(const std::vector<double>& v) {
  std::vector<double> s(v);
  std::sort(s.begin(), s.end());
  return s[static_cast<std::size_t>(0.99 * static_cast<double>(s.size() - 1))];
}

struct Mode {
  config::Config cfg;
  std::unique_ptr<modes::ListenerMode> mode;
  explicit Mode(const std::string& behavior, const std::string& gate = "whisper") {
    cfg.gemini.tier = "paid";
    cfg.listener.behavior = behavior;
    cfg.listener.wake_gate = gate;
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

// A chunk posted by a reader thread until the loop runs it. The reader
// starts posting once the loop runs (the loop's own start is no hand-over),
// and the 99th percentile is taken over the posts of every iteration (target:
// under 5 ms).
void BM_ReaderToLoopHandOver(benchmark::State& state) {
  std::vector<double> lags;
  lags.reserve(500 * 16);
  for (auto _ : state) {
    state.PauseTiming();
    loop::Loop loop;
    loop::LoopHandle handle = loop.handle();
    std::atomic<int> seen{0};
    std::atomic<bool> running{false};
    auto* lag_out = &lags;
    std::thread reader([&] {
      while (!running.load()) std::this_thread::yield();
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
    loop.run([](std::atomic<int>& seen, std::atomic<bool>& running) -> loop::Task<void> {
      running.store(true);
      while (seen.load() < 500) co_await loop::sleep(0.001);
    }(seen, running));
    reader.join();
  }
  state.counters["posts"] = static_cast<double>(lags.size());
  state.counters["p99_ms"] = lags.empty() ? 0.0 : p99_of(lags);
}
BENCHMARK(BM_ReaderToLoopHandOver)->Iterations(5)->Unit(benchmark::kMillisecond);

// A speaker that plays nothing and answers the mode's queries at once.
class NullSpeaker final : public modes::ListenSpeakerPort {
 public:
  void write_pcm16(std::string_view pcm) override { benchmark::DoNotOptimize(pcm.data()); }
  bool set_monitor_volume(double) override { return true; }
  void stop() override {}
  std::string description() const override { return "null"; }
  std::optional<std::string> monitor_description() const override { return std::nullopt; }
  std::vector<std::string> warnings() const override { return {}; }
  void set_output_gain(double) override {}
  void stop_now() override {}
  bool is_draining() const override { return draining; }
  bool is_stalled(double) const override { return false; }
  double pending_seconds() const override { return 1.0; }
  double take_peak() override { return 0.0; }
  bool draining = false;
};

// Per-call microseconds, reported as median and 99th percentile.
struct Timings {
  std::vector<double> us;
  Timings() { us.reserve(200000); }
  template <class F>
  void time(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  void report(benchmark::State& state) const {
    if (us.empty()) return;
    state.counters["median_us"] = quantile(us, 0.5);
    state.counters["p99_us"] = quantile(us, 0.99);
  }
};

std::string loud_block(std::size_t bytes) {
  std::string pcm(bytes, '\0');
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>((i % 200) * 100 - 10000));
    pcm[i] = static_cast<char>(v & 0xFF);
    pcm[i + 1] = static_cast<char>(v >> 8);
  }
  return pcm;
}

// One 4,800-byte block of model speech (100 ms) through the audio callback
// of "understand": gate, sound test, speaker, meter and the answer window.
// The block is played as it arrived: `allocs` counts the allocations per
// block (target: under 10 us, no copy).
void BM_OnAudioBlock(benchmark::State& state) {
  Mode m("understand");
  auto p = listen_peer(*m.mode);
  NullSpeaker speaker;
  p.use_speaker(&speaker);
  const std::string block = loud_block(4800);
  Timings t;
  std::size_t allocs = 0;
  for (auto _ : state) {
    zorvik::test::AllocationCounter counter;
    t.time([&] { p._on_audio(block); });
    allocs += counter.count();
  }
  p.use_speaker(nullptr);
  t.report(state);
  state.counters["allocs_per_block"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OnAudioBlock)->Iterations(20000);

// The eleven default sleep words, with stems, over a 300-character heard
// text that holds none of them (every window is tried). Target: under 50 us.
void BM_WakeMatchSleepWords(benchmark::State& state) {
  config::Config cfg;
  std::string text;
  while (text.size() < 300) text += "bugün hava çok güzel, yarın da maça gideriz belki. ";
  text.resize(300);
  Timings t;
  for (auto _ : state) {
    t.time([&] { benchmark::DoNotOptimize(wake::match(text, cfg.listener.sleep_words, true)); });
  }
  t.report(state);
}
BENCHMARK(BM_WakeMatchSleepWords)->Iterations(5000);

// One 1,600-sample room block through the streaming assistant's feedback
// mute and input accounting while a 500-character heard text is in the turn
// and the speaker drains (target: under 20 us).
void BM_MutedAndNoteInput(benchmark::State& state) {
  Mode m("assistant", "gemini");
  auto p = listen_peer(*m.mode);
  NullSpeaker speaker;
  speaker.draining = true;
  p.use_speaker(&speaker);
  std::string heard;
  while (heard.size() < 500) heard += "bugün hava güzel, asistan, ne dersin? ";
  heard.resize(500);
  p._on_heard(heard);
  p._on_reply("bir cevap");
  std::vector<float> block(gemini::CHUNK_SAMPLES);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  Timings t;
  for (auto _ : state) {
    t.time([&] {
      const bool muted = p._muted();
      p._note_input(block, muted);
    });
  }
  p.use_speaker(nullptr);
  t.report(state);
}
BENCHMARK(BM_MutedAndNoteInput)->Iterations(20000);

// The gap check the room reader makes for every block.
void BM_Gapped(benchmark::State& state) {
  Mode m("autonomous");
  auto p = listen_peer(*m.mode);
  Timings t;
  for (auto _ : state) {
    t.time([&] { benchmark::DoNotOptimize(p._gapped()); });
  }
  t.report(state);
}
BENCHMARK(BM_Gapped)->Iterations(100000);

}  // namespace
