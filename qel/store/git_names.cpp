/*
 * Decides by text alone whether a branch name, object id or tree path is acceptable; git and the
 * file system are not consulted. Branch names pass whole-name rules first and then a check of each
 * component. Tree paths are split the same way, with stricter component rules.
 */
#include "qel/store/git_names.hpp"

#include <cctype>

#include "qel/base/hex.hpp"

namespace qel::store {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_valid_ref_component(std::string_view c) {
  return !c.empty() && c.front() != '.' && !ends_with(c, ".lock");
}

}  // namespace

bool is_valid_branch_name(std::string_view name) {
  // The empty test must come first, since front() and back() need at least one character.
  if (name.empty() || name == "@" || name.front() == '-' || name.back() == '.' ||
      name.back() == '/')
    return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos)
    return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    switch (c) {
      case ' ':
      case '~':
      case '^':
      case ':':
      case '?':
      case '*':
      case '[':
      case '\\':
        return false;
      default:
        break;
    }
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    // On the last component slash is npos, and substr cuts the oversized length to the rest.
    // "a//b" yields an empty component and is refused.
    if (!is_valid_ref_component(name.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_full_object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && is_lower_hex(text);
}

bool is_safe_path_component(std::string_view c) {
  if (c.empty() || c == "." || c == ".." || c.size() > kMaxPathComponent) return false;
  // The explicit length 4 keeps the NUL in the set; a plain literal would end before it.
  if (c.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  if (c.size() == 4) {
    std::string lowered;
    for (char ch : c) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lowered == ".git") return false;
  }
  return true;
}

bool is_safe_tree_path(std::string_view path) {
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    // A leading or trailing '/' gives an empty component, so absolute paths and "a/" fail here.
    if (!is_safe_path_component(path.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace qel::store
