// The local stores under load: a notification feed of 10,000 rows merged into the store, and
// the crash-safe replacement of a 4 KiB file.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "qel/store/atomic_write.hpp"
#include "qel/store/notif.hpp"

namespace {

namespace fs = std::filesystem;

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "qel-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

qel::store::NotifRow feed_row(int i) {
  qel::store::NotifRow row;
  row.notif_id = "node:" + std::to_string(i);
  row.subnet = "home";
  row.kind = "consent";
  row.from_id = "node";
  row.body = "notification body number " + std::to_string(i);
  row.created_ms = 1700000000000ull + static_cast<uint64_t>(i);
  row.seen = {"agent-a"};
  return row;
}

// A peer feed of 10,000 new rows, each merged in its own transaction as the intake does.
void BM_NotifMerge10k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = make_temp_dir();
    auto store = qel::store::NotifStore::open(dir / "notifs.db");
    state.ResumeTiming();
    for (int i = 0; i < 10000; ++i) {
      if (!store->merge(feed_row(i)).ok()) state.SkipWithError("merge failed");
    }
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_NotifMerge10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same feed arriving again: every row is already there and nothing is written.
void BM_NotifMerge10kUnchanged(benchmark::State& state) {
  const fs::path dir = make_temp_dir();
  auto store = qel::store::NotifStore::open(dir / "notifs.db");
  for (int i = 0; i < 10000; ++i) (void)store->merge(feed_row(i));
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      if (!store->merge(feed_row(i)).ok()) state.SkipWithError("merge failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  fs::remove_all(dir);
}
BENCHMARK(BM_NotifMerge10kUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WriteAtomic4KiB(benchmark::State& state) {
  const fs::path dir = make_temp_dir();
  const std::string bytes(4096, 'q');
  for (auto _ : state) {
    if (!qel::store::write_atomic(dir / "state.json", bytes).ok()) {
      state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * 4096);
  fs::remove_all(dir);
}
BENCHMARK(BM_WriteAtomic4KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
