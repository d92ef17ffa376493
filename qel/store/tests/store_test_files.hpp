#pragma once
// Small file helpers shared by the store tests.

#include <filesystem>
#include <fstream>
#include <string>

#include "qel/base/read_file.hpp"

namespace qel::store::testing {

inline void put_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string file_text(const std::filesystem::path& p) {
  return read_whole_file(p).value_or("<missing>");
}

}  // namespace qel::store::testing
