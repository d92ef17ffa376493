/*
 * Builds the event lines meant for a hosted shell, queues them in the shell's spool and types
 * pending rows into its broker session. Queuing and typing are separate steps: spool_to_shell
 * needs no broker, and a later delivery picks up whatever is still pending. A delivery lists the
 * pending rows first, then connects, finds the session by its endpoint, attaches to it and sends
 * the rows one at a time, waiting for each answer before the next. A row is marked only after its
 * acknowledgement, so a failure before that leaves it and the rows behind it for a later call.
 */
#include "qel/daemon/shell/shellchan.hpp"

#include <limits>
#include <variant>

#include "qel/base/crypto.hpp"
#include "qel/base/json_writer.hpp"
#include "qel/daemon/client/brain_conn.hpp"
#include "qel/daemon/shell/link_token.hpp"
#include "qel/identity/event.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/spool.hpp"

namespace qel::daemon {
namespace {

// The separator goes in front of a name once there is text before it: {"a", "b"} gives "a, b", and
// an empty list gives an empty string, so the messages built from it show "[]".
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The span borrows the text, so the text must outlive its use; deliver_spooled keeps each line in
// a named local for this reason.
std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string shell_endpoint(std::string_view owner, std::string_view shell) {
  return std::string(owner) + "/shells/" + std::string(shell);
}

std::string shell_command_event(std::string_view owner, std::string_view op,
                                const json::Value& args) {
  return identity::render_event("shell_command",
                                {{"from", std::string(owner)}, {"op", std::string(op)}},
                                json::to_text(args));
}

std::string shell_close_event(std::string_view owner, std::string_view body) {
  return identity::render_event("shell_close", {{"from", std::string(owner)}}, body);
}

std::string drive_event(std::string_view owner, std::string_view drive_type,
                        std::string_view payload) {
  return identity::render_event(
      "drive", {{"from", std::string(owner)}, {"drive-type", std::string(drive_type)}}, payload);
}

std::array<uint8_t, 32> link_key(std::string_view token) {
  return sha256_digest(bytes_of(token));
}

// The digest covers exactly the event text that follows the first space. Hex digits hold no space,
// so a reader can split there even though the event has spaces of its own.
std::string shell_close_proof(const std::array<uint8_t, 32>& key, std::string_view event) {
  return hmac_sha256_hex(key, event) + " " + std::string(event);
}

Result<json::Value, std::string> shell_op_args(const runtime::manifest::Shell& table,
                                               std::string_view op,
                                               const std::vector<std::string>& args) {
  auto found = table.capabilities.find(std::string(op));
  if (found == table.capabilities.end()) {
    std::vector<std::string> vocabulary;
    for (const auto& [name, capability] : table.capabilities) vocabulary.push_back(name);
    return Err{"unknown op '" + std::string(op) + "' — the shell's vocabulary is [" +
               joined(vocabulary) + "]"};
  }
  const std::vector<std::string>& names = found->second.args;
  // Checked before the loop below, which indexes names by argument position. With names [path,
  // mode], one argument "x" gives {"path": "x"}, while three arguments are refused here.
  if (args.size() > names.size()) {
    return Err{"op '" + std::string(op) + "' takes at most " + std::to_string(names.size()) +
               " arg(s) [" + joined(names) + "], got " + std::to_string(args.size())};
  }
  json::Value object = json::Value::object();
  for (size_t i = 0; i < args.size(); ++i) object.set(names[i], json::Value(args[i]));
  return object;
}

Status<std::string> spool_to_shell(const std::filesystem::path& owlery, std::string_view owner,
                                   std::string_view shell, std::string_view line) {
  auto queued = store::spool_enqueue(store::shell_dir(owlery, owner, shell), "", line);
  if (!queued.ok()) return Err{"spool: " + queued.error().to_string()};
  return {};
}

Result<uint64_t, std::string> ShellChannel::deliver_to_shell(const std::filesystem::path& owlery,
                                                             std::string_view owner,
                                                             std::string_view shell) {
  // The daemon is checked before the spool is looked at, so a failed start is reported even when
  // no row is pending.
  auto started = config_.ensure_daemon();
  if (!started.ok()) return Err{"daemon start: " + started.error().message};
  return deliver_spooled(config_.broker_name, owlery, owner, shell);
}

Result<uint64_t, std::string> ShellChannel::deliver_spooled(std::string_view broker_name,
                                                            const std::filesystem::path& owlery,
                                                            std::string_view owner,
                                                            std::string_view shell) {
  const auto dir = store::shell_dir(owlery, owner, shell);
  // The list is taken once: a row spooled while this delivery runs waits for the next call.
  auto rows = store::spool_pending(dir);
  if (!rows.ok()) return Err{"peek spool: " + rows.error().to_string()};
  if (rows->empty()) return uint64_t{0};

  auto conn = BrainConn::connect_with_reader_in(config_.socket_dir, broker_name,
                                                config_.ack_deadline, config_.logger);
  if (!conn.ok()) return Err{"broker connect: " + conn.error().message};
  auto sessions = conn->sessions();
  if (!sessions.ok()) return Err{"sessions: " + sessions.error().message};
  const std::string endpoint = shell_endpoint(owner, shell);
  std::optional<uint64_t> session;
  for (const auto& info : *sessions) {
    if (info.endpoint == endpoint) {
      session = info.session_id;
      break;
    }
  }
  if (!session) return Err{"no broker session for " + endpoint + " (shell offline?)"};
  // From the live edge: the shell's earlier output is of no use here.
  auto attached = conn->attach_control(*session, std::numeric_limits<uint64_t>::max());
  if (!attached.ok()) return Err{"attach: " + attached.error().message};

  uint64_t delivered = 0;
  for (const store::SpooledMessage& row : *rows) {
    const auto op_id = static_cast<uint64_t>(row.id);
    const std::string line = row.body + "\n";
    auto sent = conn->input_acked(op_id, bytes(line));
    if (!sent.ok()) {
      return Err{"send row " + std::to_string(row.id) + ": " + sent.error().message};
    }
    // Fixed once per row, outside the loop, so events that are skipped below do not extend the
    // wait.
    const auto deadline = conn->reply_deadline();
    // The broker acknowledges a line once it is queued for the program, and announces the
    // program's exit from another thread: a program that ends on the line it just read may
    // have its exit arrive before that line's acknowledgement. The exit still ends the
    // delivery, but the row's own answer (the broker always sends one) is awaited first, so a
    // line the program took is marked and never typed again into its next run.
    bool exited = false;
    const auto exited_error = [] { return Err{std::string("shell binary exited mid-delivery")}; };
    for (;;) {
      auto event = conn->recv_until(deadline);
      // Once the exit has been seen, a failed read is reported as the exit, which is the more
      // telling cause.
      if (!event.ok()) {
        if (exited) return exited_error();
        return Err{"read: " + event.error().message};
      }
      if (std::holds_alternative<ExitEvent>(*event)) {
        exited = true;
        continue;
      }
      if (const auto* error = std::get_if<ErrorEvent>(&*event)) {
        if (exited) return exited_error();
        return Err{"broker error: " + error->message};
      }
      const auto* applied = std::get_if<AppliedEvent>(&*event);
      // Other events, and acknowledgements of other operations, are passed over; the row id sent
      // as op_id is what ties an answer to its row.
      if (applied == nullptr || applied->op_id != op_id) continue;
      auto marked = store::spool_mark_delivered(dir, {row.id});
      if (!marked.ok()) return Err{"mark delivered: " + marked.error().to_string()};
      // Counted after the mark succeeds, so the number returned covers rows that were both typed
      // and marked.
      ++delivered;
      // With rows 1, 2 and 3 and an exit that arrives before the answer to row 2, row 2 is marked,
      // the error is returned here and row 3 stays pending.
      if (exited) return exited_error();
      break;
    }
  }
  return delivered;
}

}  // namespace qel::daemon
