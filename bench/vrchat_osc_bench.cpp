// Cost of handing a chatbox text to the sender thread (what the event loop
// pays per translated fragment).
#include <string>

#include <benchmark/benchmark.h>

#include "zorvik/vrchat/osc.h"

namespace {

void BM_SetChatbox(benchmark::State& state) {
  zorvik::vrchat::VrchatOsc osc("127.0.0.1", 9, {.min_interval = 1.3, .clock = nullptr});
  osc.enter();
  const std::string text(200, 'a');
  for (auto _ : state) osc.set_chatbox(text);
  osc.exit();
}
BENCHMARK(BM_SetChatbox)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
