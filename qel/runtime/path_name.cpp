/*
 * Tests names by comparing them with the two dot names and searching for separators or NUL.
 */
#include "qel/runtime/path_name.hpp"

namespace qel::runtime {

bool is_safe_path_component(std::string_view name) {
  if (name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the search set; a view built from the literal alone
  // would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_safe_entry_name(std::string_view name) {
  return !name.empty() && is_safe_path_component(name);
}

}  // namespace qel::runtime
