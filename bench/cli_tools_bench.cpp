// The live self-test's capture-thread work per block: 1,600 float samples
// (100 ms at 16 kHz) turned into clamped little-endian 16-bit PCM, as the
// thread does before it hands the block to the event loop.
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "zorvik/cli/tools.h"

namespace {

void BM_SelftestBlockToPcm16(benchmark::State& state) {
  std::vector<float> block(1600);
  for (std::size_t i = 0; i < block.size(); ++i) {
    // Speech-like level with some samples past full scale, so the clamp runs.
    block[i] = 1.2f * std::sin(static_cast<float>(i) * 0.05f);
  }
  std::string pcm;
  for (auto _ : state) {
    zorvik::cli::to_pcm16le(block, pcm);
    benchmark::DoNotOptimize(pcm.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(block.size()));
}
BENCHMARK(BM_SelftestBlockToPcm16)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
