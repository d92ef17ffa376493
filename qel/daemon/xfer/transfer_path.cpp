#include "qel/daemon/xfer/transfer_path.hpp"

namespace qel::daemon {
namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// "C:", "C:x": a drive letter and a colon begin a path that is relative to a drive, never to
// the root.
bool is_drive_prefix(std::string_view component) {
  if (component.size() < 2 || component[1] != ':') return false;
  const char c = component[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

Result<TransferPath, std::string> resolve_transfer_path(std::string_view path) {
  auto not_relative = [&] {
    return Err{"refused path " + std::string(path) + ": must be root-relative"};
  };
  if (!path.empty() && is_separator(path.front())) return not_relative();

  // Names past the bound are counted, not kept: the whole path is still checked, so a ".." far
  // down is refused for what it is.
  std::vector<std::string> names;
  size_t depth = 0;
  for (size_t start = 0; start <= path.size();) {
    size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view component = path.substr(start, end - start);
    const bool first = start == 0;
    start = end + 1;
    if (first && is_drive_prefix(component)) return not_relative();
    if (component.empty() || component == ".") continue;
    if (component == ".." || component.find('\0') != std::string_view::npos) return not_relative();
    if (++depth <= kMaxTransferPathDepth) names.emplace_back(component);
  }
  if (depth > kMaxTransferPathDepth)
    return Err{"refused path " + std::string(path) + ": more than " +
               std::to_string(kMaxTransferPathDepth) + " components"};
  if (names.empty()) return Err{std::string("refused empty path")};
  TransferPath resolved;
  resolved.leaf = std::move(names.back());
  names.pop_back();
  resolved.dirs = std::move(names);
  return resolved;
}

}  // namespace qel::daemon
