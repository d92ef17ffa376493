// The notification feed intake between two daemons on loopback QUIC: a feed of 10,000 rows sent
// by one daemon, taken in by the other's feed host (membership checks, one merge transaction
// per batch of rows) and surfaced to a local session (delivery into its spool, seen and
// surfaced marks), against the same feed with no session to surface to and against merging the
// same rows straight into a store, in one transaction and in one transaction per row (as the
// feed did before), interleaved in one run. Reports wall time with its spread and slowest run,
// and rows per second.
#include <benchmark/benchmark.h>

#include <future>

#include "bench/two_daemons.hpp"
#include "qel/base/clock.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/notif/feed_intake.hpp"
#include "qel/net/records/notif.hpp"
#include "qel/store/info.hpp"
#include "qel/store/spool.hpp"

namespace {

using namespace qel;
using namespace qel::bench;
using namespace qel::daemon;

constexpr size_t kRows = 10'000;
constexpr size_t kSendBytes = 64 << 10;

struct FeedPair : TwoDaemons {
  int round = 0;
  SystemClock clock;
  NullLogger log;

  FeedPair() : TwoDaemons("qel-notif-bench") {
    const MembershipFiles m = MembershipFiles::in(dir / "server" / "identity");
    store::SubnetStore subnets;
    (void)subnets.create("home");
    (void)subnets.save(m.subnets);
    store::RosterStore roster;
    roster.put_member("home", client->id(), "client", "m", std::nullopt, "0", 1);
    (void)roster.save(m.roster);
  }

  std::vector<store::NotifRow> rows_of(int r) const {
    std::vector<store::NotifRow> rows(kRows);
    for (size_t i = 0; i < kRows; ++i) {
      rows[i].notif_id = client->id() + ":" + std::to_string(r) + "-" + std::to_string(i);
      rows[i].subnet = "home";
      rows[i].kind = "agent";
      rows[i].from_id = "agent@" + client->id().substr(0, 8);
      rows[i].body = "build " + std::to_string(i) + " finished";
      rows[i].created_ms = 1'700'000'000'000 + i;
    }
    return rows;
  }

  // Fresh files for one round; with a live session to surface to when `session` is set.
  NotifFeedFiles files_for(int r, bool session) {
    const fs::path home = dir / "server";
    NotifFeedFiles files = NotifFeedFiles::under(home);
    files.notifs_db = home / ("notifs-" + std::to_string(r) + ".db");
    files.places.owlery = home / ("owlery-" + std::to_string(r));
    fs::create_directories(files.places.owlery);
    if (session) {
      store::InfoJson info = store::InfoJson::make("alice", "now", 0, "s", "ready_agent");
      info.status = "online";
      info.last_active_ms = 1;
      fs::create_directories(files.places.owlery / "alice");
      if (!store::write_info(files.places.owlery / "alice", info)) die("session");
    }
    return files;
  }

  // The feed sent and served; the seconds it took.
  double feed(bool surface) {
    const int r = round++;
    const std::vector<store::NotifRow> rows = rows_of(r);
    std::string text;
    for (const auto& row : rows)
      text += net::encode_ndjson_line(net::NotifRecord{net::NotifFeedRow{row}});
    const NotifFeedFiles files = files_for(r, surface);
    auto [link, conn] = dial();
    const auto start = Steady::now();
    auto served = on_server([&](BrainConn& server_link, uint64_t id) {
      InboundStream stream = InboundStream::deferred(server_link, id);
      return serve_notif_feed(stream, client->id(), files, clock, log);
    });
    const uint64_t stream = must(link.net_stream_open(conn, next_op++), "open").stream_id;
    for (size_t at = 0; at < text.size(); at += kSendBytes) {
      const bool last = at + kSendBytes >= text.size();
      const auto piece = std::string_view(text).substr(at, kSendBytes);
      must(link.net_stream_send(stream,
                                {reinterpret_cast<const uint8_t*>(piece.data()), piece.size()},
                                std::nullopt, last),
           "send");
    }
    const DispatchOutcome outcome = served.get();
    const double seconds = seconds_since(start);
    if (outcome.debug_form() != "Served(\"notif feed: 10000 record(s)\")")
      die("feed: " + outcome.debug_form());
    auto store = must(store::NotifStore::open(files.notifs_db), "store");
    const auto undismissed = must(store.list_all("home"), "list");
    if (undismissed.size() != kRows) die("rows missing");
    if (surface) {
      const auto spooled = must(store::spool_pending(files.places.owlery / "alice"), "spool");
      if (spooled.size() != kRows || undismissed.back().seen.count("alice") == 0)
        die("rows not surfaced");
    }
    return seconds;
  }

  // The same rows merged straight into a fresh store, all at once or one transaction each.
  double bare_merge(bool per_row) {
    const int r = round++;
    const std::vector<store::NotifRow> rows = rows_of(r);
    const fs::path db = dir / "server" / ("bare-" + std::to_string(r) + ".db");
    const auto start = Steady::now();
    auto store = must(store::NotifStore::open(db), "store");
    if (per_row) {
      for (const auto& row : rows)
        if (!store.merge(row)) die("merge");
    } else {
      const store::NotifBatchMerge merged = store.merge_all(rows);
      if (merged.error || merged.outcomes.size() != kRows) die("merge_all");
    }
    const double seconds = seconds_since(start);
    if (must(store.list_all("home"), "list").size() != kRows) die("rows missing");
    return seconds;
  }
};

void report(benchmark::State& state, const std::string& name, const std::vector<double>& seconds) {
  const Spread s = report_spread_ms(state, name, seconds);
  state.counters[name + "_rows_per_s"] = kRows / s.median;
  state.counters[name + "_rows_per_s_slowest"] = kRows / s.max;
}

void BM_NotifFeed10kRows(benchmark::State& state) {
  FeedPair pair;
  (void)pair.feed(false);  // warm: the connection and both links exist
  std::vector<double> surfaced, merged_only, bare, bare_per_row;
  for (auto _ : state) {
    surfaced.push_back(pair.feed(true));
    merged_only.push_back(pair.feed(false));
    bare.push_back(pair.bare_merge(false));
    bare_per_row.push_back(pair.bare_merge(true));
  }
  report(state, "feed_surfaced", surfaced);
  report(state, "feed_no_target", merged_only);
  report(state, "bare_merge_all", bare);
  report(state, "bare_merge_per_row", bare_per_row);
}
BENCHMARK(BM_NotifFeed10kRows)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
