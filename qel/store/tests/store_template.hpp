#pragma once
// Context stores opened once per test suite and copied into each test's directory. Opening a
// store creates and configures its repository with several git processes; copying a store whose
// repository exists runs none, since opening then finds "HEAD" and takes the directory as it is.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qel/store/contextstore.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::store::testing {

class StoreTemplate {
 public:
  // A store at <template>/<name> for every name. Only the first is opened: a freshly opened
  // repository holds nothing of its own path, so the others are copies of it.
  explicit StoreTemplate(const std::vector<std::string>& names) {
    const auto first = dir_ / names.front();
    auto store = ContextStore::open(first);
    EXPECT_TRUE(store) << store.error().message;
    // Commits and fetches would otherwise start a maintenance process each; the few objects
    // a test makes never need it.
    std::ofstream(first / ".seed.git" / "config", std::ios::app)
        << "[maintenance]\n\tauto = false\n";
    for (size_t i = 1; i < names.size(); ++i)
      std::filesystem::copy(first, dir_ / names[i], std::filesystem::copy_options::recursive);
  }

  // Copies every store into `to`, which must exist.
  void copy_to(const std::filesystem::path& to) const {
    std::filesystem::copy(
        dir_.path(), to,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }

 private:
  test_support::ScratchDir dir_;
};

}  // namespace qel::store::testing
