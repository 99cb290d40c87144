// Per-frame cost of the speak slot's capture side and the model-speech path,
// and how long a microphone chunk takes from the capture side into the live
// session.
#include <algorithm>

// GCC sees the moved-from optional path of the parts as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "zorvik/config/config.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/live_translator.h"
#include "zorvik/modes/live_translator_capture.h"

// The mode's inner operations, reached as the tests reach them.
#include "../tests/support/speak_mode_peer.h"

namespace {

using namespace zorvik;
using zorvik::testing::peer;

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

// The 99th percentile over the repetitions.
double p99_of(const std::vector<double>& v) {
  std::vector<double> s(v);
  std::sort(s.begin(), s.end());
  return s[static_cast<std::size_t>(0.99 * static_cast<double>(s.size() - 1))];
}
BENCHMARK(BM_GatedFrameCutEmit)->Repetitions(9)->ReportAggregatesOnly(true)->ComputeStatistics("p99", p99_of);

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
  peer(mode).use_speaker(&speaker);
  const std::string pcm(4800, '\x11');
  for (auto _ : state) peer(mode)._on_audio(pcm);
  peer(mode).use_speaker(nullptr);
}
BENCHMARK(BM_OnAudio4800)->Repetitions(9)->ReportAggregatesOnly(true);

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A live session that only notes when the send loop hands it a chunk; the
// benchmark thread waits on `sent`.
class StampSession final : public modes::SpeakSession {
 public:
  bool closed() const override { return closed_.load(); }
  loop::Task<void> send_audio(std::string pcm16) override {
    sent_at = now_ns();
    bytes = pcm16.size();
    sent.release();
    co_return;
  }
  loop::Task<void> wait_closed() override { co_return; }
  std::exception_ptr error() const override { return nullptr; }
  std::optional<std::string> end_reason() const override { return std::nullopt; }
  std::optional<std::string> next_handle() const override { return std::nullopt; }
  loop::Task<void> close() override { co_return; }

  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> sent_at{0};
  std::atomic<std::size_t> bytes{0};
  std::binary_semaphore sent{0};
};

// A microphone that delivers one 100 ms block each time `go` is released,
// noting when the block leaves `read`.
class PacedMic final : public modes::MicPort {
 public:
  bool read(std::span<float> out) override {
    std::fill(out.begin(), out.end(), 0.25f);
    go.acquire();
    if (ended.load()) return false;
    read_at = now_ns();
    return true;
  }
  void stop() override {
    ended = true;
    go.release();
  }
  std::string description() const override { return {}; }
  std::optional<std::string> warning() const override { return std::nullopt; }

  std::binary_semaphore go{0};
  std::atomic<bool> ended{false};
  std::atomic<std::int64_t> read_at{0};
};

// The speak mode's send loop running on an event loop of its own thread,
// ungated, without budget and without usage log, fed through a CaptureLink.
struct SendRig {
  config::Config cfg;
  std::unique_ptr<modes::LiveTranslatorMode> mode;
  StampSession session;
  std::shared_ptr<modes::CaptureLink> link = std::make_shared<modes::CaptureLink>();
  loop::LoopHandle handle;
  std::thread loop_thread;

  SendRig() {
    cfg.translator.speech_gate = false;
    modes::SpeakParts parts;
    parts.usage_log = false;
    mode = std::make_unique<modes::LiveTranslatorMode>(cfg, std::make_shared<modes::Console>([](std::string_view) {}),
                                                       std::move(parts));
    peer(*mode).guard.budget = 0;
    std::promise<loop::LoopHandle> ready;
    auto got = ready.get_future();
    loop_thread = std::thread([this, &ready] {
      loop::Loop lp;
      ready.set_value(lp.handle());
      lp.run(peer(*mode)._send_loop(session, link->queue));
    });
    handle = got.get();
  }
  // What the capture thread's `emit` does with a converted chunk.
  void post(std::string chunk) {
    handle.post([link = link, chunk = std::move(chunk)]() mutable {
      if (link->alive) modes::_put_bounded(link->queue, std::move(chunk));
    });
  }
  ~SendRig() {
    // The send loop returns at its next tick once the session is closed.
    session.closed_ = true;
    post(std::string(3200, '\0'));
    loop_thread.join();
  }
};

// Between two chunks (100 ms apart in use) both threads get back to their
// waits; outside the manual timing.
void settle() { std::this_thread::sleep_for(std::chrono::microseconds(300)); }

void report_latency(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  // Per chunk, within one repetition.
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
}

// One 3,200-byte chunk from the capture side's post into the loop (the
// CaptureLink and the bounded chunk queue) until the send loop calls the
// session's send_audio with it; the loop is back in its wait for a chunk
// before every post, as between two 100 ms chunks.
void BM_ChunkPostToSendAudio(benchmark::State& state) {
  SendRig rig;
  const std::string chunk(3200, '\x11');
  rig.post(chunk);  // the loop's first turn stays out of the timing
  rig.session.sent.acquire();
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    std::string c = chunk;
    settle();
    const std::int64_t posted = now_ns();
    rig.post(std::move(c));
    rig.session.sent.acquire();
    const double ns = static_cast<double>(rig.session.sent_at.load() - posted);
    state.SetIterationTime(ns * 1e-9);
    if (us.size() < us.capacity()) us.push_back(ns / 1000.0);
  }
  if (rig.session.bytes.load() != 3200) state.SkipWithError("the send loop changed the chunk");
  report_latency(state, us);
}
BENCHMARK(BM_ChunkPostToSendAudio)
    ->UseManualTime()
    ->Iterations(2000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p99", p99_of);

// The same through the mode's own capture thread (ungated): from the
// microphone's block leaving `read` through the level report, the PCM
// conversion and the post, until send_audio.
void BM_CaptureBlockToSendAudio(benchmark::State& state) {
  SendRig rig;
  PacedMic mic;
  std::atomic<bool> stop{false};
  std::thread capture([&] { peer(*rig.mode)._capture_loop(rig.handle, rig.link, mic, stop); });
  mic.go.release();
  rig.session.sent.acquire();
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    settle();
    mic.go.release();
    rig.session.sent.acquire();
    const double ns = static_cast<double>(rig.session.sent_at.load() - mic.read_at.load());
    state.SetIterationTime(ns * 1e-9);
    if (us.size() < us.capacity()) us.push_back(ns / 1000.0);
  }
  mic.stop();
  capture.join();
  report_latency(state, us);
}
BENCHMARK(BM_CaptureBlockToSendAudio)
    ->UseManualTime()
    ->Iterations(2000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p99", p99_of);

}  // namespace
