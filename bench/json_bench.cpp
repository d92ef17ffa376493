// The JSON parser against nlohmann's on the shapes the daemon moves most: terminal output
// envelopes (one long base64 string) and small peer records.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "qel/base/base64.hpp"
#include "qel/base/json.hpp"

namespace {

std::string output_envelope() {
  std::vector<uint8_t> bytes(8192);
  // Stepping by 131, which is odd, modulo 256 visits every byte value once per 256 bytes (7, 138,
  // 13, ...), so the payload is varied yet identical on every run. Its 8192 bytes become 10924
  // base64 characters.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return R"({"protocol_version":1,"kind":"output","payload":{"session_id":42,"seq":123456,)"
         R"("data_b64":")" +
         qel::b64_encode(bytes) + "\"}}";
}

const std::string kRecord =
    R"({"kind":"registry","subnet":"home","instance":{"node_id":"4f2a9c0e1b7d3a5f4f2a9c0e1b7d3a5f4f2a9c0e1b7d3a5f4f2a9c0e1b7d3a5f",)"
    R"("endpoint":"agent-1","epoch":1766000000000,"status":"online","label":"desk \u00e9",)"
    R"("tags":["a","b","c"],"load":0.25,"hidden":false}})";

void BM_QelParseOutput(benchmark::State& state) {
  std::string text = output_envelope();
  // The parsed value is a temporary, so each iteration times its destruction as well as the parse.
  for (auto _ : state) benchmark::DoNotOptimize(qel::json::parse(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_NlohmannParseOutput(benchmark::State& state) {
  std::string text = output_envelope();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_QelParseRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qel::json::parse(kRecord));
  state.SetBytesProcessed(state.iterations() * kRecord.size());
}

void BM_NlohmannParseRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kRecord));
  state.SetBytesProcessed(state.iterations() * kRecord.size());
}

void BM_QelWriteRecord(benchmark::State& state) {
  // Parsed once ahead of the loop, so only the writing is timed; the dereference relies on kRecord
  // being valid JSON.
  auto v = *qel::json::parse(kRecord);
  for (auto _ : state) benchmark::DoNotOptimize(qel::json::to_text(v));
  state.SetBytesProcessed(state.iterations() * kRecord.size());
}

void BM_NlohmannWriteRecord(benchmark::State& state) {
  auto v = nlohmann::json::parse(kRecord);
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
  // Throughput counts the source text, not what dump() emits (it writes the escaped character as
  // two UTF-8 bytes), so both writers are rated on the same byte count.
  state.SetBytesProcessed(state.iterations() * kRecord.size());
}

BENCHMARK(BM_QelParseOutput);
BENCHMARK(BM_NlohmannParseOutput);
BENCHMARK(BM_QelParseRecord);
BENCHMARK(BM_NlohmannParseRecord);
BENCHMARK(BM_QelWriteRecord);
BENCHMARK(BM_NlohmannWriteRecord);

}  // namespace
