#pragma once
// The WAN message feed: a peer delivers messages to agents of this node, one WanMessage per
// line, and the feed runs each through the intake until the stream ends. Nothing is written
// back on the stream, and per-message outcomes are reported nowhere.
//
// The intake applies every message at most once per target by its op_id (the target's spool
// keeps the ids taken), and downgrades a "user-msg" EVENT to an ordinary msg EVENT unless its
// sender is registered as a gateway on the very node the stream comes from.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/io_error.hpp"
#include "qel/daemon/inbound/host_access.hpp"
#include "qel/daemon/inbound/inbound_routes.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/msg/delivery.hpp"
#include "qel/net/records/registry.hpp"
#include "qel/net/records/wan.hpp"
#include "qel/store/data_home.hpp"

namespace qel::daemon {

class RegistryHost;

// The outcome of one message; the codes are stable.
enum class WanIntake : uint8_t {
  Delivered = 0,  // handed to the running agent over its local socket
  Spooled = 1,    // stored in the target's spool
  Duplicate = 2,  // this op_id was already taken for this target
  Refused = 3,    // the asker is no member of this node's mesh, or the access rule denied it
  Failed = 4,     // no such local endpoint (or no safe name for one), or a spool error
};

std::string_view wan_intake_name(WanIntake intake);

// True when some row is the sender's registration as a gateway on `remote`.
bool attest_sender_node(const std::vector<net::Instance>& rows, std::string_view remote);

// The body unchanged, unless it is an EVENT of type "user-msg" from an unattested sender: then
// an EVENT of type msg with the same `from` attribute (empty when none) and body.
std::string downgrade_unattested(std::string_view body, bool attested);

// One message from `remote`, let in by the access rule of `home`; `owlery` is the directory of
// session directories (the owlery), which also holds the agent listing: targets are looked up and
// spooled to there.
WanIntake intake_wan_message(const net::WanMessage& message, std::string_view remote,
                             const store::DataHome& home, const std::filesystem::path& owlery,
                             const RegistryHost& registry, const msg::DeliveryLimits& limits = {},
                             OwnNodeId self = std::nullopt);

// Reads the stream to its end, counting the messages that decoded ("wan feed: {} record(s)").
// A broker error event or a failed link ends the feed with that error; what was taken stays.
IoResult<std::string> serve_wan_feed(InboundStream& stream, std::string_view remote,
                                     const store::DataHome& home,
                                     const std::filesystem::path& owlery,
                                     const RegistryHost& registry,
                                     const msg::DeliveryLimits& limits = {},
                                     OwnNodeId self = std::nullopt);

// The dispatcher's handler of the WAN feed route: the owlery of its directories as the agents
// registry, and its registry host.
InboundHandler wan_feed_handler();

}  // namespace qel::daemon
