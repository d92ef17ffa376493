// Peer records on the reading path: a 64 MiB stream cut into records, against nlohmann's
// plain parse of the same lines (no typed mapping), and registry merges at subnet scale.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/net/records/attach.hpp"
#include "qel/net/records/ndjson.hpp"
#include "qel/net/records/registry.hpp"
#include "qel/net/records/replicate.hpp"

namespace {

// A lower bound, not an exact size: the generators test it before they append, so a stream ends on
// a whole record, slightly past 67,108,864 bytes.
constexpr size_t kStreamBytes = 64u << 20;
constexpr size_t kReadBytes = 64u << 10;  // what one stream read hands over

// Linear congruential step that relies on unsigned wrap at 2^32. The low eight bits are dropped
// because they repeat soonest, which leaves results from 0 to 16,777,215. A fixed seed gives the
// same sequence on each run.
uint32_t next(uint32_t& state) {
  state = state * 1664525 + 1013904223;
  return state >> 8;
}

// Terminal traffic: output chunks of 16 B to 8 KiB, with input, sizes and an exit mixed in.
std::string attach_stream() {
  using A = qel::net::AttachRecord;
  std::string stream;
  uint32_t state = 7;
  uint64_t seq = 0;
  while (stream.size() < kStreamBytes) {
    // The shares are by record count: 0-5 output, 6-7 input, 8 a size, 9 an exit. By bytes, output
    // dominates.
    uint32_t pick = next(state) % 10;
    if (pick < 6) {
      // The remainder is at most 8176, so lengths run from 16 to 8192. The fill character is a
      // placeholder that the next loop overwrites.
      std::string bytes(16 + next(state) % 8177, 'x');
      for (char& c : bytes) c = static_cast<char>(next(state));
      stream += qel::net::encode_ndjson_line(A{A::Output{seq++, qel::b64_encode(bytes)}});
    } else if (pick < 8) {
      stream += qel::net::encode_ndjson_line(A{A::Input{"bHMgLWxhCg==", next(state)}});
    } else if (pick < 9) {
      stream += qel::net::encode_ndjson_line(A{A::Size{24, 80}});
    } else {
      stream += qel::net::encode_ndjson_line(A{A::Exit{0}});
    }
  }
  return stream;
}

// Registry feed: many small objects, the parser's worst case per byte.
std::string feed_stream() {
  using qel::net::RegistryFeedRecord;
  std::string stream;
  uint32_t state = 11;
  while (stream.size() < kStreamBytes) {
    std::string node = "node-" + std::to_string(next(state) % 100) + std::string(54, 'a');
    if (next(state) % 4 == 0) {
      stream += qel::net::encode_ndjson_line(
          RegistryFeedRecord{qel::net::NodeLabelUpdate{"lab", node, "desk", next(state)}});
      continue;
    }
    qel::net::Instance row;
    row.node = node;
    row.epoch = next(state);
    // The offset is at most 16,777,215 ms, so the times spread over about 4.7 hours.
    row.last_active_ms = 1765000000000 + next(state);
    row.shell_adapters = {"pwsh"};
    row.endpoint_type = "agent";
    stream += qel::net::encode_ndjson_line(RegistryFeedRecord{
        qel::net::RegistryUpdate{"lab", "agent-" + std::to_string(next(state) % 1000), row}});
  }
  return stream;
}

template <class T>
void decode(benchmark::State& state, const std::string& stream) {
  for (auto _ : state) {
    // Made anew for each pass, so nothing left from one pass reaches the next, but shared by all
    // the reads within it.
    qel::net::NdjsonLineBuffer buffer;
    size_t records = 0;
    // Cuts fall at fixed offsets whatever the line ends, so a record can straddle two calls.
    // substr clamps the last one: 67,108,900 bytes make 1024 full reads and one of 36.
    for (size_t at = 0; at < stream.size(); at += kReadBytes)
      records +=
          qel::net::decode_ndjson_lines<T>(buffer, std::string_view(stream).substr(at, kReadBytes))
              .size();
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void nlohmann_parse(benchmark::State& state, const std::string& stream) {
  for (auto _ : state) {
    size_t values = 0;
    std::string_view rest(stream);
    while (!rest.empty()) {
      // Each line, the last included, must end in a newline. Without one, find gives npos, feed +
      // 1 wraps to 0 and the loop never advances.
      size_t feed = rest.find('\n');
      auto value = nlohmann::json::parse(rest.substr(0, feed));
      // Adds up top-level members, not records; the sum only keeps the parse results in use.
      values += value.size();
      rest.remove_prefix(feed + 1);
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_DecodeAttach64MiB(benchmark::State& state) {
  // Built on the first call and kept, since the library may call this function several times while
  // it settles the iteration count; generation stays outside the timed loop.
  static const std::string stream = attach_stream();
  decode<qel::net::AttachRecord>(state, stream);
}
void BM_NlohmannAttach64MiB(benchmark::State& state) {
  // A separate copy, but byte for byte the one the typed decode reads, because the generator's
  // seed is fixed.
  static const std::string stream = attach_stream();
  nlohmann_parse(state, stream);
}
void BM_DecodeFeed64MiB(benchmark::State& state) {
  static const std::string stream = feed_stream();
  decode<qel::net::RegistryFeedRecord>(state, stream);
}
void BM_NlohmannFeed64MiB(benchmark::State& state) {
  static const std::string stream = feed_stream();
  nlohmann_parse(state, stream);
}
BENCHMARK(BM_DecodeAttach64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannAttach64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFeed64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannFeed64MiB)->Unit(benchmark::kMillisecond);

// 100 nodes, 100 instances each. `shared` puts every node's rows under the same 100 endpoint
// ids (lists of 100 rows to search); otherwise each node has ids of its own.
std::vector<qel::net::RegistryUpdate> instances(bool shared) {
  std::vector<qel::net::RegistryUpdate> out;
  for (int n = 0; n < 100; ++n) {
    for (int k = 0; k < 100; ++k) {
      qel::net::Instance row;
      row.node = "node-" + std::to_string(n) + std::string(58, '0');
      row.epoch = 1;
      row.endpoint_type = "agent";
      // For n = 3 and k = 7 this gives "agent-7" when shared, else "agent-3-7": 100 distinct ids
      // against 10,000. Either way no id and node pair occurs twice.
      std::string id = shared ? "agent-" + std::to_string(k)
                              : "agent-" + std::to_string(n) + "-" + std::to_string(k);
      out.push_back({"lab", id, row});
    }
  }
  return out;
}

void merge(benchmark::State& state, bool shared) {
  const auto rows = instances(shared);
  for (auto _ : state) {
    // Each pass merges into an empty registry; its construction and destruction fall inside the
    // timing.
    qel::net::SubnetRegistry reg;
    for (const auto& u : rows) reg.upsert_if_newer(u.endpoint_id, u.instance);
    benchmark::DoNotOptimize(reg.by_id.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}
void BM_Merge10000From100Nodes(benchmark::State& state) {
  merge(state, false);
}
void BM_Merge10000From100NodesSharedIds(benchmark::State& state) {
  merge(state, true);
}
BENCHMARK(BM_Merge10000From100Nodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge10000From100NodesSharedIds)->Unit(benchmark::kMillisecond);

}  // namespace
