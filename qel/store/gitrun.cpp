/*
 * Runs git as a child process with a controlled environment and turns the outcome into a GitOutput
 * or an error. Both entry points meet in run_git, which builds the process, waits for it under a
 * time-out and collects its output. The checked variant adds the process-wide time-out and treats
 * everything but exit code 0 as an error. That time-out is one atomic value, which
 * ScopedGitTimeout swaps and later restores.
 */
#include "qel/store/gitrun.hpp"

#include <atomic>

#include "qel/base/duration_text.hpp"
#include "qel/base/text_trim.hpp"
#include "qel/base/utf8.hpp"
#include "qel/platform/run_to_completion.hpp"

namespace qel::store {
namespace {

constexpr const char* kIdentityName = "qel-core";
constexpr const char* kIdentityEmail = "qel-core@invalid";

// Variables through which the daemon's environment could point git at another repository or
// inject configuration; the child never inherits them.
constexpr const char* kRedirectingVariables[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_EXEC_PATH",
    "GIT_TEMPLATE_DIR",
    "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",
};

// Builds the command line and environment shared by every git child. GIT_CONFIG_COUNT must equal
// the number of KEY/VALUE pairs, numbered from 0: git ignores pairs beyond the count and fails
// when a counted one is missing.
platform::ProcessSpec git_spec(const std::vector<std::string>& args,
                               const std::optional<std::filesystem::path>& cwd) {
  platform::ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back("git");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd;
  for (const char* name : kRedirectingVariables) spec.unset_env(name);
  spec.set_env("GIT_AUTHOR_NAME", kIdentityName)
      .set_env("GIT_AUTHOR_EMAIL", kIdentityEmail)
      .set_env("GIT_COMMITTER_NAME", kIdentityName)
      .set_env("GIT_COMMITTER_EMAIL", kIdentityEmail)
      .set_env("GIT_TERMINAL_PROMPT", "0")
      // No system, global or user configuration: HOME and XDG_CONFIG_HOME name no directory.
      .set_env("GIT_CONFIG_NOSYSTEM", "1")
      .set_env("GIT_CONFIG_GLOBAL", "/dev/null")
      .set_env("HOME", "/dev/null")
      .set_env("XDG_CONFIG_HOME", "/dev/null")
      // Command-line level settings outrank the repository's own configuration.
      .set_env("GIT_CONFIG_COUNT", "3")
      .set_env("GIT_CONFIG_KEY_0", "core.hooksPath")
      .set_env("GIT_CONFIG_VALUE_0", "/dev/null")
      .set_env("GIT_CONFIG_KEY_1", "core.symlinks")
      .set_env("GIT_CONFIG_VALUE_1", "false")
      .set_env("GIT_CONFIG_KEY_2", "core.fsmonitor")
      .set_env("GIT_CONFIG_VALUE_2", "false");
  return spec;
}

std::string trim(std::string_view text) {
  return std::string(trim_unicode_whitespace(text));
}

// In nanoseconds; read by every checked git call, on any thread.
std::atomic<int64_t> standard_timeout_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kGitTimeout).count()};

}  // namespace

std::chrono::nanoseconds standard_git_timeout() {
  return std::chrono::nanoseconds(standard_timeout_ns.load());
}

// The exchange installs the new value and fetches the old one in a single atomic step, so no
// change made by another thread in between is lost.
ScopedGitTimeout::ScopedGitTimeout(std::chrono::nanoseconds timeout)
    : previous_(standard_timeout_ns.exchange(timeout.count())) {}

// Writes back what the constructor found, whatever the value is now, so overlapping scopes must
// end in reverse order.
ScopedGitTimeout::~ScopedGitTimeout() {
  standard_timeout_ns.store(previous_.count());
}

IoResult<GitOutput> run_git(const std::vector<std::string>& args,
                            const std::optional<std::filesystem::path>& cwd,
                            const std::optional<std::string_view>& input,
                            std::chrono::nanoseconds timeout) {
  platform::ProcessSpec spec = git_spec(args, cwd);
  auto run = QEL_TRY(platform::run_to_completion(spec, input, timeout));
  // A time-out is reported as an error and the output gathered so far is dropped.
  if (run.timed_out) {
    const std::string first = args.empty() ? std::string() : args.front();
    return Err{IoError::make(IoKind::TimedOut,
                             "git " + first + " timed out after " + format_duration(timeout))};
  }
  GitOutput out;
  out.stdout_bytes = std::move(run.stdout_bytes);
  // Text that is not valid UTF-8 leaves stderr_text empty, while stdout is kept as raw bytes for
  // the caller to interpret.
  if (is_valid_utf8(run.stderr_bytes)) out.stderr_text = std::move(run.stderr_bytes);
  // A child ended by a signal has no exit code, and never reads as success.
  if (run.status.code) out.code = static_cast<int32_t>(*run.status.code);
  return out;
}

IoResult<GitOutput> run_git_checked(const std::vector<std::string>& args,
                                    const std::optional<std::filesystem::path>& cwd,
                                    const std::optional<std::string_view>& input) {
  auto out = QEL_TRY(run_git(args, cwd, input, standard_git_timeout()));
  // success() compares an optional with 0, so a child without an exit code fails here too.
  if (out.success()) return out;
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  // Exit code 128 reads "Some(128)" in the message, and a child ended by a signal reads "None".
  const std::string exit = out.code ? "Some(" + std::to_string(*out.code) + ")" : "None";
  return Err{IoError::make(
      IoKind::Other, "git " + joined + " failed (exit " + exit + "): " + trim(out.stderr_text))};
}

// Trimming removes the newline git prints after a single value such as an object id. Callers that
// need exact bytes must use stdout_bytes.
std::string stdout_text(const GitOutput& out) {
  return trim(to_utf8_lossy(out.stdout_bytes));
}

}  // namespace qel::store
