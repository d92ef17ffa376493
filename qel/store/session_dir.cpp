/*
 * Classifies session names by their suffix and builds the paths of sessions and shells from them.
 * The kind decides the layout: a plain name sits directly under the base, a worker or psyche name
 * under its parent's nested directory. A parent passed by the caller takes precedence over the one
 * the name implies. check_session_name applies the same choice of parent as nest_path, so the two
 * must change together. Only list_session_names touches the file system.
 */
#include "qel/store/session_dir.hpp"

#include "qel/base/utf8.hpp"

namespace qel::store {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkerMark = "-w";
constexpr std::string_view kPsycheSuffix = "-psyche";

bool all_ascii_digits(std::string_view text) {
  // An empty text is no number, which makes "a-w" a plain name.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Position of the worker mark when the name is a worker name.
std::optional<size_t> worker_mark(std::string_view name) {
  const size_t at = name.rfind(kWorkerMark);
  // The last mark counts, and something must stand before it: "-w1" has no parent and is plain.
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  if (!all_ascii_digits(name.substr(at + kWorkerMark.size()))) return std::nullopt;
  return at;
}

bool is_psyche_name(std::string_view name) {
  // The strict size test leaves "-psyche" alone as a plain name, since its parent would be empty.
  return name.size() > kPsycheSuffix.size() && name.ends_with(kPsycheSuffix);
}

}  // namespace

SessionKind session_kind(std::string_view name) {
  // The order of the tests doesn't matter: a worker name ends in a digit, a psyche name in a
  // letter.
  if (worker_mark(name)) return SessionKind::Worker;
  if (is_psyche_name(name)) return SessionKind::Psyche;
  return SessionKind::Plain;
}

std::optional<std::string> parent_from_name(std::string_view name) {
  // Only the last suffix is removed: "a-w1-w2" gives "a-w1", and "a-psyche-w3" gives "a-psyche".
  if (auto at = worker_mark(name)) return std::string(name.substr(0, *at));
  if (is_psyche_name(name)) return std::string(name.substr(0, name.size() - kPsycheSuffix.size()));
  return std::nullopt;
}

bool is_single_component(std::string_view name) {
  // The length is given explicitly because a view made from the bare literal would end before the
  // NUL.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Status<std::string> check_session_name(std::string_view name,
                                       const std::optional<std::string>& parent) {
  if (!is_single_component(name)) {
    return Err{"invalid session name `" + std::string(name) + "`: not a single path component"};
  }
  // A given parent is not checked for a plain name, as nest_path doesn't use it there.
  if (session_kind(name) == SessionKind::Plain) return {};
  // The dereference can't hit an empty optional: a name that isn't plain passed one of the tests
  // that parent_from_name repeats.
  const std::string effective = parent ? *parent : *parent_from_name(name);
  if (!is_single_component(effective)) {
    return Err{"invalid session name `" + std::string(name) + "`: its parent `" + effective +
               "` is not a single path component"};
  }
  return {};
}

fs::path nest_path(const fs::path& base, std::string_view name,
                   const std::optional<std::string>& parent) {
  if (session_kind(name) == SessionKind::Plain) return base / name;
  const std::string effective = parent ? *parent : *parent_from_name(name);
  // Joining an absolute path would discard what is to its left, so a name or parent starting with
  // '/' would leave the base.
  return base / effective / "nested" / name;
}

fs::path session_dir(const fs::path& owlery, std::string_view name,
                     const std::optional<std::string>& parent) {
  return nest_path(owlery, name, parent);
}
fs::path session_info_path(const fs::path& owlery, std::string_view name,
                           const std::optional<std::string>& parent) {
  return session_dir(owlery, name, parent) / "info.json";
}
fs::path ready_marker_path(const fs::path& owlery, std::string_view name,
                           const std::optional<std::string>& parent) {
  return session_dir(owlery, name, parent) / "ready";
}
fs::path more_done_marker_path(const fs::path& owlery, std::string_view name,
                               const std::optional<std::string>& parent) {
  return session_dir(owlery, name, parent) / ".more-done";
}
fs::path info_json_path(const fs::path& dir) {
  return dir / "info.json";
}

fs::path shells_dir(const fs::path& base, std::string_view owner) {
  return base / owner / "shells";
}
fs::path shell_dir(const fs::path& base, std::string_view owner, std::string_view shell) {
  return shells_dir(base, owner) / shell;
}

std::vector<std::string> list_session_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // is_directory follows links, so links to directories need the second test to be left out.
    if (!it->is_directory(entry_ec) || it->is_symlink(entry_ec)) continue;
    if (!fs::is_regular_file(it->path() / "info.json", entry_ec)) continue;
    std::string name = it->path().filename().string();
    // Names that are not UTF-8 are dropped rather than altered, so a listed name still matches its
    // directory.
    if (!qel::is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace qel::store
