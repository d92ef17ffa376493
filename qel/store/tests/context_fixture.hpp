#pragma once
// Two context stores in one temporary directory, standing for a peer and this machine, with
// helpers that write and commit files and carry a branch across as a bundle.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "qel/store/contextstore.hpp"
#include "qel/store/syncmerge.hpp"
#include "testing/scratch_dir.hpp"
#include "qel/store/tests/store_template.hpp"
#include "qel/store/tests/store_test_files.hpp"

namespace qel::store::testing {

class ContextPair : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stores_ = new StoreTemplate({"peer", "local"}); }
  static void TearDownTestSuite() {
    delete stores_;
    stores_ = nullptr;
  }

  void SetUp() override {
    stores_->copy_to(dir_.path());
    auto p = ContextStore::open(dir_ / "peer");
    auto l = ContextStore::open(dir_ / "local");
    ASSERT_TRUE(p && l);
    peer_.emplace(std::move(p).value());
    local_.emplace(std::move(l).value());
  }

  static std::filesystem::path worktree(const ContextStore& s, const std::string& branch) {
    return context_branch_worktree(s.root(), branch).value();
  }

  // Writes the files (an empty text removes one) in the store's worktree and commits them.
  static std::string commit(const ContextStore& s, const std::string& branch,
                            const std::map<std::string, std::string>& files) {
    const auto wt = worktree(s, branch);
    EXPECT_TRUE(s.branches().ensure_worktree(branch, wt));
    for (const auto& [path, text] : files) {
      if (text.empty())
        std::filesystem::remove(wt / path);
      else
        put_file(wt / path, text);
    }
    auto id = s.branches().commit_worktree(wt, {}, "edit");
    EXPECT_TRUE(id);
    if (id && *id) return **id;
    return s.branches().branch_tip(branch).value().value_or("");
  }

  // Bundles the branch from `from`, imports it into `to` and merges it there.
  IoResult<MergeOutcome> carry(const ContextStore& from, const ContextStore& to,
                               const std::string& branch) {
    const auto bundle = dir_ / "b.bundle";
    std::filesystem::remove(bundle);
    auto included = from.branches().create_bundle(bundle, {{branch, std::nullopt}});
    EXPECT_TRUE(included);
    auto imported = to.branches().import_bundle(bundle);
    EXPECT_TRUE(imported);
    if (!imported || !imported->count(branch))
      return Err{IoError::make(IoKind::NotFound, "branch not in bundle")};
    return sync_merge(to, branch, imported->at(branch));
  }

  static inline StoreTemplate* stores_ = nullptr;
  test_support::ScratchDir dir_;
  std::optional<ContextStore> peer_;
  std::optional<ContextStore> local_;
};

inline std::string header(const std::string& vector) {
  return "<!-- qel:source=llm qel:routed_at_ms=1 qel:vector=" + vector + " -->\n";
}

}  // namespace qel::store::testing
