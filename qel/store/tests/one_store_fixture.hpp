/*
 * Lets tests change a ContextStore freely: the suite hook builds the template, SetUp copies it
 * into the test's scratch directory and opens the copy, and the helpers query it through git.
 */
#pragma once
// One context store per test, copied from a store opened once for the suite.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qel/store/contextstore.hpp"
#include "qel/store/gitrun.hpp"
#include "testing/scratch_dir.hpp"
#include "qel/store/tests/store_template.hpp"

namespace qel::store::testing {

class OneContextStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stores_ = new StoreTemplate({"ctx"}); }
  static void TearDownTestSuite() {
    delete stores_;
    // The pointer is a static shared by all suites derived from this class, so it is cleared
    // before the next suite sets it.
    stores_ = nullptr;
  }
  void SetUp() override {
    stores_->copy_to(dir_.path());
    auto s = ContextStore::open(dir_ / "ctx");
    ASSERT_TRUE(s) << s.error().message;
    store_.emplace(std::move(s).value());
  }

  const BranchStore& git() const { return store_->branches(); }
  std::optional<std::string> tip(const std::string& branch) const {
    return git().branch_tip(branch).value();
  }
  // Standard output of a git command that must succeed, trimmed.
  static std::string git_text(const std::optional<std::filesystem::path>& cwd,
                              const std::vector<std::string>& args) {
    auto out = run_git(args, cwd, std::nullopt, kGitTimeout);
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error().message);
    return out ? stdout_text(*out) : "";
  }

  static inline StoreTemplate* stores_ = nullptr;
  test_support::ScratchDir dir_;
  // Empty until SetUp has filled the directory. Declared after dir_, so it is destroyed before the
  // directory is.
  std::optional<ContextStore> store_;
};

}  // namespace qel::store::testing
