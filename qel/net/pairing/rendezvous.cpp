/*
 * Lets a joiner turn a subnet name into a connection to a member. Both sides derive the same
 * endpoint identity from the name and step: the member binds it, and the joiner probes it. A probe
 * returns the address of the member's main endpoint, which the joiner then dials for the ceremony.
 */
#include "qel/net/pairing/rendezvous.hpp"

#include <vector>

#include "qel/base/byte_writer.hpp"
#include "qel/net/pairing/first_success.hpp"
#include "qel/net/pairing/labels.hpp"
#include "qel/net/pairing/stream_io.hpp"
#include "qel/net/quic/alpn.hpp"

namespace qel::net {
namespace {

using Clock = std::chrono::steady_clock;

// The endpoint error stays empty here; failures to connect use the Endpoint kind and carry it
// instead.
MeetError protocol(std::string text) {
  return MeetError{MeetError::Kind::Protocol, {}, std::move(text)};
}

}  // namespace

// Joiner and member must hash identical bytes, so a change to the label, the field order or the
// encoding makes them unable to find each other.
Sha256Digest rendezvous_secret(std::string_view subnet, uint64_t step) {
  ByteWriter w;
  w.raw(labels::kRendezvous);
  w.field(subnet);
  w.u64(step);
  return sha256(w.bytes());
}

// At step 100 the joiner looks for 99, 100 and 101, which tolerates clocks a step apart. At step 0
// the first two are the same, since subtracting would wrap.
std::array<Sha256Digest, 3> rendezvous_window(std::string_view subnet, uint64_t step) {
  return {rendezvous_secret(subnet, step == 0 ? 0 : step - 1), rendezvous_secret(subnet, step),
          rendezvous_secret(subnet, step + 1)};
}

// The digest serves directly as the endpoint's key seed. Its own label keeps this hash separate
// from the secret's.
NodeSeed meet_identity(const Sha256Digest& secret) {
  ByteWriter w;
  w.raw(labels::kMeetIdentity);
  w.raw(secret);
  return sha256(w.bytes());
}

Result<std::unique_ptr<QuicEndpoint>, EndpointError> bind_meet_endpoint(
    std::string_view subnet, uint64_t step, const MeetBindSettings& settings) {
  EndpointSpec spec;
  spec.secret_key = meet_identity(rendezvous_secret(subnet, step));
  spec.relay = settings.relay;
  // Only the meet protocol is offered on this endpoint; pairing runs on the member's main
  // endpoint.
  spec.alpns = {std::string(kAlpnPairMeet)};
  spec.lan_lookup_off = settings.lan_lookup_off;
  spec.bind_mode = settings.bind_mode;
  spec.port = settings.port;
  return QuicEndpoint::bind(spec);
}

// The exchange is one probe byte and a finished send side, answered by a 4-byte big-endian length
// and that many bytes of address JSON. One deadline covers all the steps, so a slow one leaves
// less time for the rest.
Result<NetAddr, MeetError> meet_probe(QuicEndpoint& endpoint, const NetAddr& addr,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::stop_token stop) {
  auto conn = endpoint.connect(addr, std::string(kAlpnPairMeet), deadline, stop);
  if (!conn.ok()) return Err{MeetError{MeetError::Kind::Endpoint, conn.error(), {}}};
  // Every wait below ends when the connection closes.
  std::stop_callback close_on_stop(stop, [c = *conn] { c->close(); });
  auto stream = (*conn)->open_stream(deadline);
  if (!stream.ok()) return Err{protocol("open_bi: " + stream.error().message)};
  const uint8_t probe = 0x01;
  if (auto w = (*stream)->write({&probe, 1}, deadline); !w.ok())
    return Err{protocol("write probe: " + w.error().message)};
  if (auto f = (*stream)->finish(deadline); !f.ok())
    return Err{protocol("finish probe: " + f.error().message)};
  std::array<uint8_t, 4> len{};
  if (auto r = read_exact(**stream, len, deadline); !r.ok())
    return Err{protocol("read len: " + r.error().message)};
  uint32_t n = load_u32_be(len.data());
  // The length comes from the peer, so it is checked before a buffer of that size is allocated.
  if (n > kMaxMeetProbe) return Err{protocol("meet reply too large: " + std::to_string(n))};
  std::vector<uint8_t> body(n);
  if (auto r = read_exact(**stream, body, deadline); !r.ok())
    return Err{protocol("read addr: " + r.error().message)};
  auto decoded = net_addr_from_json(std::string_view(reinterpret_cast<char*>(body.data()), n));
  if (!decoded.ok()) return Err{protocol("decode addr: " + decoded.error())};
  (*conn)->close();  // "met": the member waits for this close
  return std::move(*decoded);
}

Result<std::shared_ptr<QuicConnection>, MeetError> meet_join(QuicEndpoint& endpoint,
                                                             std::string_view subnet, uint64_t step,
                                                             const MeetTimeouts& timeouts) {
  std::vector<NetAddr> targets;
  for (const auto& secret : rendezvous_window(subnet, step)) {
    NodeId id = node_id_from_seed(meet_identity(secret));
    // One invalid identity fails the whole join before any probe starts.
    if (!is_valid_node_id(id)) return Err{protocol("derived id invalid: " + node_id_hex(id))};
    // The address list is empty because the joiner knows only the identity; finding a route to it
    // is left to the endpoint.
    targets.push_back(NetAddr{id, {}});
  }
  const std::chrono::steady_clock::time_point probe_deadline = Clock::now() + timeouts.probe;
  std::vector<Attempt<NetAddr, MeetError>> probes;
  for (const auto& target : targets) {
    probes.push_back(
        [&endpoint, target, probe_deadline](std::stop_token stop) -> Result<NetAddr, MeetError> {
          auto got = meet_probe(endpoint, target, probe_deadline, stop);
          // Whatever error a probe ends with after the deadline is reported as a timeout, while an
          // answer that did arrive is kept even if it is late.
          if (!got.ok() && Clock::now() >= probe_deadline)
            return Err{protocol("meet probe timed out")};
          return got;
        });
  }
  // The first member to answer wins; the other probes are stopped and joined at once.
  auto found =
      QEL_TRY(first_success(std::move(probes), protocol("no thread for a rendezvous probe")));
  // The dial gets its own time limit, counted from here, so slow probes do not shorten it. With
  // the defaults each phase may take 7 seconds.
  auto conn = endpoint.connect(found, std::string(kAlpnPair), Clock::now() + timeouts.connect);
  if (!conn.ok()) return Err{MeetError{MeetError::Kind::Endpoint, conn.error(), {}}};
  return std::move(*conn);
}

}  // namespace qel::net
