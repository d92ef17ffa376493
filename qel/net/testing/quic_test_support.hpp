#pragma once
// Shared helpers for the QUIC tests: endpoints bound on loopback with fresh keys.

#include <sodium.h>

#include <chrono>
#include <memory>
#include <string>

#include "qel/net/quic/alpn.hpp"
#include "qel/net/quic/quic_endpoint.hpp"

namespace qel::net::testing {

inline NodeSeed random_seed() {
  if (sodium_init() < 0) std::abort();
  NodeSeed seed;
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

inline std::chrono::steady_clock::time_point after(std::chrono::milliseconds ms) {
  return std::chrono::steady_clock::now() + ms;
}
// Long enough never to expire on a working loopback; only a hang reaches it.
inline std::chrono::steady_clock::time_point generous() {
  return after(std::chrono::seconds(20));
}

inline std::unique_ptr<QuicEndpoint> loopback_endpoint(std::vector<std::string> alpns = {
                                                           std::string(kAlpnNet),
                                                           std::string(kAlpnPair)}) {
  EndpointSpec spec;
  spec.secret_key = random_seed();
  spec.alpns = std::move(alpns);
  spec.bind_mode = kBindLoopback;
  auto ep = QuicEndpoint::bind(spec);
  if (!ep.ok()) std::abort();
  return std::move(*ep);
}

// The peer's address restricted to one family, to dial over 127.0.0.1 or ::1 on purpose.
inline NetAddr only_family(const NetAddr& addr, bool v6) {
  NetAddr out{addr.id, {}};
  for (const auto& ip : addr.ip_addrs())
    if (ip.v6 == v6) out.addrs.push_back(ip);
  return out;
}

inline std::vector<uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace qel::net::testing
