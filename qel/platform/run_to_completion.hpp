#pragma once
// Runs a program to its end under a time-out, feeding its input and collecting both outputs.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/platform/child_process.hpp"
#include "qel/platform/process_spec.hpp"

namespace qel::platform {

struct CompletedRun {
  // The child's end. After a time-out it is the status the kill produced (or the child's own
  // when it had ended but something it started still held the output pipes open).
  ExitStatus status;
  std::string stdout_bytes;  // everything read from standard output, unchanged
  std::string stderr_bytes;  // everything read from standard error, unchanged
  // The run did not complete within the time-out: the process group was killed and reaped, and
  // the outputs hold what was read until then.
  bool timed_out = false;
};

// The spec's standard streams are replaced: standard input is a pipe fed with `stdin_bytes`
// and then closed (an empty text gives an input closed at once), or /dev/null when none is
// given; standard output and error are pipes. Input, both outputs and the child's end are
// served by one poll loop, so no size of output deadlocks. Output is held whole in memory.
//
// Errors are spawn failures and unexpected poll/wait failures (the group is killed and reaped
// first). Ignores SIGPIPE process-wide so that a child that stops reading its input cannot kill
// the daemon.
IoResult<CompletedRun> run_to_completion(const ProcessSpec& spec,
                                         std::optional<std::string_view> stdin_bytes,
                                         std::chrono::nanoseconds timeout);

}  // namespace qel::platform
