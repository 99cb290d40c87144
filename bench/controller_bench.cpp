// The controller's event fold runs for every event of both slots, including
// the frequent "level" and "partial" events: those must cost only the type
// comparisons. Repeated identical reports must push nothing.
//
// The settings setters run on the loop thread: a saved key rewrites the
// whole override file there, and an unchanged device still looks the
// endpoint up, so both are measured per call (median and 99th percentile).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "zorvik/config/config.h"
#include "zorvik/control/controller.h"
#include "zorvik/platform/fake_audio_host.h"

// The controller's inner operations, reached as the tests reach them.
#include "../tests/support/controller_peer.h"

namespace {

using zorvik::control::Controller;
using zorvik::testing::peer;
using zorvik::control::ControllerParts;
using zorvik::state::Event;

struct Fixture {
  zorvik::config::Config cfg;
  std::unique_ptr<Controller> ctl;
  int pushes = 0;
  Fixture() {
    cfg.product.profile = "developer";
    cfg.relay.enabled = false;
    cfg.translator.source_language = std::nullopt;
    ControllerParts parts;
    parts.print = [](std::string_view) {};
    ctl = std::make_unique<Controller>(cfg, std::move(parts));
    ctl->on_state([this](const zorvik::state::State&) { ++pushes; });
  }
};

void BM_fold_level(benchmark::State& st) {
  Fixture f;
  Event event = {{"type", "level"}, {"slot", "speak"}, {"ts", 1.0}, {"rms", 0.25}};
  for (auto _ : st) peer(*f.ctl)._on_mode_event(event);
  if (f.pushes) st.SkipWithError("a level event pushed the state");
}
BENCHMARK(BM_fold_level);

void BM_fold_partial(benchmark::State& st) {
  Fixture f;
  Event event = {{"type", "partial"}, {"slot", "speak"}, {"ts", 1.0}, {"text", "merhaba nasilsin"}};
  for (auto _ : st) peer(*f.ctl)._on_mode_event(event);
  if (f.pushes) st.SkipWithError("a partial event pushed the state");
}
BENCHMARK(BM_fold_partial);

// 100 identical usage and quota reports: zero state pushes after the first.
void BM_fold_identical_reports(benchmark::State& st) {
  Fixture f;
  peer(*f.ctl).state.speak.mode = "translate";
  Event usage = {{"type", "usage"}, {"slot", "speak"}, {"ts", 1.0}, {"spoken_s", 3.0}, {"streamed_s", 4.0},
                 {"sent_s", 4.0}, {"billed_s", 3.0}};
  Event quota = {{"type", "quota"}, {"slot", "speak"}, {"ts", 1.0}, {"used", 100}, {"budget", 1000}};
  peer(*f.ctl)._on_mode_event(usage);
  peer(*f.ctl)._on_mode_event(quota);
  int first = f.pushes;
  for (auto _ : st) {
    for (int i = 0; i < 100; ++i) {
      peer(*f.ctl)._on_mode_event(usage);
      peer(*f.ctl)._on_mode_event(quota);
    }
  }
  st.counters["pushes_after_first"] = f.pushes - first;
  if (f.pushes != first) st.SkipWithError("identical reports pushed the state");
}
BENCHMARK(BM_fold_identical_reports);

// Per-call times in microseconds, reported as counters.
struct CallTimes {
  std::vector<double> us;
  template <class F>
  void time(F&& call) {
    auto start = std::chrono::steady_clock::now();
    call();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  void report(benchmark::State& st) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    st.counters["median_us"] = us[us.size() / 2];
    st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
};

// An override file of 100 settings (real keys of the settings model).
std::filesystem::path hundred_key_file() {
  std::string templ = (std::filesystem::temp_directory_path() / "zorvik-bench-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(templ.data());
  zorvik::config::Config defaults;
  nlohmann::json updates = nlohmann::json::object();
  int count = 0;
  for (const auto& section : zorvik::config::sections()) {
    for (const auto& field : section.fields) {
      if (count == 100) break;
      nlohmann::json value = zorvik::config::get_value(defaults, section.name, field.name);
      if (value.is_null()) continue;
      updates[std::string(section.name)][std::string(field.name)] = value;
      ++count;
    }
  }
  std::filesystem::path file = dir / "config.local.yaml";
  zorvik::config::save_local(updates, file);
  return file;
}

// One saved setting through the real store: read, merge, rewrite the file.
void BM_save_one_key_100_key_file(benchmark::State& st) {
  Fixture f;
  std::filesystem::path file = hundred_key_file();
  peer(*f.ctl).persist = [file](const nlohmann::json& updates) { zorvik::config::save_local(updates, file); };
  CallTimes times;
  bool light = true;
  for (auto _ : st) {
    times.time([&] { peer(*f.ctl).set_ui_theme(light ? "light" : "dark"); });
    light = !light;
  }
  times.report(st);
  std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(BM_save_one_key_100_key_file);

// An unchanged headphones choice on a host of 64 endpoints: cleaned, looked
// up and compared, nothing else.
void BM_set_headphones_unchanged_64_endpoints(benchmark::State& st) {
  auto host = std::make_shared<zorvik::platform::FakeAudioHost>();
  zorvik::platform::ScopedAudioHost scope(host);
  int api = host->add_host_api("PulseAudio");
  for (int i = 0; i < 63; ++i) host->add_device("Endpoint " + std::to_string(i), api, i % 2, 2 - i % 2);
  host->add_device("Headset USB", api, 0, 2);
  Fixture f;
  f.cfg.audio.headphones = "Headset USB";
  zorvik::loop::Loop loop{zorvik::loop::Loop::Options{.virtual_time = true}};
  CallTimes times;
  for (auto _ : st) {
    times.time([&] { loop.run(peer(*f.ctl).set_headphones(nlohmann::json(" Headset USB "))); });
  }
  times.report(st);
  if (f.pushes) st.SkipWithError("an unchanged device pushed the state");
  loop.close();
}
BENCHMARK(BM_set_headphones_unchanged_64_endpoints);

}  // namespace
