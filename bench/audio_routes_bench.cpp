// The pass-through's input callback (441 stereo frames, 44.1 to 48 kHz with
// the HQ resampler) and output callback (480 frames), each call timed on its
// own; a live route's stop and a route check of three named endpoints on the
// scripted host; and on the audio server, when one answers, the latency of a
// click through the microphone route, the room cable and the loopback
// bridge by cross-correlation, with the buffer's glitches over 30 s.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zorvik/audio/loopback.h"
#include "zorvik/audio/passthrough.h"
#include "zorvik/audio/router.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/fake_audio_host.h"

namespace {

using namespace zorvik;
using namespace std::chrono_literals;

// Makes the two stream callbacks callable from the benchmark's own thread, so a call can be timed
// without a device driving it.
class TimedPassthrough : public audio::MicPassthrough {
 public:
  using MicPassthrough::MicPassthrough;
  void input(const float* data, std::size_t frames) { _on_input(data, frames, {}, 0); }
  void output(float* data, std::size_t frames) { _on_output(data, frames, {}, 0); }
};

// Takes nanoseconds, sorts them in place and reports microseconds. With the 30 samples of
// BM_LiveRouteStop, p99 is index 29, the slowest one.
void quantiles(benchmark::State& state, std::vector<double>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return ns[std::min(ns.size() - 1, static_cast<std::size_t>(q * ns.size()))]; };
  state.counters["median_us"] = at(0.5) / 1000.0;
  state.counters["p99_us"] = at(0.99) / 1000.0;
}

// The fake host is declared before the scope that is initialised from it, and so outlives it. The
// microphone runs at 44.1 kHz and the headphones at 48 kHz, which forces the pass-through to
// resample.
struct FakeDevices {
  std::shared_ptr<platform::FakeAudioHost> fake = std::make_shared<platform::FakeAudioHost>();
  platform::ScopedAudioHost scope{fake};
  FakeDevices() {
    int api = fake->add_host_api("PulseAudio");
    fake->default_input = fake->add_device("Mic", api, 2, 0, 44100.0);
    fake->default_output = fake->add_device("Headphones", api, 0, 2, 48000.0);
    fake->add_device("HDMI 2", api, 0, 2);
    fake->add_device("CABLE Input (VB-Audio Virtual Cable)", api, 0, 2);
    fake->add_device("CABLE Output (VB-Audio Virtual Cable)", api, 2, 0);
  }
};

void BM_PassthroughOnInput441Stereo(benchmark::State& state) {
  FakeDevices d;
  TimedPassthrough p("Mic", "Headphones", 0.8, 2);
  p.start();
  std::vector<float> block(441 * 2);
  // Interleaved stereo with the same sample in both channels.
  for (std::size_t i = 0; i < 441; ++i) block[2 * i] = block[2 * i + 1] = static_cast<float>(0.5 * std::sin(i * 0.06));
  std::vector<float> out(480 * 2);
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    p.input(block.data(), 441);
    const auto t1 = std::chrono::steady_clock::now();
    // 480 frames at 48 kHz last 10 ms, as do 441 at 44.1 kHz, so each pass takes out as much as it
    // put in.
    p.output(out.data(), 480);  // keeps the buffer from overflowing, untimed
    const double n = std::chrono::duration<double, std::nano>(t1 - t0).count();
    // Manual timing expects seconds, and only this value counts towards the minimum time.
    state.SetIterationTime(n * 1e-9);
    // Stops collecting once the reserved space is full, so the vector never reallocates during the
    // run.
    if (ns.size() < ns.capacity()) ns.push_back(n);
  }
  quantiles(state, ns);
  p.stop();
}
BENCHMARK(BM_PassthroughOnInput441Stereo)->UseManualTime()->MinTime(1.0);

void BM_PassthroughOnOutput480(benchmark::State& state) {
  FakeDevices d;
  TimedPassthrough p("Mic", "Headphones", 0.8, 2);
  p.start();
  std::vector<float> block(441 * 2, 0.3f);
  std::vector<float> out(480 * 2);
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    // Untimed refill: without it the buffer would run dry and the output callback would be timed
    // on its underrun path.
    p.input(block.data(), 441);
    const auto t0 = std::chrono::steady_clock::now();
    p.output(out.data(), 480);
    const auto t1 = std::chrono::steady_clock::now();
    const double n = std::chrono::duration<double, std::nano>(t1 - t0).count();
    state.SetIterationTime(n * 1e-9);
    if (ns.size() < ns.capacity()) ns.push_back(n);
  }
  quantiles(state, ns);
  p.stop();
}
BENCHMARK(BM_PassthroughOnOutput480)->UseManualTime()->MinTime(1.0);

// A live room route on the scripted host, stopped: what a settings change
// costs the controller's loop.
void BM_LiveRouteStop(benchmark::State& state) {
  FakeDevices d;
  std::vector<double> ns;
  for (auto _ : state) {
    // Building the route and waiting for it to go live stay outside the measurement.
    state.PauseTiming();
    // The status callback captures these three by reference, so they are declared before the route
    // and destroyed after it.
    std::mutex m;
    std::condition_variable cv;
    bool live = false;
    auto route = std::make_shared<audio::RoomRouter>("CABLE Output", "Headphones", 0.8,
                                                     [&](const std::string& s, const std::string&,
                                                         const std::string&) {
                                                       std::lock_guard lock(m);
                                                       // Latches: a later status does not clear it, so the
                                                       // waiter cannot miss a brief "live".
                                                       live = live || s == "live";
                                                       cv.notify_all();
                                                     });
    route->start();
    {
      // The inner block releases the mutex before stop(). A status callback during the stop would
      // otherwise block on it.
      std::unique_lock lock(m);
      // The limit keeps a route that never goes live from hanging the benchmark.
      cv.wait_for(lock, 5s, [&] { return live; });
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    route->stop();
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  quantiles(state, ns);
}
// The count is fixed because the library would choose it from the timed stop alone, ignoring the
// much longer untimed start.
BENCHMARK(BM_LiveRouteStop)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_ValidateThreeNamedEndpoints(benchmark::State& state) {
  FakeDevices d;
  std::vector<double> ns;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Two names match a device in full, while "CABLE Input" is only the start of one.
    audio::RoomRouter::validate("HDMI 2", "Headphones", "CABLE Input");
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  quantiles(state, ns);
}
BENCHMARK(BM_ValidateThreeNamedEndpoints)->Unit(benchmark::kMicrosecond);

// --- On the audio server ------------------------------------------------------

bool server_answers() { return std::system("pactl info >/dev/null 2>&1") == 0; }

// Returns the module index that pactl prints, or -1 if the command cannot start, prints nothing or
// exits with an error. The arguments go through a shell, so they must carry their own quoting.
int load(const std::string& args) {
  std::string cmd = "pactl load-module " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {0};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  const int st = ::pclose(p);
  return got && st == 0 ? std::atoi(buf) : -1;
}
// Negative indices are ignored, so callers can store the result of a failed load and pass it here
// unchecked.
void unload(int m) {
  if (m >= 0) std::system(("pactl unload-module " + std::to_string(m) + " >/dev/null 2>&1").c_str());
}
// The shell strips the outer double quotes and turns each \" into a plain quote, so pactl receives
// sink_properties='device.description="Name"' as one argument even when the name has spaces. The
// description itself must not contain quotes or other characters the shell expands.
std::string sink_args(const std::string& name, const std::string& desc) {
  return "module-null-sink sink_name=" + name + " rate=48000 \"sink_properties='device.description=\\\"" + desc +
         "\\\"'\"";
}
// Appends .monitor to the master, so pass the sink's own name and load that sink first.
std::string source_args(const std::string& master, const std::string& name, const std::string& desc) {
  return "module-remap-source master=" + master + ".monitor source_name=" + name +
         " \"source_properties='device.description=\\\"" + desc + "\\\"'\"";
}

// The lag in frames that best aligns `out` with `in` (both mono, 48 kHz).
std::size_t best_lag(const std::vector<float>& in, const std::vector<float>& out, std::size_t max_lag) {
  std::size_t best = 0;
  // Starts below any real score, so lag 0 is accepted even when its sum is negative. Ties keep the
  // smaller lag.
  double best_score = -1e30;
  // Testing every fourth lag limits the resolution to 4 / 48, about 0.08 ms. Together with using
  // every second sample, it cuts the work to an eighth.
  for (std::size_t lag = 0; lag < max_lag && lag < out.size(); lag += 4) {
    double s = 0;
    for (std::size_t i = 0; i + lag < out.size() && i < in.size(); i += 2) s += in[i] * out[i + lag];
    if (s > best_score) {
      best_score = s;
      best = lag;
    }
  }
  return best;
}

// Plays clicks into `sink`, records that sink's and `heard`'s loopbacks at
// once and cross-correlates them; reports the latency of each click.
std::vector<double> click_latencies_ms(const std::string& sink, const std::string& played_desc,
                                       const std::string& heard_desc, int clicks) {
  auto host = platform::audio_host();
  auto in_rec = host->make_recorder(host->find_recording_endpoint(played_desc), 48000, 1, 480);
  auto out_rec = host->make_recorder(host->find_recording_endpoint(heard_desc), 48000, 1, 480);
  // Both recorders are open before the player, so the first click cannot be played before
  // recording begins.
  in_rec->open();
  out_rec->open();
  auto player = host->make_player(host->find_playback_endpoint(played_desc), 48000, 1, 480);
  player->open();
  std::vector<float> in_all, out_all;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // Alternating equal reads keeps the two recordings in step, which the matching by index below
    // relies on. Only this thread touches the vectors until join(), so they need no lock.
    while (!done) {
      auto a = in_rec->read(480);
      auto b = out_rec->read(480);
      in_all.insert(in_all.end(), a.begin(), a.end());
      out_all.insert(out_all.end(), b.begin(), b.end());
    }
  });
  std::vector<float> block(480, 0.0f);
  for (int c = 0; c < clicks; ++c) {
    for (int b = 0; b < 50; ++b) {  // 500 ms per click
      std::fill(block.begin(), block.end(), 0.0f);
      // A 1 ms burst of 48 frames with alternating sign opens each group of 50 blocks; the rest is
      // silence, 24000 frames in all.
      if (b == 0) for (std::size_t i = 0; i < 48; ++i) block[i] = (i % 2 ? -0.8f : 0.8f);
      player->write(block.data(), 480);
    }
  }
  // Leaves time for the last click to pass through the route and reach the second recorder.
  std::this_thread::sleep_for(500ms);
  done = true;
  reader.join();
  player->close();
  (void)sink;
  std::vector<double> out;
  // Each click's window in the played recording, matched in the heard one.
  for (std::size_t at = 0; at + 24000 <= in_all.size(); at += 480) {
    float peak = 0.0f;
    for (std::size_t i = at; i < at + 480; ++i) peak = std::max(peak, std::fabs(in_all[i]));
    // The burst peaks at 0.8, so 0.5 separates it from silence.
    if (peak < 0.5f) continue;
    std::vector<float> a(in_all.begin() + static_cast<std::ptrdiff_t>(at), in_all.begin() + static_cast<std::ptrdiff_t>(at + 480));
    // The heard recording may be shorter than the played one, so both ends are clamped to its
    // size.
    std::vector<float> b(out_all.begin() + static_cast<std::ptrdiff_t>(std::min(at, out_all.size())),
                         out_all.begin() + static_cast<std::ptrdiff_t>(std::min(at + 24000, out_all.size())));
    // There are 48 frames to a millisecond, so a lag of 960 gives 20 ms. The search ends at 20000
    // frames, about 417 ms, short of the next click 500 ms later.
    out.push_back(static_cast<double>(best_lag(a, b, 20000)) / 48.0);
    // The loop adds the remaining 480, moving on by exactly one click period.
    at += 24000 - 480;
  }
  return out;
}

// Unloads in reverse order, so a remap source goes before the sink whose monitor it reads.
struct ServerRoute {
  std::vector<int> modules;
  ~ServerRoute() {
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) unload(*it);
  }
};

void report_server(benchmark::State& state, const std::shared_ptr<audio::Route>& route, const std::string& sink,
                   const std::string& played, const std::string& heard) {
  std::vector<double> lat;
  // Only this playback is timed by the benchmark. The 30 s observation below comes after the loop.
  for (auto _ : state) lat = click_latencies_ms(sink, played, heard, 10);
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["latency_median_ms"] = lat[lat.size() / 2];
    state.counters["latency_p95_ms"] = lat[std::min(lat.size() - 1, lat.size() * 95 / 100)];
  }
  // 30 s after priming: the buffer's glitches and the process's CPU.
  rusage r0{}, r1{};
  // A route without statistics yields an empty set, and its counters then come out as zero.
  const audio::Stats before = route->audio_stats().value_or(audio::Stats{});
  ::getrusage(RUSAGE_SELF, &r0);
  std::this_thread::sleep_for(30s);
  ::getrusage(RUSAGE_SELF, &r1);
  const audio::Stats after = route->audio_stats().value_or(audio::Stats{});
  for (const char* key : {"underruns", "overflows", "dropped_ms"}) {
    // The difference leaves out whatever the route counted while starting and during the clicks.
    state.counters[key] = audio::find_stat(after, key).value_or(0.0) - audio::find_stat(before, key).value_or(0.0);
  }
  // User plus system time of the whole process, all threads included, in seconds.
  auto cpu = [](const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  // For example, 1.5 s of CPU over the 30 s gives 50 ms per second of audio.
  state.counters["cpu_ms_per_audio_s"] = (cpu(r1) - cpu(r0)) * 1000.0 / 30.0;
  state.counters["restarts"] = route->restarts();
  route->stop();
}

// Polls for up to 100 × 50 ms, or 5 s, and returns the route whether or not it went live.
std::shared_ptr<audio::Route> live(std::shared_ptr<audio::Route> route) {
  route->start();
  for (int i = 0; i < 100 && route->status() != "live"; ++i) std::this_thread::sleep_for(50ms);
  return route;
}

void BM_ServerRoomCableClick(benchmark::State& state) {
  if (!server_answers()) {
    state.SkipWithError("no audio server");
    return;
  }
  // Declared before the route, so the modules are unloaded only after the route is gone.
  ServerRoute s;
  s.modules.push_back(load(sink_args("bench_room", "CABLE-R Input (VB-Audio Cable R)")));
  s.modules.push_back(load(source_args("bench_room", "bench_room_out", "CABLE-R Output (VB-Audio Cable R)")));
  s.modules.push_back(load(sink_args("bench_phones", "Bench Headphones")));
  // The route records the remap source fed by bench_room, so clicks played into that sink should
  // come out at the headphones sink.
  auto route = live(std::make_shared<audio::RoomRouter>("CABLE-R Output", "Bench Headphones", 1.0));
  report_server(state, route, "bench_room", "CABLE-R Input (VB-Audio Cable R)", "Bench Headphones");
}
BENCHMARK(BM_ServerRoomCableClick)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ServerMicRouteClick(benchmark::State& state) {
  if (!server_answers()) {
    state.SkipWithError("no audio server");
    return;
  }
  ServerRoute s;
  s.modules.push_back(load(sink_args("bench_mic", "Bench Mic Feed")));
  s.modules.push_back(load(source_args("bench_mic", "bench_mic_out", "Bench Mic")));
  s.modules.push_back(load(sink_args("bench_game", "CABLE-G Input (VB-Audio Cable G)")));
  // The feed sink stands in for a person speaking: its monitor becomes "Bench Mic", which the
  // route carries to the game cable.
  auto route = live(std::make_shared<audio::MicRouter>("Bench Mic", "CABLE-G Input", 1.0));
  report_server(state, route, "bench_mic", "Bench Mic Feed", "CABLE-G Input (VB-Audio Cable G)");
}
BENCHMARK(BM_ServerMicRouteClick)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ServerBridgeClick(benchmark::State& state) {
  if (!server_answers()) {
    state.SkipWithError("no audio server");
    return;
  }
  ServerRoute s;
  s.modules.push_back(load(sink_args("bench_hdmi", "Bench HDMI 2")));
  s.modules.push_back(load(sink_args("bench_phones2", "Bench Phones")));
  // No remap source is loaded here. "Bench HDMI 2" is a playback sink, so the route has to capture
  // it through its loopback.
  auto route = live(std::make_shared<audio::RoomRouter>("Bench HDMI 2", "Bench Phones", 1.0));
  report_server(state, route, "bench_hdmi", "Bench HDMI 2", "Bench Phones");
}
BENCHMARK(BM_ServerBridgeClick)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
