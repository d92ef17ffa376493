// The session runtime: roles become processes, detached, handed back, or bounded by a time-out
// that kills the whole process group.

#include "qel/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/eventually.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::runtime {
namespace {

using namespace std::chrono_literals;
using manifest::Manifest;
using manifest::SessionRole;
using test_support::ScratchDir;

// Starts real processes through an AdapterRuntime and checks what comes back. The helpers build a
// manifest in memory around a notif role and an optional self role; the tests then take those
// roles through spawn_detached, spawn, invoke and invoke_bounded. Results are seen through
// captured output, files in a scratch directory and /proc, so the tests rely on a Linux system
// with the usual shell tools. The refused values must fail before a process exists, and
// resolve_program is checked last, on files alone.
SessionRole role(std::string command) {
  SessionRole r;
  r.command = std::move(command);
  return r;
}

// Skips Manifest::from_toml, so its validation does not run on these roles. Without a second
// argument the self role stays undeclared. The adapter's values are positional and must follow the
// order of the struct's fields.
AdapterRuntime runtime_with(SessionRole notif, std::optional<SessionRole> self = std::nullopt) {
  Manifest m;
  m.adapter = {"t", manifest::AdapterKind::Harness, "1", "0", {}, std::nullopt, {}};
  m.session.notif = std::move(notif);
  m.session.self = std::move(self);
  return AdapterRuntime(std::move(m));
}

// A file that cannot be opened reads as an empty string, so callers have to check for that
// themselves.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using test_support::eventually;
using test_support::ScopedEnv;

// Gone, or a zombie waiting for its new parent: either way no longer running.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // No entry under /proc means that the process is gone and already reaped.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or a ')', so the search runs
  // from the end. In "42 (sleep) Z 1" the last ')' is at index 9 and the state letter at 11, hence
  // close + 2.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(SessionRuntime, UnknownRoleAndEmptyCommand) {
  auto rt = runtime_with(role("  "));
  auto missing = rt.spawn_detached("self", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "manifest declares no [session.self] role");
  auto empty = rt.spawn_detached("notif", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "command template produced an empty command");
}

// The word after the script becomes the shell's $0, here the output path. The shell writes its pid
// to a side file and renames it, so once the path exists its content is complete.
TEST(SessionRuntime, SpawnDetachedRunsOnItsOwnAndLeavesNoZombie) {
  ScratchDir tmp;
  auto out = tmp.path() / "pid";
  auto rt = runtime_with(role("sh -c \"echo $$ > $0.tmp && mv $0.tmp $0\" {out}"));
  auto pid = rt.spawn_detached("notif", {{"out", out.string()}});
  ASSERT_TRUE(pid) << pid.error().to_string();
  // A detached process leaves no handle to wait on, so the test polls for its file.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }));
  EXPECT_EQ(read_file(out), std::to_string(*pid) + "\n");
  // Not our child: nothing for us to reap, so nothing left as our zombie.
  errno = 0;
  // For a child of this process waitpid would return 0 while it runs, or its pid once it has
  // ended; -1 with ECHILD shows that it is not our child at all.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(*pid), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SessionRuntime, SpawnHandsBackTheProcess) {
  auto rt = runtime_with(role("sh -c \"exit 7\""));
  auto session = rt.spawn("notif", {});
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_EQ(session->pid, session->process.pid());
  auto status = session->process.wait();
  ASSERT_TRUE(status);
  // The exit code itself, not the raw wait status, which would be 7 * 256 = 1792.
  EXPECT_EQ(status->code, 7);
}

TEST(SessionRuntime, SpawnFailureIsAnError) {
  auto rt = runtime_with(role("/nonexistent/program-xyz"));
  auto session = rt.spawn("notif", {});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, RuntimeError::Kind::Spawn);
  // Pins only the prefix, because the rest of the text depends on the cause.
  EXPECT_EQ(session.error().to_string().rfind("failed to spawn session: ", 0), 0u);
}

// A non-zero exit is still a successful invocation, with the code in status. The guard variable is
// listed in env_remove and also named as the guard, and it must reach the process as 1: setting it
// wins over removing it.
TEST(SessionRuntime, InvokeCollectsOutputsStatusAndEnvironment) {
  ScratchDir tmp;
  ScopedEnv gone("QEL_RT_TEST_GONE", "x");
  SessionRole r = role("sh -c \"pwd; env; echo err >&2; exit 3\"");
  r.cwd = "{dir}";
  r.env_remove = {"QEL_RT_TEST_GONE", "QEL_RT_TEST_GUARD"};
  r.recursion_guard_env = "QEL_RT_TEST_GUARD";
  auto rt = runtime_with(r);
  auto out = rt.invoke("notif", {{"dir", tmp.path().string()}}, 10s);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->status, 3);
  // The first output line comes from pwd. The scratch path is made canonical because it may
  // contain symbolic links, which pwd shows resolved.
  EXPECT_EQ(out->stdout_bytes.substr(0, out->stdout_bytes.find('\n')),
            std::filesystem::canonical(tmp.path()).string());
  // The newlines on both sides make this match a whole line of env's output; pwd's line before it
  // supplies the first one.
  EXPECT_NE(out->stdout_bytes.find("\nQEL_RT_TEST_GUARD=1\n"), std::string::npos);
  EXPECT_EQ(out->stdout_bytes.find("QEL_RT_TEST_GONE"), std::string::npos);
  EXPECT_EQ(out->stderr_bytes, "err\n");
}

// The template is split into words before the value goes in, and no shell sees it, so the | is
// plain text. printf repeats its format for each further argument, so a value split at its spaces
// would show extra bars, such as "a|b;|".
TEST(SessionRuntime, PeerFedValueStaysOneArgument) {
  auto rt = runtime_with(role("printf %s| {notif_body}"));
  auto out = rt.invoke("notif", {{"notif_body", "a b; \"c\" $(touch x) `y`"}}, 10s);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_bytes, "a b; \"c\" $(touch x) `y`|");
}

// cat ends only when its input is closed, so the input must be both fed and closed. The second
// command writes 300000 bytes to each stream, more than a Linux pipe holds by default (65536);
// reading one stream to its end before the other would leave both sides waiting.
TEST(SessionRuntime, InputIsFedAndLargeOutputsDoNotBlock) {
  auto rt = runtime_with(role("cat"),
                         role("sh -c \"head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2\""));
  auto echoed = rt.invoke_bounded("notif", {}, 10s, std::string_view("hello"));
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ(echoed->stdout_bytes, "hello");
  auto big = rt.invoke("self", {}, 10s);
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ(big->stdout_bytes.size(), 300000u);
  EXPECT_EQ(big->stderr_bytes.size(), 300000u);
}

// The input of 1048576 bytes is more than a pipe takes by default, and the program exits without
// reading it. The failed write must neither block, nor end this process through SIGPIPE, nor turn
// status 0 into an error.
TEST(SessionRuntime, InputNeverReadDoesNotBlock) {
  auto rt = runtime_with(role("true"));
  auto out = rt.invoke_bounded("notif", {}, 10s, std::string(1 << 20, 'x'));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->status, 0);
}

// The shell puts a sleep in the background, records its pid and waits. Killing the shell alone
// would leave that sleep running for 30 seconds, so its end shows that the signal reached the
// group. The error names the command with {out} already filled in.
TEST(SessionRuntime, TimeOutKillsTheWholeProcessGroup) {
  ScratchDir tmp;
  auto pid_file = tmp.path() / "grandchild";
  auto rt = runtime_with(role("sh -c \"sleep 30 & echo $! > $0; wait\" {out}"));
  auto out = rt.invoke("notif", {{"out", pid_file.string()}}, 300ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "bounded invocation timed out after 300ms (killed): sh -c "
            "\"sleep 30 & echo $! > $0; wait\" " +
                pid_file.string());
  std::string text = read_file(pid_file);
  // std::stol throws on an empty text, so the test stops here if the shell did not get as far as
  // writing the pid.
  ASSERT_FALSE(text.empty());
  pid_t grandchild = static_cast<pid_t>(std::stol(text));
  EXPECT_TRUE(eventually([&] { return process_ended(grandchild); }));
}

// Zero is a real bound that has already run out, not a way to ask for no limit.
TEST(SessionRuntime, ZeroTimeOutEndsARunningProcess) {
  auto rt = runtime_with(role("sleep 30"));
  auto out = rt.invoke("notif", {}, 0ns);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, RuntimeError::Kind::Timeout);
}

struct RefusedCase {
  const char* name;
  SessionRole role;
  Vars vars;
  std::string expected;
};

class RefusedValues : public ::testing::TestWithParam<RefusedCase> {};

// The programs named here would start normally, so an error can only come from the check of the
// role's values.
TEST_P(RefusedValues, AreSpawnErrorsBeforeAnythingRuns) {
  auto rt = runtime_with(GetParam().role);
  auto out = rt.spawn("notif", GetParam().vars);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), GetParam().expected);
}

SessionRole with_env(std::vector<std::string> remove, std::optional<std::string> guard) {
  SessionRole r = role("true");
  r.env_remove = std::move(remove);
  r.recursion_guard_env = std::move(guard);
  return r;
}

SessionRole with_cwd(std::string cwd) {
  SessionRole r = role("true");
  r.cwd = std::move(cwd);
  return r;
}

// The explicit lengths keep the NUL bytes: without them "a\0b" would shrink to "a", and "/\0tmp"
// to "/", a valid directory. An environment name is refused when it is empty or holds '=' or NUL,
// and the message says which field it came from. A missing key in cwd is reported with the same
// wording as one in the command.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedValues,
    ::testing::Values(
        RefusedCase{"nul_in_argument",
                    role("echo {v}"),
                    {{"v", std::string("a\0b", 3)}},
                    "failed to spawn session: command argument holds a NUL byte"},
        RefusedCase{"nul_in_cwd",
                    with_cwd("{v}"),
                    {{"v", std::string("/\0tmp", 5)}},
                    "failed to spawn session: working directory holds a NUL byte"},
        RefusedCase{"cwd_missing_key",
                    with_cwd("{home}/x"),
                    {},
                    "no value for substitution key {home} in command: {home}/x"},
        RefusedCase{"empty_env_name",
                    with_env({""}, std::nullopt),
                    {},
                    "failed to spawn session: invalid environment variable name in env_remove"},
        RefusedCase{"env_name_with_equals",
                    with_env({"A=B"}, std::nullopt),
                    {},
                    "failed to spawn session: invalid environment variable name in env_remove"},
        RefusedCase{"guard_with_nul",
                    with_env({}, std::string("G\0", 2)),
                    {},
                    "failed to spawn session: invalid environment variable name in "
                    "recursion_guard_env"}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty files are enough, since only their presence counts. "tool" is found as tool.exe;
// "tool.cmd" matches nothing in the directory and comes back as given, as does the absolute path.
TEST(ResolveProgram, SourceDirectoryFirstThenExeThenUnchanged) {
  ScratchDir tmp;
  tmp.write("tool.exe", "");
  tmp.write("bin/run", "");
  EXPECT_EQ(resolve_program("bin/run", tmp.path()), (tmp.path() / "bin/run").string());
  EXPECT_EQ(resolve_program("tool", tmp.path()), (tmp.path() / "tool.exe").string());
  EXPECT_EQ(resolve_program("tool.cmd", tmp.path()), "tool.cmd");
  EXPECT_EQ(resolve_program("/bin/sh", tmp.path()), "/bin/sh");
}

}  // namespace
}  // namespace qel::runtime
