#pragma once
// The one place where the daemon starts git.
//
// Every child gets a fixed author and committer, never prompts, and runs isolated from the
// user's and the system's git configuration: hooks are off and symlinks are checked out as plain
// files whatever a repository's own configuration says. It runs in its own process group, both
// output pipes are drained while it runs, and on the time-out the whole group is killed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/io_error.hpp"

namespace qel::store {

inline constexpr std::chrono::seconds kGitTimeout{30};

// The time-out that run_git_checked applies: kGitTimeout, unless a ScopedGitTimeout is alive.
std::chrono::nanoseconds standard_git_timeout();

// Replaces the standard time-out for the whole process while it lives and puts the previous one
// back when it goes, so that a test can make a git call outlive the time-out without waiting
// 30 s. Nested ones unwind in reverse order.
class ScopedGitTimeout {
 public:
  explicit ScopedGitTimeout(std::chrono::nanoseconds timeout);
  ~ScopedGitTimeout();
  ScopedGitTimeout(const ScopedGitTimeout&) = delete;
  ScopedGitTimeout& operator=(const ScopedGitTimeout&) = delete;

 private:
  std::chrono::nanoseconds previous_;
};

struct GitOutput {
  std::string stdout_bytes;  // unchanged
  std::string stderr_text;   // empty unless valid UTF-8
  std::optional<int32_t> code;

  bool success() const { return code == 0; }
};

// A non-zero exit is a result, not an error. Errors: the child could not start, or the
// time-out struck (kind TimedOut, "git <first argument> timed out after <time-out>", e.g. 30s).
IoResult<GitOutput> run_git(const std::vector<std::string>& args,
                            const std::optional<std::filesystem::path>& cwd,
                            const std::optional<std::string_view>& input,
                            std::chrono::nanoseconds timeout);

// run_git under standard_git_timeout(); a non-zero exit becomes an error of kind Other,
// "git <args> failed (exit Some(<code>)): <trimmed stderr>".
IoResult<GitOutput> run_git_checked(const std::vector<std::string>& args,
                                    const std::optional<std::filesystem::path>& cwd,
                                    const std::optional<std::string_view>& input = std::nullopt);

// Standard output as UTF-8 (bad sequences replaced), white space trimmed at both ends.
std::string stdout_text(const GitOutput& out);

}  // namespace qel::store
