// Branch sync between two daemons on loopback QUIC: pulling a branch of 100, 1,000 or 10,000
// small files through the sync host and the puller (request, bundle made by the server, chunks
// over the stream, import, merge into a new worktree), against bare git doing the same work
// (bundle create, fetch, merge into an empty worktree), interleaved in one run. Both results are
// read back after the clock stops: every file there with its bytes, and nothing else.
#include <benchmark/benchmark.h>

#include <fstream>
#include <future>
#include <sstream>

#include "bench/interleave.hpp"
#include "bench/two_daemons.hpp"
#include "qel/daemon/sync/sync_pull.hpp"
#include "qel/daemon/sync/sync_serve.hpp"
#include "qel/store/gitrun.hpp"
#include "qel/store/syncmerge.hpp"

namespace {

using namespace qel;
using namespace qel::bench;
using namespace qel::daemon;

const std::string kBranch = "p-bench";

fs::path file_path(int i) {
  return fs::path("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".md");
}
std::string file_content(int i) {
  return "line " + std::to_string(i) + "\n";
}

// Whether `tree` holds exactly the `files` files the source branch holds (git's own files
// aside), each with its bytes.
bool tree_matches(const fs::path& tree, int files) {
  int seen = 0;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) ++seen;
  }
  if (seen != files) return false;
  for (int i = 0; i < files; ++i) {
    std::ifstream in(tree / file_path(i), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in || bytes.str() != file_content(i)) return false;
  }
  return true;
}

void git(const std::vector<std::string>& args) {
  auto out = store::run_git_checked(args, std::nullopt);
  if (!out) die(out.error().message);
}

store::ContextStore open_store(const fs::path& root) {
  store::ContextStore s = must(store::ContextStore::open(root), "context store");
  // Commits and fetches would otherwise start a maintenance process now and then.
  std::ofstream(root / ".seed.git" / "config", std::ios::app)
      << "[maintenance]\n\tauto = false\n[gc]\n\tauto = 0\n";
  return s;
}

struct SyncPair : TwoDaemons {
  std::optional<store::ContextStore> source;
  MembershipFiles membership = MembershipFiles::in(dir / "server" / "identity");
  const int files;
  int round = 0;

  explicit SyncPair(int count) : TwoDaemons("qel-sync-bench"), files(count) {
    source.emplace(open_store(dir / "server" / "tracked"));
    const fs::path wt = must(store::context_branch_worktree(source->root(), kBranch), "worktree");
    if (auto made = source->branches().ensure_worktree(kBranch, wt); !made)
      die("worktree: " + made.error().message);
    for (int i = 0; i < files; ++i) {
      fs::create_directories((wt / file_path(i)).parent_path());
      std::ofstream(wt / file_path(i)) << file_content(i);
    }
    must(source->branches().commit_worktree(wt, {}, "bench files"), "commit");
    store::SubnetStore subnets;
    (void)subnets.create("home");
    (void)subnets.save(membership.subnets);
    store::RosterStore roster;
    roster.put_member("home", client->id(), "client", "m", std::nullopt, "0", 1);
    (void)roster.save(membership.roster);
  }

  // One pull through the hosts into a fresh store; the seconds it took.
  double pull() {
    const fs::path root = dir / "client" / ("tracked-" + std::to_string(round++));
    store::ContextStore local = open_store(root);
    auto [link, conn] = dial();
    const auto start = Steady::now();
    auto served = on_server([this](BrainConn& server_link, uint64_t stream) {
      // What the dispatcher's route does for every stream.
      store::ContextStore context = must(store::ContextStore::open(source->root()), "open");
      const SyncAccessView view = SyncAccessView::load(membership);
      return serve_sync(server_link, stream, client->id(), 0, context, view,
                        dir / "server" / "scratch");
    });
    auto report = must(
        pull_sync(link, conn, {kBranch}, next_op++, local, dir / "client" / "scratch"), "pull");
    const double seconds = seconds_since(start);
    auto outcome = must(served.get(), "serve");
    if (!outcome.is<SyncServeOutcome::Sent>() || report.merged.size() != 1 ||
        !report.merged[0].created)
      die("pull: " + outcome.debug_form());
    if (!tree_matches(root / "projects" / "bench", files)) die("the pulled tree differs");
    fs::remove_all(root);
    return seconds;
  }

  // The same branch carried by three git commands into an empty worktree.
  double bare() {
    const fs::path dest = dir / "client" / ("bare-" + std::to_string(round++));
    const fs::path bundle = dest.string() + ".bundle";
    git({"init", "--quiet", dest.string()});
    const auto start = Steady::now();
    git({"-C", source->branches().repo().string(), "bundle", "create", "--quiet", bundle.string(),
         kBranch});
    git({"-C", dest.string(), "fetch", "--quiet", bundle.string(),
         "refs/heads/" + kBranch + ":refs/remotes/peer/" + kBranch});
    git({"-C", dest.string(), "merge", "--quiet", "peer/" + kBranch});
    const double seconds = seconds_since(start);
    if (!tree_matches(dest, files)) die("the bare merge's tree differs");
    fs::remove_all(dest);
    fs::remove(bundle);
    return seconds;
  }
};

// The argument is the number of files on the branch.
void BM_PullThousandFilesVsBareGit(benchmark::State& state) {
  SyncPair pair(static_cast<int>(state.range(0)));
  // Warm first: the connection, both brokers' paths and git's caches.
  const Interleaved runs = interleave(
      state, [&] { return pair.pull(); }, [&] { return pair.bare(); });
  report_spread_ms(state, "hosts", runs.first);
  report_spread_ms(state, "bare_git", runs.second);
  const Spread ratio = spread_of(runs.ratio);
  state.counters["hosts_vs_bare_median"] = ratio.median;
  state.counters["hosts_vs_bare_worst"] = ratio.max;
}
BENCHMARK(BM_PullThousandFilesVsBareGit)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Fewer rounds: each takes seconds on both sides.
BENCHMARK(BM_PullThousandFilesVsBareGit)
    ->Arg(10000)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
