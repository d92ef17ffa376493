// Carrying a context branch of 1,000 small files from one store to another (bundle, import,
// merge), against the bare git commands doing the same work.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qel/store/contextstore.hpp"
#include "qel/store/gitrun.hpp"
#include "qel/store/syncmerge.hpp"

namespace {

using qel::store::BranchStore;
using qel::store::ContextStore;
namespace fs = std::filesystem;

constexpr int kFiles = 1000;
const std::string kBranch = "p-bench";

struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "qel-sync-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Scratch() { fs::remove_all(path); }
  fs::path path;
};

void git(const std::vector<std::string>& args, const std::optional<fs::path>& cwd = {}) {
  auto out = qel::store::run_git_checked(args, cwd);
  if (!out) throw std::runtime_error(out.error().message);
}

// The source store with one commit holding kFiles files.
const ContextStore& source(const fs::path& root) {
  static std::optional<ContextStore> store;
  if (store) return *store;
  store.emplace(ContextStore::open(root).value());
  const fs::path wt = qel::store::context_branch_worktree(root, kBranch).value();
  (void)store->branches().ensure_worktree(kBranch, wt);
  for (int i = 0; i < kFiles; ++i) {
    fs::create_directories(wt / ("d" + std::to_string(i % 10)));
    std::ofstream(wt / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".md"))
        << "<!-- qel:source=llm qel:routed_at_ms=1 qel:vector=t:1 -->\nline " << i << "\n";
  }
  (void)store->branches().commit_worktree(wt, {}, "bench files");
  return *store;
}

void BM_SyncThroughStores(benchmark::State& state) {
  static Scratch scratch;
  const ContextStore& from = source(scratch.path / "src");
  int n = 0;
  for (auto _ : state) {
    const fs::path dest = scratch.path / ("ours" + std::to_string(n++));
    const fs::path bundle = dest.string() + ".bundle";
    auto to = ContextStore::open(dest).value();
    (void)from.branches().create_bundle(bundle, {{kBranch, std::nullopt}}).value();
    auto tips = to.branches().import_bundle(bundle).value();
    auto outcome = qel::store::sync_merge(to, kBranch, tips.at(kBranch));
    if (!outcome || outcome->taken.size() != kFiles) state.SkipWithError("sync failed");
  }
}

void BM_SyncWithBareGit(benchmark::State& state) {
  static Scratch scratch;
  const ContextStore& from = source(scratch.path / "src");
  const std::string src = from.branches().repo().string();
  int n = 0;
  for (auto _ : state) {
    const fs::path dest = scratch.path / ("bare" + std::to_string(n++));
    const std::string repo = (dest / ".seed.git").string();
    const std::string bundle = dest.string() + ".bundle";
    fs::create_directories(repo);
    git({"init", "--bare", repo});
    git({"-C", src, "bundle", "create", bundle, kBranch});
    git({"-C", repo, "fetch", bundle, "refs/heads/" + kBranch + ":refs/qel-sync/" + kBranch});
    git({"-C", repo, "branch", kBranch, "refs/qel-sync/" + kBranch});
    git({"-C", repo, "worktree", "add", (dest / "projects" / "bench").string(), kBranch});
  }
}

BENCHMARK(BM_SyncThroughStores)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SyncWithBareGit)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
