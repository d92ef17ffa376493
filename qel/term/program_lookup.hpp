#pragma once
// Program resolution: turns the program text of a spawn request into the file to start and the
// arguments that go before the request's own. A bare name is searched in the broker's PATH;
// a text naming a directory is used as it stands. Scripts are started as they are, through
// their own "#!" line, never through a shell command line. Resolution never fails: a text that
// matches nothing is passed on unchanged, and starting it reports the error.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::term {

struct Executable {
  std::string path;
  bool operator==(const Executable&) const = default;
};
struct Unresolved {
  bool operator==(const Unresolved&) const = default;
};
using ResolvedProgram = std::variant<Executable, Unresolved>;

struct BuiltCommand {
  std::string program;
  std::vector<std::string> leading_args;  // always empty here: nothing wraps the program
  bool operator==(const BuiltCommand&) const = default;
};

// The text after the last '/', the whole text when there is none.
std::string_view file_name_part(std::string_view text);
// The text before the last '/', none when there is none.
std::optional<std::string_view> dir_part(std::string_view text);

// PATH split at ':'; an empty entry is the current directory. Unset gives no directories.
std::vector<std::string> path_dirs(const std::optional<std::string>& path);

// A text with a directory part names its file directly (Executable when it is a regular file);
// a bare name is the first executable regular file "<dir>/<name>" over `dirs`.
ResolvedProgram resolve_program(std::string_view text, const std::vector<std::string>& dirs);

// Reads PATH from the broker's own environment at each call.
BuiltCommand build_command(std::string_view text);
// The same over a given PATH value (none: unset).
BuiltCommand build_command(std::string_view text, const std::optional<std::string>& path);

}  // namespace qel::term
