#pragma once
// The shell-link host: one request {owner, shell_ref, action, args, op_id}, one reply
// {outcome, detail} with outcomes "ok", "fail", "no_shell" and "needs_approval", and the stream
// is finished. An asker the hosts' gate refuses for the owner sees the stream finished with no
// reply. Replies never carry the shell's link token, whatever text an error brought along.

#include <filesystem>
#include <memory>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/daemon/inbound/host_access.hpp"
#include "qel/daemon/inbound/inbound_routes.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/linkhost/link_outcome.hpp"
#include "qel/daemon/shell/shellhost.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon {

// Serves the stream's first request for `remote`, on the shells under `owlery` whose adapters,
// node key and grants are those of `home`. Link and send
// failures are the error.
IoResult<LinkOutcome> serve_shell_link(InboundStream& stream, std::string_view remote,
                                       const std::filesystem::path& owlery,
                                       const store::DataHome& home, ShellHost& shells,
                                       OwnNodeId self = std::nullopt);

// The dispatcher's handler of the shell-link route: the owlery of its directories, the rest
// from its data home.
InboundHandler shell_link_handler(std::shared_ptr<ShellHost> shells);

}  // namespace qel::daemon
