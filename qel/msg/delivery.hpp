#pragma once
// Handing a message to a local agent: live over TCP to the address in the agent listing, else
// into the session's spool.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "qel/base/result.hpp"
#include "qel/store/sqlite_error.hpp"

namespace qel::msg {

enum class DeliveryOutcome { Delivered, Spooled, NoSuchSession, EmptyBody };

struct DeliveryLimits {
  std::chrono::milliseconds connect_timeout{2000};
  // An agent that accepts but never reads cannot hold the caller longer than this.
  std::chrono::milliseconds write_timeout{5000};
};

// The session has a `ready` marker and looks alive, in the session directories under `owlery`.
bool session_ready_in(const std::filesystem::path& owlery, std::string_view name);
// <session dir>/info.json exists.
bool session_dir_exists_in(const std::filesystem::path& owlery, std::string_view name);

// True when one frame (header `from`, payload `body`) was written to the agent `name` found in
// the agent listing under `owlery`. Only loopback addresses are followed. A refused connect to
// an agent whose process is gone removes its row.
bool deliver_to_agent(std::string_view name, std::string_view from, std::string_view body,
                      const std::filesystem::path& owlery, const DeliveryLimits& limits = {});

// Trims the body, checks the session, delivers live or spools. `owlery` is the directory
// of session directories, which also holds the agent listing: the session is looked up and
// spooled to there. A spool write that fails is returned as its error, never as Spooled.
Result<DeliveryOutcome, store::SqliteError> deliver_message(std::string_view name,
                                                            std::string_view from,
                                                            std::string_view body,
                                                            const std::filesystem::path& owlery,
                                                            const DeliveryLimits& limits = {});

}  // namespace qel::msg
