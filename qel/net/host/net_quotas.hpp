#pragma once
// What peers may make the network host hold, counted per remote (a node id, as its connection
// proved it), for all strangers together, and for the whole host. A stranger is a remote that is
// neither this node nor a member its roster knows: strangers mint keys freely, so their pool is
// small and apart from the members', and a stranger costs no more than its own small share of
// it. Past a quota a peer's new stream is refused at once (its end with no reply, and the peer is
// told to stop sending), a new connection is closed, and unread data makes the stream stop
// reading, so QUIC flow control holds the peer.

#include <cstddef>
#include <functional>
#include <string_view>

namespace qel::net {

struct RemoteQuota {
  // Streams the remote opened that the stream table still holds.
  size_t streams = 0;
  // What its streams keep that no reader has had, each chunk counted with its cost.
  size_t unread_bytes = 0;
  // Connections it opened that the host keeps (a seed proof under way counts).
  size_t connections = 0;
};

// What one stream keeps of what its peer sent, whoever the peer is.
struct StreamLimits {
  // Kept and not yet had by any reader: past it the stream stops reading.
  size_t unread_bytes = 1u << 20;
  // Kept of what readers had, for one that subscribes again from a chunk it missed.
  size_t replay_bytes = 1u << 20;
  // Held back by the subscriber of the moment before the stream stops reading.
  size_t pause_bytes = 16u << 20;
};

struct NetQuotas {
  RemoteQuota host{16384, 64u << 20, 1024};
  RemoteQuota per_member{4096, 16u << 20, 16};
  RemoteQuota per_stranger{32, 1u << 20, 2};
  RemoteQuota strangers{1024, 8u << 20, 64};
  StreamLimits stream;
};

// Whether a remote belongs to this node's mesh (this node itself is never asked). Called for
// every new connection and every new stream a peer opens, on the host's threads: it must be
// cheap and must not block.
using MemberTest = std::function<bool(std::string_view remote_id_hex)>;

}  // namespace qel::net
