// The registry host under load, each against a reference doing the same work by hand,
// interleaved in one run:
// - a registry round over 100 sessions in 3 subnets (300 rows and 3 labels, every epoch written
//   to disk first) against the bare epoch writes the round cannot do without;
// - a feed of 10,000 rows from 100 nodes, applied batch by batch through the host (membership
//   checks, heard times, every registry persisted after each batch) against the same rows
//   merged straight into registries and written once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <vector>

#include "bench/spread.hpp"
#include "qel/base/json.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/info.hpp"
#include "qel/store/subnet.hpp"
#include "testing/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qel;
using namespace qel::bench;
using namespace qel::daemon;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 100;
constexpr int kNodes = 100;
constexpr int kRowsPerNode = 100;
// Rows are dealt out by index into this list and the expected counts use its size, so a name added
// here changes the work of both benchmarks.
const std::vector<std::string> kSubnets = {"home", "lab", "work"};

// Ends through abort, which runs no destructors, so the temporary directories of a failed run stay
// on disk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "registry_bench: %s\n", what.c_str());
  std::abort();
}

// mkdtemp overwrites the X's in place, hence the writable string, and creates the directory;
// removing it is left to the caller.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "qel-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) die("mkdtemp");
  return pattern;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sixty-four hex digits, padded with zeros, and a terminator fill the 65 bytes. The added 1 keeps
// node 0 from getting an all-zero id: 0 ends in 01, 99 in 64.
std::string node_id(int n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n + 1);
  return buf;
}

// ---- the registry round ----------------------------------------------------------------------

struct RoundHome {
  // Must stay the first member: home_env reads it, and members are initialised in the order they
  // are declared.
  fs::path home = make_temp_dir();
  // In force before the constructor's body runs, because the body asks for DataHome::of_process()
  // both to save the subnets and to build the host.
  test_support::ScopedEnv home_env{"QEL_HOME", home.string()};
  std::unique_ptr<RegistryHost> host;

  RoundHome() {
    store::SubnetStore subnets;
    for (const auto& name : kSubnets)
      if (!subnets.create(name)) die("subnet");
    // The subnets and the sessions' info files are on disk before the host is built and the first
    // round runs.
    if (!subnets.save(store::DataHome::of_process().subnet_path())) die("save subnets");
    for (int i = 0; i < kSessions; ++i) {
      const std::string name = "agent-" + std::to_string(i);
      auto info = store::InfoJson::make(name, "0", 0, "sid", "ready_agent");
      info.status = "online";
      info.home_subnet = "home";
      fs::create_directories(home / "owlery" / name);
      if (!store::write_info(home / "owlery" / name, info)) die("write info");
    }
    RegistryHostOptions o;
    o.node_label = "desk";
    o.machine_id = "machine";
    o.logger = std::make_shared<NullLogger>();
    // Number 9999 lies outside the 0 to 99 used for the feed's nodes.
    host = std::make_unique<RegistryHost>(
        node_id(9999), store::EpochCounter::open(home / "identity" / "epoch"),
        home / "identity" / "registry", store::DataHome::of_process(), std::move(o));
  }
  ~RoundHome() { fs::remove_all(home); }

  // One round; checks it advertised every session in every subnet and the label.
  double round(uint64_t& epochs) {
    // The counter is read here and again after the clock stops; the difference is the number of
    // epochs this round used, and neither reading is timed.
    const uint64_t before = host->with_epoch_store([](auto& e) { return e.current(); });
    const auto start = Clock::now();
    auto records = host->refresh_local_rows(home / "owlery");
    const double seconds = seconds_since(start);
    // One row per session and subnet plus one label per subnet: 100 * 3 + 3 = 303.
    if (records.size() != kSessions * kSubnets.size() + kSubnets.size()) die("round size");
    epochs = host->with_epoch_store([](auto& e) { return e.current(); }) - before;
    return seconds;
  }

  // The reference: the same number of epochs, each written to disk, and nothing else.
  double bare_epochs(uint64_t count) {
    // A counter file of its own, so these epochs don't advance the host's; it is opened before the
    // clock starts.
    auto counter = store::EpochCounter::open(home / "bare-epoch");
    const auto start = Clock::now();
    for (uint64_t i = 0; i < count; ++i)
      if (!counter.next()) die("epoch");
    return seconds_since(start);
  }
};

void BM_RegistryRound100Sessions3Subnets(benchmark::State& state) {
  RoundHome home;
  uint64_t epochs = 0;
  (void)home.round(epochs);  // warm: registries exist, files written once
  std::vector<double> rounds, bare;
  for (auto _ : state) {
    // The round sets `epochs`, which the next line hands to the reference, so this order makes
    // both sides of a pass write the same number.
    rounds.push_back(home.round(epochs));
    bare.push_back(home.bare_epochs(epochs));
  }
  report_spread_ms(state, "round", rounds);
  report_spread_ms(state, "epoch_writes_only", bare);
  // The count from the last round, not an average.
  state.counters["epoch_writes_per_round"] = static_cast<double>(epochs);
}
// Each pass adds one sample to each side, so the spreads come from seven values and the median is
// the fourth. The time the library itself prints covers a round and its reference together; the
// counters tell them apart.
BENCHMARK(BM_RegistryRound100Sessions3Subnets)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- a feed of 10,000 rows -------------------------------------------------------------------

struct Feed {
  RegistryMembership membership;
  std::vector<std::vector<net::RegistryUpdate>> batches;  // one per node

  Feed() {
    membership.subnets = kSubnets;
    // Every node joins every subnet, 300 memberships in all, since each node's batch has rows for
    // all three.
    for (int n = 0; n < kNodes; ++n)
      for (const auto& s : kSubnets)
        membership.roster.put_member(s, node_id(n), "node", "m", std::nullopt, "0", 1);
    for (int n = 0; n < kNodes; ++n) {
      std::vector<net::RegistryUpdate> batch;
      for (int r = 0; r < kRowsPerNode; ++r) {
        net::Instance row;
        row.node = node_id(n);
        row.status = net::Status::Active;
        // Epochs run from 1000 to 1099 within a batch, but each row has its own endpoint id, so no
        // row competes with another on epoch.
        row.epoch = 1000 + static_cast<uint64_t>(r);
        row.resources = "4 cores";
        row.last_active_ms = 1'700'000'000'000;
        row.node_label = "node-" + std::to_string(n);
        row.endpoint_type = "ready_agent";
        // Rows go round the subnets in turn: r = 0, 1, 2 give home, lab, work and r = 3 home
        // again. A node's 100 rows thus split 34, 33 and 33, and the whole feed 3,400, 3,300 and
        // 3,300.
        batch.push_back({kSubnets[static_cast<size_t>(r) % kSubnets.size()],
                         "n" + std::to_string(n) + "-agent-" + std::to_string(r), std::move(row)});
      }
      batches.push_back(std::move(batch));
    }
  }

  double through_host(const fs::path& dir) {
    RegistryHostOptions o;
    o.logger = std::make_shared<NullLogger>();
    // Built before the clock starts, so opening the host isn't part of the measured time.
    RegistryHost host(node_id(9999), store::EpochCounter::open(dir / "epoch"), dir / "registry",
                      store::DataHome::of_process(), o);
    const auto start = Clock::now();
    size_t inserted = 0;
    // Each batch is applied under the id of the node that its rows name. Every outcome equal to
    // Inserted adds one, so a row with any other outcome leaves the total short and ends the run
    // below.
    for (int n = 0; n < kNodes; ++n)
      for (FeedApplyOutcome o : host.apply_updates(node_id(n), batches[n], membership))
        inserted += o == FeedApplyOutcome::Inserted;
    const double seconds = seconds_since(start);
    if (inserted != kNodes * kRowsPerNode) die("feed: not every row inserted");
    // A second check, from the host's own registries and after the clock has stopped. An id maps
    // to a list of rows, so the list sizes are summed rather than the ids counted.
    size_t rows = 0;
    for (const auto& s : kSubnets) {
      const auto registry = host.snapshot(s);
      if (!registry) die("feed: subnet missing");
      for (const auto& [id, list] : registry->by_id) rows += list.size();
    }
    if (rows != kNodes * kRowsPerNode) die("feed: rows missing");
    return seconds;
  }

  // The reference: the same rows merged straight into registries, written once at the end.
  double by_hand(const fs::path& dir) {
    // Made before the clock starts; the writes at the end need the folder.
    fs::create_directories(dir / "registry");
    const auto start = Clock::now();
    // A subnet's registry comes into being when its first row is merged.
    std::map<std::string, net::SubnetRegistry> registries;
    size_t inserted = 0;
    for (const auto& batch : batches)
      for (const auto& u : batch)
        inserted += registries[u.subnet].upsert_if_newer(u.endpoint_id, u.instance) ==
                    net::UpsertOutcome::Inserted;
    // Three files in total, one per subnet, written inside the timed part because the host's time
    // includes its persisting too.
    for (const auto& [name, registry] : registries)
      if (!write_json_atomic(dir / "registry" / (name + ".json"),
                             json::to_text(registry, json::Style::Pretty)))
        die("write");
    const double seconds = seconds_since(start);
    if (inserted != kNodes * kRowsPerNode) die("by hand: not every row inserted");
    return seconds;
  }
};

void BM_RegistryFeed10kRowsFrom100Nodes(benchmark::State& state) {
  Feed feed;
  std::vector<double> host, hand;
  for (auto _ : state) {
    // New directories for every pass: through_host demands 10,000 inserts, so it can't start from
    // the registries an earlier pass left. Making and removing them falls outside both measured
    // times.
    const fs::path a = make_temp_dir();
    const fs::path b = make_temp_dir();
    host.push_back(feed.through_host(a));
    hand.push_back(feed.by_hand(b));
    fs::remove_all(a);
    fs::remove_all(b);
  }
  report_spread_ms(state, "host", host);
  report_spread_ms(state, "merge_once", hand);
  // Both counters are set from the constant, not measured: one batch per node, and one persist per
  // batch.
  state.counters["batches"] = kNodes;
  state.counters["persists_per_feed"] = kNodes;
}
BENCHMARK(BM_RegistryFeed10kRowsFrom100Nodes)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
