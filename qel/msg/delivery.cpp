/*
 * Decides whether a message goes live to a running agent or into the session's spool.
 * deliver_message trims the body, checks the name and the session, then tries deliver_to_agent;
 * whatever makes that fail, the message is spooled instead. The session name is checked before it
 * is made part of a path.
 */
#include "qel/msg/delivery.hpp"

#include <sys/stat.h>

#include "qel/base/text_trim.hpp"
#include "qel/msg/agent_address.hpp"
#include "qel/msg/tcp_connect.hpp"
#include "qel/msg/wire.hpp"
#include "qel/platform/process_probe.hpp"
#include "qel/store/agent_listing.hpp"
#include "qel/store/info.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/spool.hpp"

namespace qel::msg {
namespace fs = std::filesystem;

namespace {

// Follows symlinks, and counts any stat failure, a denied one included, as absent.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool session_ready_in(const fs::path& owlery, std::string_view name) {
  if (!store::check_session_name(name).ok()) return false;
  const fs::path dir = store::nest_path(owlery, name);
  if (!path_exists(dir / "ready")) return false;
  return store::session_looks_alive(dir);
}

bool session_dir_exists_in(const fs::path& owlery, std::string_view name) {
  if (!store::check_session_name(name).ok()) return false;
  return path_exists(store::info_json_path(store::nest_path(owlery, name)));
}

bool deliver_to_agent(std::string_view name, std::string_view from, std::string_view body,
                      const fs::path& owlery, const DeliveryLimits& limits) {
  auto text = store::agent_listing_address(owlery, name);
  if (!text) return false;
  auto address = parse_agent_address(*text);
  if (!address || !is_loopback(*address)) return false;
  auto conn = tcp_connect(*address, limits.connect_timeout);
  if (!conn.ok()) {
    auto pid = store::agent_listing_pid(owlery, name);
    // The row goes only when its pid is known and dead. An agent that is running but refuses the
    // connection keeps its row for the next message.
    if (pid && !platform::pid_alive(*pid)) (void)store::agent_listing_remove(owlery, name);
    return false;
  }
  // True means the frame was written, not that the agent has acted on it, since no reply is read.
  return write_msg_frame(conn->get(), from, body, limits.write_timeout).ok();
}

Result<DeliveryOutcome, store::SqliteError> deliver_message(std::string_view name,
                                                            std::string_view from,
                                                            std::string_view body,
                                                            const fs::path& owlery,
                                                            const DeliveryLimits& limits) {
  const std::string_view trimmed = trim_unicode_whitespace(body);
  if (trimmed.empty()) return DeliveryOutcome::EmptyBody;
  // A name that is no safe session name can have no session; this also keeps it from ever
  // becoming a path outside the owlery.
  if (!store::check_session_name(name).ok()) return DeliveryOutcome::NoSuchSession;
  // Either sign of a session is enough: one that is not ready but has an info.json still gets its
  // message, through the spool.
  if (!session_ready_in(owlery, name) && !session_dir_exists_in(owlery, name))
    return DeliveryOutcome::NoSuchSession;
  if (deliver_to_agent(name, from, trimmed, owlery, limits)) {
    return DeliveryOutcome::Delivered;
  }
  // QEL_TRY returns a spool error from here, so Spooled is reached only after the enqueue
  // succeeded.
  QEL_TRY(store::spool_enqueue(store::nest_path(owlery, name), from, trimmed));
  return DeliveryOutcome::Spooled;
}

}  // namespace qel::msg
