#pragma once
// The session runtime: turns a session role of a manifest, with substitution values, into a
// process: detached, handed back, or run to completion under a time-out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/result.hpp"
#include "qel/platform/child_process.hpp"
#include "qel/platform/process_spec.hpp"
#include "qel/runtime/command_template.hpp"
#include "qel/runtime/manifest/model.hpp"
#include "qel/runtime/runtime_error.hpp"

namespace qel::runtime {

template <class T>
using RuntimeResult = Result<T, RuntimeError>;

struct InvocationOutput {
  // The exit code; a process ended by a signal reports 128 + the signal number.
  int status = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

struct SpawnedSession {
  platform::ChildProcess process;
  uint32_t pid = 0;
};

class SessionRuntime {
 public:
  virtual ~SessionRuntime() = default;

  // Starts the role on its own: no handle is kept and it leaves no zombie.
  virtual RuntimeResult<uint32_t> spawn_detached(std::string_view role, const Vars& vars) const = 0;
  // Starts the role and hands its process to the caller.
  virtual RuntimeResult<SpawnedSession> spawn(std::string_view role, const Vars& vars) const = 0;
  // Runs the role to its end, feeding `input` and collecting both outputs; past `timeout` the
  // process and its whole process group are killed.
  virtual RuntimeResult<InvocationOutput> invoke_bounded(
      std::string_view role, const Vars& vars, std::chrono::nanoseconds timeout,
      std::optional<std::string_view> input) const = 0;

  RuntimeResult<InvocationOutput> invoke(std::string_view role, const Vars& vars,
                                         std::chrono::nanoseconds timeout) const {
    return invoke_bounded(role, vars, timeout, std::nullopt);
  }
};

class AdapterRuntime : public SessionRuntime {
 public:
  explicit AdapterRuntime(manifest::Manifest manifest) : manifest_(std::move(manifest)) {}
  AdapterRuntime(manifest::Manifest manifest, std::filesystem::path source_dir)
      : manifest_(std::move(manifest)), source_dir_(std::move(source_dir)) {}

  const manifest::Manifest& manifest() const { return manifest_; }
  const std::optional<std::filesystem::path>& source_dir() const { return source_dir_; }

  RuntimeResult<const manifest::SessionRole*> role(std::string_view name) const;

  RuntimeResult<uint32_t> spawn_detached(std::string_view role, const Vars& vars) const override;
  RuntimeResult<SpawnedSession> spawn(std::string_view role, const Vars& vars) const override;
  RuntimeResult<InvocationOutput> invoke_bounded(
      std::string_view role, const Vars& vars, std::chrono::nanoseconds timeout,
      std::optional<std::string_view> input) const override;

 private:
  manifest::Manifest manifest_;
  std::optional<std::filesystem::path> source_dir_;
};

// The process to create for a role: argv, working directory and environment changes. Values
// holding NUL and environment names that are empty or hold '=' or NUL are refused (Spawn with
// InvalidInput) rather than cut short or misread.
RuntimeResult<platform::ProcessSpec> build_session_command(const AdapterRuntime& runtime,
                                                           const manifest::SessionRole& role,
                                                           const Vars& vars);

// A program found in the source directory (as given, then with ".exe" when it has no
// extension), else the program text unchanged.
std::string resolve_program(std::string_view program, const std::filesystem::path& source_dir);

}  // namespace qel::runtime
