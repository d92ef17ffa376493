// Carrying a context branch of 1,000 small files between two stores that share its history and
// have each committed since: the sender changed 100 files, the receiver 100 others. The store
// bundles what the receiver lacks, imports it and merges file by file into a merge commit;
// the reference is bare git doing the same (bundle of the same commits, fetch, git merge).
// Both run alternately in one benchmark on the same commits; each run's merge is checked, and
// wall time is reported with its spread and slowest run. Everything lives in one temporary
// folder, removed at the end.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qel/store/contextstore.hpp"
#include "qel/store/gitrun.hpp"
#include "qel/store/syncmerge.hpp"

namespace {

using qel::store::ContextStore;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;
constexpr int kPeerEdits = 100;  // files 0..99, changed by the sender
constexpr int kOwnFirst = 500;   // files 500..599, changed by the receiver
constexpr int kOwnEdits = 100;
const std::string kBranch = "p-bench";
const std::vector<std::string> kCommitter = {"-c", "user.name=bench", "-c",
                                             "user.email=bench@example.invalid"};

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

void git(std::vector<std::string> args, const std::optional<fs::path>& cwd = {}) {
  args.insert(args.begin(), kCommitter.begin(), kCommitter.end());
  auto out = qel::store::run_git_checked(args, cwd);
  if (!out) fail(out.error().message);
}

fs::path file_path(const fs::path& worktree, int i) {
  return worktree / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".md");
}

// A file's text: the sender's edits move its vector ahead, the receiver's add its own entry,
// so the sender's edits are taken and the receiver's kept, with no conflict.
std::string text(int i, const std::string& vector, const std::string& line) {
  return "<!-- qel:source=llm qel:routed_at_ms=1 qel:vector=" + vector + " -->\n" + line + " " +
         std::to_string(i) + "\n";
}
std::string base_text(int i) {
  return text(i, "t:1", "line");
}
std::string peer_text(int i) {
  return text(i, "t:2", "peer edit");
}
std::string own_text(int i) {
  return text(i, "t:1,u:1", "own edit");
}

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_own_edits(const fs::path& worktree) {
  for (int i = kOwnFirst; i < kOwnFirst + kOwnEdits; ++i)
    write(file_path(worktree, i), own_text(i));
}

// Both sides' edits are in the merged worktree, and every other file is the shared one.
bool merged_correctly(const fs::path& worktree) {
  for (int i = 0; i < kFiles; ++i) {
    const std::string want = i < kPeerEdits                                  ? peer_text(i)
                             : (i >= kOwnFirst && i < kOwnFirst + kOwnEdits) ? own_text(i)
                                                                             : base_text(i);
    if (read(file_path(worktree, i)) != want) return false;
  }
  return true;
}

struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "qel-sync-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("mkdtemp");
    path = pattern;
  }
  ~Scratch() { fs::remove_all(path); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  fs::path path;
};

// The sender: the shared commit, then its own edits on top. `base.bundle` carries the shared
// commit, which every receiver starts from.
struct Sender {
  ContextStore store;
  std::string base, tip;
  fs::path base_bundle;

  explicit Sender(const fs::path& dir) : store(ContextStore::open(dir / "sender").value()) {
    const fs::path wt = qel::store::context_branch_worktree(store.root(), kBranch).value();
    if (!store.branches().ensure_worktree(kBranch, wt)) fail("sender worktree");
    for (int i = 0; i < kFiles; ++i) write(file_path(wt, i), base_text(i));
    base = store.branches().commit_worktree(wt, {}, "shared files").value().value();
    base_bundle = dir / "base.bundle";
    git({"-C", store.branches().repo().string(), "bundle", "create", base_bundle.string(),
         kBranch});
    for (int i = 0; i < kPeerEdits; ++i) write(file_path(wt, i), peer_text(i));
    tip = store.branches().commit_worktree(wt, {}, "sender edits").value().value();
  }
};

// One run through the stores; the seconds of the timed part.
double through_stores(const Sender& sender, const fs::path& dest) {
  auto to = ContextStore::open(dest).value();
  // The shared history, then the receiver's own commit.
  auto base_tips = to.branches().import_bundle(sender.base_bundle).value();
  if (!qel::store::sync_merge(to, kBranch, base_tips.at(kBranch))) fail("shared checkout");
  const fs::path wt = qel::store::context_branch_worktree(to.root(), kBranch).value();
  write_own_edits(wt);
  if (!to.branches().commit_worktree(wt, {}, "own edits").value()) fail("own commit");

  const fs::path bundle = dest.string() + ".bundle";
  const auto t0 = Clock::now();
  // The sender bundles what the receiver lacks: it told the sender the shared tip.
  (void)sender.store.branches().create_bundle(bundle, {{kBranch, sender.base}}).value();
  auto tips = to.branches().import_bundle(bundle).value();
  auto outcome = qel::store::sync_merge(to, kBranch, tips.at(kBranch));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!outcome || outcome->taken.size() != kPeerEdits || outcome->kept.size() != kOwnEdits ||
      !outcome->conflicts.empty() || !outcome->merge_commit || !merged_correctly(wt))
    fail("the store's merge is wrong");
  return seconds;
}

// The same with bare git; the seconds of the timed part.
double with_bare_git(const Sender& sender, const fs::path& dest) {
  const std::string repo = (dest / ".seed.git").string();
  const fs::path wt = dest / "projects" / "bench";
  fs::create_directories(repo);
  git({"init", "-q", "--bare", repo});
  git({"-C", repo, "fetch", "-q", sender.base_bundle.string(),
       "refs/heads/" + kBranch + ":refs/heads/" + kBranch});
  git({"-C", repo, "worktree", "add", "-q", wt.string(), kBranch});
  write_own_edits(wt);
  git({"-C", wt.string(), "commit", "-q", "-a", "-m", "own edits"});

  const std::string src = sender.store.branches().repo().string();
  const std::string bundle = dest.string() + ".bundle";
  const auto t0 = Clock::now();
  git({"-C", src, "bundle", "create", "-q", bundle, kBranch, "^" + sender.base});
  git({"-C", repo, "fetch", "-q", bundle, "refs/heads/" + kBranch + ":refs/qel-sync/" + kBranch});
  git({"-C", wt.string(), "merge", "-q", "--no-edit", "refs/qel-sync/" + kBranch});
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!merged_correctly(wt)) fail("git's merge is wrong");
  return seconds;
}

struct Spread {
  std::vector<double> ms;
  double median() const {
    auto v = ms;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
  }
  double fastest() const { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
  double slowest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

void report(benchmark::State& state, const std::string& name, const Spread& s) {
  state.counters[name + "_ms_median"] = s.median();
  state.counters[name + "_ms_fastest"] = s.fastest();
  state.counters[name + "_ms_slowest"] = s.slowest();
}

// Store and bare git alternate, each going first every other round, so both see the same load.
void BM_MergeBranchWithHistoryOnBothSides(benchmark::State& state) {
  Scratch scratch;
  try {
    const Sender sender(scratch.path);
    Spread store, bare, ratio;
    int round = 0;
    for (auto _ : state) {
      const fs::path ours = scratch.path / ("store-" + std::to_string(round));
      const fs::path theirs = scratch.path / ("git-" + std::to_string(round));
      double s = 0, g = 0;
      if (round % 2 == 0) {
        s = through_stores(sender, ours);
        g = with_bare_git(sender, theirs);
      } else {
        g = with_bare_git(sender, theirs);
        s = through_stores(sender, ours);
      }
      store.ms.push_back(s * 1e3);
      bare.ms.push_back(g * 1e3);
      ratio.ms.push_back(s / g);
      fs::remove_all(ours);
      fs::remove_all(theirs);
      fs::remove(ours.string() + ".bundle");
      fs::remove(theirs.string() + ".bundle");
      ++round;
    }
    report(state, "store", store);
    report(state, "bare_git", bare);
    state.counters["store_over_git_median"] = ratio.median();
    state.counters["store_over_git_worst"] = ratio.slowest();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_MergeBranchWithHistoryOnBothSides)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

}  // namespace
