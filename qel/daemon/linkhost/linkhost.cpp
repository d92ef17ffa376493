/*
 * Answers one shell-link stream from start to end. The request is read and put to the hosts' gate
 * before any shell is looked up, then the action runs and yields both the reply and the outcome.
 * The parked link token is read on both sides of the action, and both texts are stripped of it
 * before the reply is sent.
 */
#include "qel/daemon/linkhost/linkhost.hpp"

#include <optional>
#include <set>
#include <string>

#include "qel/daemon/inbound/host_access.hpp"
#include "qel/daemon/inbound/host_request.hpp"
#include "qel/daemon/linkhost/link_actions.hpp"
#include "qel/daemon/shell/link_token.hpp"
#include "qel/net/records/shell_link.hpp"
#include "qel/store/session_dir.hpp"

namespace qel::daemon {
namespace {

constexpr std::string_view kRedacted = "[link token]";

// The link token parked for the shell the request names, if any.
std::optional<std::string> parked_token(const std::filesystem::path& owlery, std::string_view owner,
                                        std::string_view shell_ref) {
  // The owner comes from the peer and becomes part of a path, so a name such as "../bob" must stop
  // here.
  if (!store::is_single_component(owner)) return std::nullopt;
  auto shell = store::resolve_shell(owlery, owner, shell_ref);
  if (!shell) return std::nullopt;
  return read_link_token(store::shell_dir(owlery, owner, shell->first));
}

void redact(std::string& text, const std::set<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // The search goes on behind the inserted marker, so replaced text is not scanned again.
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size()))
      text.replace(at, secret.size(), kRedacted);
  }
}

}  // namespace

IoResult<LinkOutcome> serve_shell_link(InboundStream& stream, std::string_view remote,
                                       const std::filesystem::path& owlery,
                                       const store::DataHome& home, ShellHost& shells,
                                       OwnNodeId self) {
  auto request = QEL_TRY(read_request_record<net::ShellLinkRecord>(stream));
  if (!request) return LinkOutcome{LinkOutcome::BadRequest{std::string(kStreamEndedBeforeRequest)}};
  if (host_refuses(home, request->owner, remote, false, self)) {
    QEL_TRY(stream.finish());
    return LinkOutcome{LinkOutcome::Refused{}};
  }

  // The token before the action and the one a relink parks: an error text that carried either
  // never reaches the peer.
  std::set<std::string> secrets;
  if (auto token = parked_token(owlery, request->owner, request->shell_ref)) secrets.insert(*token);
  auto [reply, outcome] =
      run_shell_link_action(shells, owlery, home, request->owner, request->shell_ref,
                            request->action, request->args, request->op_id);
  // A relink may have parked a new token by now; an unchanged one adds nothing to the set.
  if (auto token = parked_token(owlery, request->owner, request->shell_ref)) secrets.insert(*token);
  redact(std::get<net::ShellLinkReply>(reply.value).detail, secrets);
  std::visit(
      [&](auto& v) {
        // Refused has no detail, and the requires test skips it.
        if constexpr (requires { v.detail; }) redact(v.detail, secrets);
      },
      outcome.value);

  // A failed send becomes the result in place of the outcome, though the action has already run.
  QEL_TRY(stream.send_record(reply, true));
  return outcome;
}

InboundHandler shell_link_handler(std::shared_ptr<ShellHost> shells) {
  // The captured pointer keeps the ShellHost alive as long as the handler.
  return [shells = std::move(shells)](InboundCall& call) {
    return DispatchOutcome::from(serve_shell_link(call.stream, call.remote, call.dirs.owlery,
                                                  call.home, *shells, own_node_id_of(call.self)));
  };
}

}  // namespace qel::daemon
