#pragma once
// The seed holder's answer to one rendezvous probe: the address of the daemon's main
// endpoint, so that the joiner can dial the daemon itself.

#include <string>

#include "qel/base/result.hpp"
#include "qel/net/quic/endpoint_error.hpp"
#include "qel/net/quic/quic_endpoint.hpp"
#include "qel/net/records/net_addr.hpp"

namespace qel::net {

inline constexpr size_t kMaxMeetProbe = 4096;

struct MeetError {
  enum class Kind { Endpoint, Protocol };
  Kind kind = Kind::Protocol;
  EndpointError endpoint;  // for Kind::Endpoint
  std::string text;        // for Kind::Protocol

  // "rendezvous meet: {}" or "rendezvous meet protocol error: {}".
  std::string to_string() const {
    return kind == Kind::Endpoint ? "rendezvous meet: " + endpoint.to_string()
                                  : "rendezvous meet protocol error: " + text;
  }
};

// The reply frame: the JSON length as an unsigned 32-bit big-endian number, then the JSON.
std::vector<uint8_t> meet_reply_frame(const NetAddr& addr);

// Serves exactly one probe connection on the meet endpoint and returns once the prober has
// closed it. Closing the endpoint ends a call that is still waiting.
Result<void, MeetError> serve_meet_probes(QuicEndpoint& meet, const NetAddr& announce);

}  // namespace qel::net
