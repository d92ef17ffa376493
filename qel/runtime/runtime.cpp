/*
 * Turns a named session role and its substitution values into a child process. The three launch
 * methods share one path: prepare looks up the role and has build_session_command render the
 * command, resolve the program and gather the working directory and environment changes. Only a
 * finished spec reaches the platform layer, and a failure at any step comes back as a RuntimeError
 * before a process is started.
 */
#include "qel/runtime/runtime.hpp"

#include <sys/stat.h>

#include "qel/platform/run_to_completion.hpp"
#include "qel/platform/spawn_detached.hpp"

namespace qel::runtime {

namespace fs = std::filesystem;

namespace {

// stat follows symbolic links, so a link to a regular file counts. A directory, or a path that
// stat fails on, does not.
bool names_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

RuntimeError invalid_input(std::string what) {
  return RuntimeError::spawn(IoError::make(IoKind::InvalidInput, std::move(what)));
}

bool holds_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

bool is_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && !holds_nul(name);
}

// The role pointer comes from the lookup in the runtime's manifest, so use this value only while
// that runtime lives.
struct PreparedRole {
  const manifest::SessionRole* role = nullptr;
  platform::ProcessSpec spec;
};

RuntimeResult<PreparedRole> prepare(const AdapterRuntime& runtime, std::string_view name,
                                    const Vars& vars) {
  auto role = runtime.role(name);
  if (!role) return Err{std::move(role).error()};
  auto spec = build_session_command(runtime, **role, vars);
  if (!spec) return Err{std::move(spec).error()};
  return PreparedRole{*role, std::move(*spec)};
}

}  // namespace

std::string resolve_program(std::string_view program, const fs::path& source_dir) {
  // Joining an absolute program path discards source_dir, so such a path is tested as it stands.
  fs::path joined = source_dir / fs::path(std::string(program));
  if (names_regular_file(joined)) return joined.string();
  std::string last = fs::path(std::string(program)).filename().string();
  // The search starts at index 1 so that a leading dot is no extension: ".tool" is also tried as
  // ".tool.exe", while "tool.sh" is not given a suffix.
  bool has_extension = last.size() > 1 && last.find('.', 1) != std::string::npos;
  if (!has_extension) {
    fs::path with_exe = source_dir / fs::path(std::string(program) + ".exe");
    if (names_regular_file(with_exe)) return with_exe.string();
  }
  return std::string(program);
}

RuntimeResult<platform::ProcessSpec> build_session_command(const AdapterRuntime& runtime,
                                                           const manifest::SessionRole& role,
                                                           const Vars& vars) {
  auto words = render_command(role.command, vars);
  if (!words) return Err{std::move(words).error()};
  // A blank template yields no words, and front() below needs at least one.
  if (words->empty()) return Err{RuntimeError::empty_command()};
  platform::ProcessSpec spec;
  // Resolving after substitution lets the program name itself come from a key. Without a source
  // directory the word is left as rendered.
  if (runtime.source_dir()) words->front() = resolve_program(words->front(), *runtime.source_dir());
  for (const std::string& word : *words) {
    // exec would silently cut the argument at the NUL.
    if (holds_nul(word)) return Err{invalid_input("command argument holds a NUL byte")};
  }
  spec.argv = std::move(*words);
  if (role.cwd) {
    auto cwd = substitute_keys(*role.cwd, vars);
    // The error carries the cwd template where a command text usually stands, so the message shows
    // the text that lacks the key.
    if (!cwd) return Err{RuntimeError::missing_key(std::move(cwd).error().key, *role.cwd)};
    if (holds_nul(*cwd)) return Err{invalid_input("working directory holds a NUL byte")};
    spec.cwd = fs::path(std::move(*cwd));
  }
  for (const std::string& name : role.env_remove) {
    if (!is_env_name(name))
      return Err{invalid_input("invalid environment variable name in env_remove")};
    spec.unset_env(name);
  }
  if (role.recursion_guard_env) {
    if (!is_env_name(*role.recursion_guard_env))
      return Err{invalid_input("invalid environment variable name in recursion_guard_env")};
    spec.set_env(*role.recursion_guard_env, "1");
  }
  return spec;
}

// Scans the roles in order and returns the first exact match.
RuntimeResult<const manifest::SessionRole*> AdapterRuntime::role(std::string_view name) const {
  for (const auto& [role_name, role] : manifest_.session.roles()) {
    if (role_name == name) return role;
  }
  return Err{RuntimeError::no_role(std::string(name))};
}

RuntimeResult<uint32_t> AdapterRuntime::spawn_detached(std::string_view role,
                                                       const Vars& vars) const {
  auto prepared = prepare(*this, role, vars);
  if (!prepared) return Err{std::move(prepared).error()};
  auto pid = platform::spawn_detached(prepared->spec);
  if (!pid) return Err{RuntimeError::spawn(std::move(pid).error())};
  return *pid;
}

RuntimeResult<SpawnedSession> AdapterRuntime::spawn(std::string_view role, const Vars& vars) const {
  auto prepared = prepare(*this, role, vars);
  if (!prepared) return Err{std::move(prepared).error()};
  auto child = platform::ChildProcess::spawn(prepared->spec);
  if (!child) return Err{RuntimeError::spawn(std::move(child).error())};
  // The pid is read before the child is moved into the result, because a moved-from child can't be
  // relied on to report it.
  uint32_t pid = child->pid();
  return SpawnedSession{std::move(*child), pid};
}

RuntimeResult<InvocationOutput> AdapterRuntime::invoke_bounded(
    std::string_view role, const Vars& vars, std::chrono::nanoseconds timeout,
    std::optional<std::string_view> input) const {
  auto prepared = prepare(*this, role, vars);
  if (!prepared) return Err{std::move(prepared).error()};
  // The command as one text names the invocation in a time-out error.
  auto command_text = substitute_keys(prepared->role->command, vars);
  if (!command_text)
    return Err{
        RuntimeError::missing_key(std::move(command_text).error().key, prepared->role->command)};
  auto run = platform::run_to_completion(prepared->spec, input, timeout);
  if (!run) return Err{RuntimeError::spawn(std::move(run).error())};
  // Tested before the exit status, so a run killed at its time limit is reported as Timeout and
  // not as a signal status.
  if (run->timed_out) return Err{RuntimeError::timed_out(std::move(*command_text), timeout)};
  InvocationOutput out;
  // Exit code 3 gives 3, and an end by SIGKILL (9) gives 137. With neither a code nor a signal the
  // result is 128.
  out.status = run->status.code ? *run->status.code : 128 + run->status.signal.value_or(0);
  out.stdout_bytes = std::move(run->stdout_bytes);
  out.stderr_bytes = std::move(run->stderr_bytes);
  return out;
}

}  // namespace qel::runtime
