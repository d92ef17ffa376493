#pragma once
// Everything a peer can make this daemon hold, and for how long, in one place: the network host's
// quotas and deadlines and the inbound dispatcher's shares and limits. The components keep their
// own configuration; the daemon fills it from these when it starts them.
//
// The sizes follow two rules. No two remotes fill a cap meant for all of them, so a third member
// is always served. Strangers (remotes this node's roster does not know) mint keys freely, so
// what all of them together may hold is small, apart from the members', and fixed however many
// keys they bring.

#include <chrono>
#include <cstddef>

#include "qel/daemon/inbound/first_request.hpp"
#include "qel/daemon/inbound/stream_workers.hpp"
#include "qel/net/host/net_quotas.hpp"
#include "qel/net/quic/endpoint_spec.hpp"

namespace qel::daemon {

// What the network host lets peers hold: stream-table rows, unread bytes and connections.
struct PeerNetBounds {
  net::NetQuotas quotas{
      // The whole host: four members' full shares, so that two never fill it, and small enough
      // that one listing of the table still fits in a reply frame.
      .host = {.streams = 16384, .unread_bytes = 64u << 20, .connections = 1024},
      // One member: a sync, a registry feed and every attachment and transfer it runs at once,
      // with room to spare; a quarter of the host's, whatever it does.
      .per_member = {.streams = 4096, .unread_bytes = 16u << 20, .connections = 16},
      // One stranger: what a pairing attempt or a probe needs, and no more.
      .per_stranger = {.streams = 32, .unread_bytes = 1u << 20, .connections = 2},
      // All strangers together, however many keys they mint: far below what members may take.
      .strangers = {.streams = 1024, .unread_bytes = 8u << 20, .connections = 64},
      .stream =
          {
              // A first line (1 MiB at most) fits unread; more waits behind QUIC flow control.
              .unread_bytes = 1u << 20,
              // Enough for a reader that comes back to pick up where it left off.
              .replay_bytes = 1u << 20,
              // A subscriber slower than its stream holds this much before the stream pauses.
              .pause_bytes = 16u << 20,
          },
  };
  // What a peer sent on a stream nobody read yet is kept this long once its connection has gone,
  // so the dispatcher can still serve a request whose peer has already left; then it is let go.
  std::chrono::milliseconds orphan_after{30000};
  // A connection idle this long ends: the peer's whole hold goes with it.
  std::chrono::milliseconds idle_timeout = net::kMaxIdleTimeout;
  // This side keeps a member's idle connection alive this often; a stranger's never, so an idle
  // stranger is gone after the idle timeout.
  std::chrono::milliseconds keep_alive = net::kKeepAliveInterval;
};

// What the inbound dispatcher lets peers hold: threads, queue places and time.
struct PeerInboundBounds {
  StreamShares shares{
      // Members' short requests: a few per member at once, so that four busy members still
      // leave threads for a fifth.
      .member_threads = 32,
      .per_member = 8,
      // Waiting for a thread: a member's burst (a pump round) waits rather than fails, and all
      // members' waiting streams stay a small, fixed cost; past it a stream is refused at once.
      .queued_per_member = 32,
      .queued_members = 128,
      // Strangers: their first line and a refusal or a probe's answer, on threads of their own,
      // so a flood of strangers never delays a member.
      .stranger_threads = 8,
      .per_stranger = 2,
      // Strangers never wait: a stranger's stream with no free thread is refused at once.
      .queued_per_stranger = 0,
      .queued_strangers = 0,
      // Attachments, shell links, feeds and transfers stay open by nature: a share of their own,
      // of which one remote takes at most a quarter, so two never fill it.
      .long_lived_threads = 64,
      .long_lived_per_remote = 16,
  };
  // The first line classifies a stream: the record codec's own line cap, and one deadline for
  // the whole line, so a peer that trickles a byte at a time is cut off.
  FirstLineLimits first_line{};
  // A feed read to its end that goes quiet this long is given up, with its thread.
  std::chrono::milliseconds feed_idle{60000};
};

struct PeerBounds {
  PeerNetBounds net;
  PeerInboundBounds inbound;
};

}  // namespace qel::daemon
