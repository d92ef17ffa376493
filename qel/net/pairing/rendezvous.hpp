#pragma once
// The rendezvous meet: a joiner that knows only a subnet's name finds a member through a
// short-lived endpoint whose identity both derive from the name and the 30-second step. The
// identity proves nothing (anyone who knows the name can compute it); the ceremony on the
// member's real address does the proving.

#include <array>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>

#include "qel/base/crypto.hpp"
#include "qel/base/result.hpp"
#include "qel/net/host/meet_responder.hpp"
#include "qel/net/quic/quic_endpoint.hpp"

namespace qel::net {

inline constexpr auto kMeetProbeTimeout = std::chrono::seconds(7);

Sha256Digest rendezvous_secret(std::string_view subnet, uint64_t step);
// The secrets of steps s-1 (saturating at 0), s and s+1.
std::array<Sha256Digest, 3> rendezvous_window(std::string_view subnet, uint64_t step);
NodeSeed meet_identity(const Sha256Digest& secret);

struct MeetBindSettings {
  RelaySetting relay = RelayDefault{};
  bool lan_lookup_off = true;
  BindMode bind_mode = kBindLoopback;
  uint16_t port = 0;
};

Result<std::unique_ptr<QuicEndpoint>, EndpointError> bind_meet_endpoint(
    std::string_view subnet, uint64_t step, const MeetBindSettings& settings);

// One probe: the member's main endpoint address, read from its meet endpoint at `addr`. A stop
// requested through `stop` ends it at once, its connection closed.
Result<NetAddr, MeetError> meet_probe(QuicEndpoint& endpoint, const NetAddr& addr,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::stop_token stop = {});

struct MeetTimeouts {
  std::chrono::milliseconds probe = kMeetProbeTimeout;
  std::chrono::milliseconds connect = kMeetProbeTimeout;
};

// Probes the three identities of the window at once; the first address to arrive is dialled
// on "qel-core/pair/0" and the other probes are dropped, so a silent identity adds nothing.
// When every probe fails the error is that of the last to finish.
Result<std::shared_ptr<QuicConnection>, MeetError> meet_join(QuicEndpoint& endpoint,
                                                             std::string_view subnet, uint64_t step,
                                                             const MeetTimeouts& timeouts = {});

}  // namespace qel::net
