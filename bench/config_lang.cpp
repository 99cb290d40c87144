// Language work that runs on the event loop at every transcript update.
#include <benchmark/benchmark.h>

#include <string>

#include "zorvik/llm/lang.h"

namespace {

// About 300 characters of Turkish and English speech, ending in a command.
const std::string TRANSCRIPT =
    "Tamam arkadaşlar, bugün dünyayı gezdik ve çok güzel yerler gördük. Şimdi biraz oturup sohbet "
    "edelim, sonra başka bir dünyaya geçeriz. By the way, the avatars here look amazing and the music "
    "is great. Herkes beni duyabiliyor mu? Peki o zaman devam ediyorum. Ok, now could you switch to Japanese please";

// DoNotOptimize keeps each result alive, so the compiler can't drop the call. The label counts
// bytes, not letters: a Turkish letter such as ş takes two in UTF-8.
void BM_DetectSwitchCommand(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zorvik::llm::detect_switch_command(TRANSCRIPT));
  state.SetLabel(std::to_string(TRANSCRIPT.size()) + " bytes");
}
BENCHMARK(BM_DetectSwitchCommand);

// The last full stop follows "ediyorum", so the cut drops the closing request for Japanese and a
// plain Turkish clause takes its place. The text is built before the loop and stays out of the
// timing.
void BM_DetectSwitchCommandNoCommand(benchmark::State& state) {
  const std::string text = TRANSCRIPT.substr(0, TRANSCRIPT.rfind('.') + 1) + " Ve sonra eve döndük";
  for (auto _ : state) benchmark::DoNotOptimize(zorvik::llm::detect_switch_command(text));
}
BENCHMARK(BM_DetectSwitchCommandNoCommand);

// Eight one-byte letters, the baseline for the Turkish case below.
void BM_NormalizeAscii(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zorvik::llm::normalize("Japanese"));
}
BENCHMARK(BM_NormalizeAscii);

// The dotted capital İ lies outside ASCII, so these ten letters take eleven bytes in UTF-8.
void BM_NormalizeTurkish(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zorvik::llm::normalize("İspanyolca"));
}
BENCHMARK(BM_NormalizeTurkish);

}  // namespace
