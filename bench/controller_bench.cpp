// The controller's event fold runs for every event of both slots, including
// the frequent "level" and "partial" events: those must cost only the type
// comparisons. Repeated identical reports must push nothing.
#include <benchmark/benchmark.h>

#include "zorvik/control/controller.h"

// The controller's inner operations, reached as the tests reach them.
#include "../tests/support/controller_peer.h"

namespace {

using zorvik::control::Controller;
using zorvik::testing::peer;
using zorvik::control::ControllerParts;
using zorvik::control::Event;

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
    ctl->on_state([this](const zorvik::control::State&) { ++pushes; });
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

}  // namespace
