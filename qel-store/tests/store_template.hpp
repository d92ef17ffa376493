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
#include "temp_dir.hpp"

namespace qel::store::testing {

class StoreTemplate {
 public:
  // Opens a store at <template>/<name> for every name.
  explicit StoreTemplate(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      auto store = ContextStore::open(dir_ / name);
      EXPECT_TRUE(store) << store.error().message;
      // Commits and fetches would otherwise start a maintenance process each; the few objects
      // a test makes never need it.
      std::ofstream(dir_ / name / ".seed.git" / "config", std::ios::app)
          << "[maintenance]\n\tauto = false\n";
    }
  }

  // Copies every store into `to`, which must exist.
  void copy_to(const std::filesystem::path& to) const {
    std::filesystem::copy(
        dir_.path(), to,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }

 private:
  TempDir dir_;
};

}  // namespace qel::store::testing
