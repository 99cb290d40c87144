// Decode and dispatch of a server message with 10 KB of model audio, and
// encode of one 100 ms upload chunk.
#include <benchmark/benchmark.h>

#include <vector>

#include "zorvik/gemini/protocol.h"

namespace {

using namespace zorvik::gemini;

void BM_DecodeServerAudio(benchmark::State& state) {
  std::vector<std::uint8_t> pcm(10 * 1024, 3);
  std::string msg = R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm;rate=24000","data":")" +
                    base64_encode(pcm) + R"("}}]}}})";
  std::size_t bytes = 0;
  for (auto _ : state) {
    ServerMessage m = decode_server_message(msg);
    bytes += m.data.size();
    benchmark::DoNotOptimize(m);
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_DecodeServerAudio);

void BM_EncodeAudioChunk(benchmark::State& state) {
  std::vector<std::uint8_t> pcm(3200, 5);
  for (auto _ : state) {
    std::string out = encode_audio(pcm, "audio/pcm;rate=16000");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeAudioChunk);

}  // namespace
