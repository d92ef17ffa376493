/*
 * Tests run_git and run_git_checked, mostly against a shell script standing in for git. install()
 * writes that script and puts its directory first on PATH, so a test decides what the child
 * prints, how long it runs and how it exits. The tests fix when a nonzero exit is a result and
 * when an error, what stdin and environment the child gets, and how time-outs and output text are
 * reported.
 */
#include "qel/store/gitrun.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>

#include "qel/store/tests/store_test_files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::store {
namespace {

using test_support::ScratchDir;
using ::testing::HasSubstr;
using testing::put_file;

// Puts a script named "git" first on PATH, so the runner's own behaviour is what is tested.
class FakeGit : public ::testing::Test {
 protected:
  // The former PATH stays behind the script's directory because the bodies call env, cat and sleep
  // by name.
  void install(const std::string& body) {
    const auto script = dir_ / "git";
    put_file(script, "#!/bin/sh\n" + body);
    ::chmod(script.c_str(), 0755);
    const char* path = ::getenv("PATH");
    path_.emplace("PATH", dir_.path().string() + ":" + (path ? path : ""));
  }
  ScratchDir dir_;
  // Empty until install() runs. Members are destroyed in reverse order, so this one goes before
  // the directory it names.
  std::optional<test_support::ScopedEnv> path_;
};

// run_git hands back exit code 1 as a plain result. run_git_checked turns the same exit into an
// error whose message joins the arguments, the code and the stderr text without its line end.
TEST_F(FakeGit, ExitCodesAreResultsUntilChecked) {
  install("echo out; printf 'bad thing\\n' >&2; exit 1\n");
  auto plain = run_git({"-C", "repo", "status"}, std::nullopt, std::nullopt, kGitTimeout);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->code, 1);
  EXPECT_FALSE(plain->success());
  EXPECT_EQ(plain->stdout_bytes, "out\n");
  auto checked = run_git_checked({"-C", "repo", "status"}, std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, IoKind::Other);
  EXPECT_EQ(checked.error().message, "git -C repo status failed (exit Some(1)): bad thing");
}

// The script reports whether stdin is a pipe and then copies it. With nullopt, cat must still
// reach the end at once, or the run would last until the time-out.
TEST_F(FakeGit, InputIsAPipeOnlyWhenGiven) {
  install("if [ -p /dev/stdin ]; then echo pipe; else echo other; fi; cat\n");
  EXPECT_EQ(run_git({}, std::nullopt, std::string_view(""), kGitTimeout)->stdout_bytes, "pipe\n");
  EXPECT_EQ(run_git({}, std::nullopt, std::string_view("abc"), kGitTimeout)->stdout_bytes,
            "pipe\nabc");
  EXPECT_EQ(run_git({}, std::nullopt, std::nullopt, kGitTimeout)->stdout_bytes, "other\n");
}

// The script prints the environment it was given. An unrelated variable passes through, but
// GIT_DIR and GIT_CONFIG_PARAMETERS must not, since they would point git at another repository or
// set its hooks path.
TEST_F(FakeGit, EnvironmentIsFixedAndIsolated) {
  install("env\n");
  test_support::ScopedEnv passed_on("QEL_TEST_PASSED_ON", "kept");
  test_support::ScopedEnv git_dir("GIT_DIR", "/elsewhere");
  test_support::ScopedEnv git_config("GIT_CONFIG_PARAMETERS", "'core.hooksPath'='/tmp/evil'");
  auto out = run_git({}, dir_.path(), std::nullopt, kGitTimeout);
  ASSERT_TRUE(out);
  for (const char* line :
       {"GIT_AUTHOR_NAME=qel-core\n", "GIT_COMMITTER_NAME=qel-core\n",
        "GIT_AUTHOR_EMAIL=qel-core@invalid\n", "GIT_COMMITTER_EMAIL=qel-core@invalid\n",
        "GIT_TERMINAL_PROMPT=0\n", "GIT_CONFIG_NOSYSTEM=1\n", "HOME=/dev/null\n",
        "XDG_CONFIG_HOME=/dev/null\n", "GIT_CONFIG_KEY_0=core.hooksPath\n",
        "QEL_TEST_PASSED_ON=kept\n"})
    EXPECT_THAT(out->stdout_bytes, HasSubstr(line));
  EXPECT_THAT(out->stdout_bytes, ::testing::Not(HasSubstr("GIT_DIR=")));
  EXPECT_THAT(out->stdout_bytes, ::testing::Not(HasSubstr("evil")));
}

// The message names the first argument alone: -C appears, the x after it does not.
TEST_F(FakeGit, TimeOutIsItsOwnErrorKind) {
  const auto marker = dir_ / "grandchild-ran";
  install("(sleep 1; touch '" + marker.string() + "') &\nsleep 30\n");
  auto out = run_git({"-C", "x"}, std::nullopt, std::nullopt, std::chrono::milliseconds(200));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, IoKind::TimedOut);
  EXPECT_EQ(out.error().message, "git -C timed out after 200ms");
}

TEST_F(FakeGit, TheStandardTimeOutCanBeReplacedForAWhile) {
  install("sleep 30\n");
  {
    // run_git_checked is given no time-out here and takes the standard one, so the 30-second
    // script is cut off after 200 ms. The former value is back once the block ends.
    ScopedGitTimeout shorter(std::chrono::milliseconds(200));
    EXPECT_EQ(standard_git_timeout(), std::chrono::milliseconds(200));
    auto out = run_git_checked({"fetch", "--force"}, std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, IoKind::TimedOut);
    EXPECT_EQ(out.error().message, "git fetch timed out after 200ms");
  }
  EXPECT_EQ(standard_git_timeout(), kGitTimeout);
}

// Blanks go from both ends: a space, abc, CR and LF become abc. In stdout_text a byte that is not
// UTF-8 becomes U+FFFD, the bytes ef bf bd.
TEST_F(FakeGit, OutputTextIsTrimmedAndLossy) {
  install("printf ' abc\\r\\n'; printf 'x\\377y\\n' >&2\n");
  auto out = run_git({}, std::nullopt, std::nullopt, kGitTimeout).value();
  EXPECT_EQ(stdout_text(out), "abc");
  EXPECT_EQ(out.stderr_text, "");
  GitOutput bad{"a\xff", "", 0};
  EXPECT_EQ(stdout_text(bad), "a\xef\xbf\xbd");
}

// Needs a git installed on PATH, as no script is put in front of it.
TEST(GitRunner, RunsTheRealGit) {
  auto out = run_git({"--version"}, std::nullopt, std::nullopt, kGitTimeout);
  ASSERT_TRUE(out);
  EXPECT_THAT(stdout_text(*out), ::testing::StartsWith("git version"));
}

}  // namespace
}  // namespace qel::store
