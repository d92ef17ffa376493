#pragma once
// Trigger files: empty files in the data home's identity directory whose presence asks the pump
// to run a step at its next turn instead of waiting for the step's period. A rest transition
// requests them; the pump takes (deletes) them. Several requests before one take collapse into
// one; a request that lands just after a take is seen at the following turn.

#include <filesystem>

#include "qel/base/io_error.hpp"

namespace qel::daemon {

// identity/advertise-now: the registry step runs at the next turn.
std::filesystem::path advertise_now_path(const std::filesystem::path& identity_dir);
// identity/sync-pull-now: the sync step pulls context branches at the next turn.
std::filesystem::path sync_pull_now_path(const std::filesystem::path& identity_dir);

// Creates the identity directory when missing and touches the trigger file (a marker file: made
// empty when absent, never written through a link, never truncated, never waited on). What is
// found there instead of an empty file of its own (a link, a second name of another file, a
// FIFO, a file with content) is left alone and is the request's error, for the caller to
// report; the step still runs at its period, and at the next turn when the name is present.
IoStatus request_advertise_now(const std::filesystem::path& identity_dir);
IoStatus request_sync_pull_now(const std::filesystem::path& identity_dir);
IoStatus request_trigger_file(const std::filesystem::path& path);

// Deletes the trigger file: true when that succeeded (the trigger was set), false when there
// was none or it could not be deleted.
bool take_trigger_file(const std::filesystem::path& path);
bool take_sync_pull_now(const std::filesystem::path& path);

}  // namespace qel::daemon
