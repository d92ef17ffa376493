/*
 * Carries out a peer's request on a shell and returns two things together: the reply record for
 * the peer and the outcome to report here. run_shell_link_action picks a wrapper by the action's
 * name; the wrapper calls relink_shell, spool_shell_command or drive_shell and turns a LinkError
 * into a reply. Those three start with find_shell_instance, so owner, record and adapter are
 * checked before anything is launched, spooled or written. A cmd may go on to wake the shell and
 * type the pending lines into it, and what happens there only adds to the reply's detail.
 */
#include "qel/daemon/linkhost/link_actions.hpp"

#include <algorithm>

#include "qel/base/debug_quote.hpp"
#include "qel/daemon/shell/hubs.hpp"
#include "qel/daemon/shell/link_token.hpp"
#include "qel/daemon/shell/shellchan.hpp"
#include "qel/runtime/adapter_catalog.hpp"
#include "qel/store/node_secret.hpp"
#include "qel/store/session_dir.hpp"

namespace qel::daemon {
namespace {

using Kind = LinkError::Kind;
using runtime::manifest::CommandReceipt;
using runtime::manifest::ShellApproval;

// The separator goes between items only: no items give an empty string, and a single item comes
// back unchanged.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// The peer gets the bare status with an empty detail; the text "no shell" goes into the outcome
// alone. An owner that is no single path component ends here too, since find_shell_instance
// reports it as NoInstance.
std::pair<net::ShellLinkRecord, LinkOutcome> no_shell() {
  return {link_reply("no_shell", ""), LinkOutcome{LinkOutcome::Failed{"no shell"}}};
}
std::pair<net::ShellLinkRecord, LinkOutcome> failed(const LinkError& error) {
  const std::string text = error.to_string();
  return {link_reply("fail", text), LinkOutcome{LinkOutcome::Failed{text}}};
}
std::pair<net::ShellLinkRecord, LinkOutcome> ok(std::string detail) {
  return {link_reply("ok", detail), LinkOutcome{LinkOutcome::Ok{detail}}};
}
// The peer sees the same "fail" as for an action that was tried and failed; only the outcome tells
// the two apart.
std::pair<net::ShellLinkRecord, LinkOutcome> bad_request(std::string detail) {
  return {link_reply("fail", detail), LinkOutcome{LinkOutcome::BadRequest{detail}}};
}

std::pair<net::ShellLinkRecord, LinkOutcome> relink_action(ShellHost& shells,
                                                           const std::filesystem::path& owlery,
                                                           const store::DataHome& home,
                                                           std::string_view owner,
                                                           std::string_view shell_ref) {
  auto relinked = relink_shell(shells, owlery, home, owner, shell_ref);
  if (relinked) {
    return ok("relinked " + relinked->first + " pid=" + std::to_string(relinked->second) +
              " (online at bind)");
  }
  // The state asked for is already there, so this is a success and a repeated relink does not read
  // as a failure.
  if (relinked.error().kind == Kind::AlreadyOnline) return ok("already online");
  if (relinked.error().kind == Kind::NoInstance) return no_shell();
  return failed(relinked.error());
}

std::pair<net::ShellLinkRecord, LinkOutcome> cmd_action(
    ShellHost& shells, const std::filesystem::path& owlery, const store::DataHome& home,
    std::string_view owner, std::string_view shell_ref, const std::vector<std::string>& args) {
  // Also what makes front() and begin() + 1 below valid.
  if (args.empty()) return bad_request("cmd action needs <op> [args…]");
  const std::string& op = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  auto spooled = spool_shell_command(owlery, home, owner, shell_ref, op, rest);
  if (!spooled) {
    const LinkError& error = spooled.error();
    if (error.kind == Kind::NoInstance) return no_shell();
    // The text of this error is the name of the grant, such as "shell-act:reset" for the op
    // "reset". The peer gets a status of its own for it, while the outcome is a plain Failed.
    // Nothing has been spooled at this point, so the command has to be sent again after the
    // approval.
    if (error.kind == Kind::NeedsApproval) {
      const std::string detail = "op needs approval on the shell's node (" + error.text +
                                 "); approve there, then re-drive";
      return {link_reply("needs_approval", detail), LinkOutcome{LinkOutcome::Failed{detail}}};
    }
    return failed(error);
  }
  const auto& [name, table] = *spooled;
  std::string detail = "spooled op=" + op + " at " + name;
  // The record is read again because the shell may have come online since the checks, and by the
  // resolved name, since shell_ref may be an alias. A shell that is offline and not persistent is
  // not woken; its line is left in the spool.
  auto record = store::resolve_shell(owlery, owner, name);
  if (record && record->second.status != "online" && table.persistent) {
    auto woke = relink_shell(shells, owlery, home, owner, name);
    // relink_shell tests the status once more, so a shell that came online in between gives
    // AlreadyOnline. That needs no wake and adds nothing to the detail.
    if (woke) {
      detail += "; woke binary pid=" + std::to_string(woke->second);
    } else if (woke.error().kind != Kind::AlreadyOnline) {
      detail += "; wake failed: " + woke.error().to_string();
    }
  }
  // The line is already spooled, so a failed delivery is noted and the reply stays "ok". After a
  // wake and a delivery the detail reads, for example, "spooled op=reset at lamp; woke binary
  // pid=41; 1 frame(s) via stdin".
  if (table.command_receipt == CommandReceipt::Stdin) {
    auto typed = shells.channel().deliver_to_shell(owlery, owner, name);
    if (typed) {
      detail += "; " + std::to_string(*typed) + " frame(s) via stdin";
    } else {
      detail += "; stdin pending: " + typed.error();
    }
  }
  return ok(std::move(detail));
}

std::pair<net::ShellLinkRecord, LinkOutcome> drive_action(
    ShellHost& shells, const std::filesystem::path& owlery, const store::DataHome& home,
    std::string_view owner, std::string_view shell_ref, const std::vector<std::string>& args) {
  if (args.empty()) return bad_request("drive action needs <drive-type> <payload>");
  const std::string& type = args.front();
  // The words after the type are put back together with single spaces: {"pose", "arm", "up"} gives
  // the type "pose" and the payload "arm up". A type alone gives an empty payload, which is not
  // refused here.
  const std::string payload = joined({args.begin() + 1, args.end()}, " ");
  auto driven = drive_shell(shells, owlery, home, owner, shell_ref, type, payload);
  if (!driven) {
    if (driven.error().kind == Kind::NoInstance) return no_shell();
    return failed(driven.error());
  }
  const auto& [name, live] = *driven;
  // A drive dropped because the shell is offline is still answered "ok"; the detail is what tells
  // the peer that nothing was written.
  if (live) return ok("drove " + name + " type=" + type + " (live slot, latest-wins)");
  return ok("dropped " + name + " type=" + type + " (shell offline — drive never spools or wakes)");
}

}  // namespace

LinkResult<ShellInstance> find_shell_instance(const std::filesystem::path& owlery,
                                              const store::DataHome& home, std::string_view owner,
                                              std::string_view shell_ref) {
  // The owner becomes a path component of the shell's directory.
  if (!store::is_single_component(owner)) return Err{LinkError::of(Kind::NoInstance)};
  auto shell = store::resolve_shell(owlery, owner, shell_ref);
  if (!shell) return Err{LinkError::of(Kind::NoInstance)};
  auto& [name, record] = *shell;
  // An adapter that can't be loaded, is of another kind or has no shell table gives the same
  // AdapterInactive error with its name. The record is moved out only after this, because the
  // error still reads adapter_name from it.
  auto adapter = runtime::load_adapter(home.adapters_dir(), record.adapter_name);
  if (!adapter || adapter->manifest.adapter.kind != runtime::manifest::AdapterKind::Shell ||
      !adapter->manifest.shell)
    return Err{LinkError::of(Kind::AdapterInactive, record.adapter_name)};
  return ShellInstance{std::move(name), std::move(record), std::move(*adapter->manifest.shell)};
}

LinkResult<std::pair<std::string, uint32_t>> relink_shell(ShellHost& shells,
                                                          const std::filesystem::path& owlery,
                                                          const store::DataHome& home,
                                                          std::string_view owner,
                                                          std::string_view shell_ref) {
  ShellInstance shell = QEL_TRY(find_shell_instance(owlery, home, owner, shell_ref));
  // Only the exact text "online" blocks a launch; with any other status the shell is started.
  if (shell.record.status == "online") return Err{LinkError::of(Kind::AlreadyOnline)};
  auto pid = shells.launch_shell(owlery, owner, shell.name, shell.record.adapter_name, shell.table);
  if (!pid) return Err{LinkError::of(Kind::Io, "launch: " + pid.error())};
  return std::pair{shell.name, *pid};
}

Status<LinkError> approval_for(const ShellTable& table, std::string_view op, std::string_view owner,
                               std::string_view node_id, const store::GrantStore& grants) {
  // An op without a capability entry passes, so this is no test of whether the op exists.
  // spool_shell_command runs shell_op_args first for that.
  auto found = table.capabilities.find(op);
  if (found == table.capabilities.end()) return {};
  const runtime::manifest::ShellCapability& capability = found->second;
  if (capability.require_approval == ShellApproval::None) return {};
  const std::string name = "shell-act:" + std::string(op);
  // The grant must match in all four parts: name, owner, node and class key. An op marked to ask
  // each time does not reach the lookup, so it is refused even when such a grant exists.
  if (capability.require_approval == ShellApproval::Remembered &&
      grants.has_grant(name, owner, node_id, capability.class_key))
    return {};
  return Err{LinkError::of(Kind::NeedsApproval, name)};
}

Status<LinkError> check_op_approval(const ShellTable& table, std::string_view op,
                                    std::string_view owner, const store::DataHome& home) {
  // Repeats the first tests of approval_for so that an op which needs no approval reads neither
  // the node key nor the grants. The grants are loaded anew on each call that gets past this, so
  // an approval given meanwhile counts at the next try.
  auto found = table.capabilities.find(op);
  if (found == table.capabilities.end() || found->second.require_approval == ShellApproval::None)
    return {};
  return approval_for(table, op, owner, store::load_node_id(home.node_secret_path()).value_or(""),
                      store::GrantStore::load_from(home.grants_path()));
}

LinkResult<std::pair<std::string, ShellTable>> spool_shell_command(
    const std::filesystem::path& owlery, const store::DataHome& home, std::string_view owner,
    std::string_view shell_ref, std::string_view op, const std::vector<std::string>& args) {
  ShellInstance shell = QEL_TRY(find_shell_instance(owlery, home, owner, shell_ref));
  if (shell.table.command_receipt == CommandReceipt::Http)
    return Err{LinkError::of(Kind::UnsupportedReceipt)};
  // The key for the proof below is derived from this token, so without one no line can be made.
  const auto token = read_link_token(store::shell_dir(owlery, owner, shell.name));
  if (!token) return Err{LinkError::of(Kind::NoLinkToken)};
  auto arguments = shell_op_args(shell.table, op, args);
  if (!arguments) return Err{LinkError::of(Kind::BadOp, arguments.error())};
  // Comes after the arguments are checked, so a malformed op is reported as BadOp and nobody is
  // asked to approve it. It has to stay ahead of the spooling, which is the first step with an
  // effect.
  QEL_TRY(check_op_approval(shell.table, op, owner, home));
  const std::string event = shell_command_event(owner, op, *arguments);
  const std::string line = shell_close_proof(link_key(*token), event);
  auto spooled = spool_to_shell(owlery, owner, shell.name, line);
  if (!spooled) return Err{LinkError::of(Kind::Io, spooled.error())};
  return std::pair{std::move(shell.name), std::move(shell.table)};
}

LinkResult<PreparedDrive> prepare_drive(const std::filesystem::path& owlery,
                                        const store::DataHome& home, std::string_view owner,
                                        std::string_view shell_ref, std::string_view drive_type,
                                        std::string_view payload) {
  ShellInstance shell = QEL_TRY(find_shell_instance(owlery, home, owner, shell_ref));
  const auto& types = shell.table.drive.types;
  // Tested before the status, so an unknown type is an error even for an offline shell. With the
  // types pose and gaze, a drive of "wave" names 'wave' and lists [pose, gaze].
  if (std::find(types.begin(), types.end(), drive_type) == types.end())
    return Err{LinkError::of(Kind::BadOp, "unknown drive-type '" + std::string(drive_type) +
                                              "' — the shell's drive vocabulary is [" +
                                              joined(types, ", ") + "]")};
  // Token and frame stay empty here, and as the token is not read, an offline shell without one is
  // no error.
  if (shell.record.status != "online") return PreparedDrive{shell.name, false, {}, {}};
  auto token = read_link_token(store::shell_dir(owlery, owner, shell.name));
  if (!token) return Err{LinkError::of(Kind::NoLinkToken)};
  return PreparedDrive{shell.name, true, std::move(*token),
                       drive_event(owner, drive_type, payload)};
}

LinkResult<std::pair<std::string, bool>> drive_shell(
    ShellHost& shells, const std::filesystem::path& owlery, const store::DataHome& home,
    std::string_view owner, std::string_view shell_ref, std::string_view drive_type,
    std::string_view payload) {
  PreparedDrive drive = QEL_TRY(prepare_drive(owlery, home, owner, shell_ref, drive_type, payload));
  // Has to return before the hub is written to, since a drive that is not live carries neither
  // token nor frame.
  if (!drive.live) return std::pair{std::move(drive.name), false};
  const ShellHost::Config& config = shells.config();
  const HubSocket hub{config.socket_dir, config.sockets.drive, config.hub_io_bound};
  auto written = drive_hub_write(hub, owner, drive.name, drive.token, drive.frame);
  if (!written) return Err{LinkError::of(Kind::Io, "drive slot write: " + written.error().message)};
  return std::pair{std::move(drive.name), true};
}

net::ShellLinkRecord link_reply(std::string outcome, std::string detail) {
  return net::ShellLinkRecord{net::ShellLinkReply{std::move(outcome), std::move(detail)}};
}

std::pair<net::ShellLinkRecord, LinkOutcome> run_shell_link_action(
    ShellHost& shells, const std::filesystem::path& owlery, const store::DataHome& home,
    std::string_view owner, std::string_view shell_ref, std::string_view action,
    const std::vector<std::string>& args, std::string_view op_id) {
  // The names are matched exactly, case included, so "Relink" falls through to the bad request.
  // That message quotes the peer's text and is the only place where op_id is used.
  if (action == "relink") return relink_action(shells, owlery, home, owner, shell_ref);
  if (action == "cmd") return cmd_action(shells, owlery, home, owner, shell_ref, args);
  if (action == "drive") return drive_action(shells, owlery, home, owner, shell_ref, args);
  return bad_request("unknown shell-link action " + debug_quote(action) + " (op " +
                     std::string(op_id) + ")");
}

}  // namespace qel::daemon
