#pragma once
// Shell records: <base>/<owner>/shells/<shell>/info.json, pretty-printed. A shell directory
// that write_shell_info creates is private (0700): it also holds the shell's link token.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"

namespace qel::store {

struct ShellInfo {
  std::string type;  // a record counts only when this is exactly "Shell"
  std::string owner;
  std::string adapter_name;
  std::string status;
  std::optional<std::string> alias;
  friend bool operator==(const ShellInfo&, const ShellInfo&) = default;
};

struct ShellInfoError {
  enum class Kind { AliasTaken, NotFound, Io };
  Kind kind;
  std::string text;  // the alias (AliasTaken) or the name asked for (NotFound)
  std::optional<IoError> io;

  // The debug form callers print, e.g. NotFound("x").
  std::string debug_string() const;
};

using ListedShell = std::pair<std::string, ShellInfo>;

std::optional<ShellInfo> read_shell_info(const std::filesystem::path& dir);
IoStatus write_shell_info(const std::filesystem::path& dir, const ShellInfo& info);
// Sorted by name bytes; links, files and directories without a record are left out.
std::vector<ListedShell> list_shells(const std::filesystem::path& base, std::string_view owner);
// A shell directory of that name wins over an alias; among equal aliases the first name wins.
std::optional<ListedShell> resolve_shell(const std::filesystem::path& base, std::string_view owner,
                                         std::string_view name_or_alias);
Result<std::string, ShellInfoError> remove_shell(const std::filesystem::path& base,
                                                 std::string_view owner,
                                                 std::string_view name_or_alias);

}  // namespace qel::store

template <>
struct qel::json::Schema<qel::store::ShellInfo> {
  using R = qel::store::ShellInfo;
  static constexpr std::string_view name = "ShellInfo";
  static constexpr auto fields = std::tuple{
      required<&R::type>("type"),
      required<&R::owner>("owner"),
      required<&R::adapter_name>("adapter_name"),
      required<&R::status>("status"),
      optional<&R::alias>("alias", Omit::IfNone),
  };
};
