// Base64 sits on the path of every terminal output chunk (8 KiB reads, sent as data_b64), so
// both directions must stay far above the rate a terminal can produce.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "qel/base/base64.hpp"

namespace {

constexpr size_t kChunk = 8192;

std::vector<uint8_t> sample_chunk() {
  std::vector<uint8_t> chunk(kChunk);
  uint32_t state = 0x9e3779b9;
  for (auto& byte : chunk) {
    state = state * 1664525 + 1013904223;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return chunk;
}

void BM_Encode8KiB(benchmark::State& state) {
  const auto chunk = sample_chunk();
  for (auto _ : state) benchmark::DoNotOptimize(qel::b64_encode(chunk));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Encode8KiB);

void BM_Decode8KiB(benchmark::State& state) {
  const auto text = qel::b64_encode(sample_chunk());
  for (auto _ : state) {
    auto bytes = qel::b64_decode(text);
    if (!bytes.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Decode8KiB);

}  // namespace
