#include "qel/net/quic/quic_endpoint.hpp"

#include <algorithm>

#include "qel/net/lookup/lookup.hpp"
#include "qel/net/quic/quic_core.hpp"

namespace qel::net {

using detail::ConnState;

Result<std::unique_ptr<QuicEndpoint>, EndpointError> QuicEndpoint::bind(const EndpointSpec& spec) {
  auto core = QEL_TRY(detail::EndpointCore::bind(spec));
  std::unique_ptr<QuicEndpoint> ep(new QuicEndpoint(std::move(core)));
  // A loopback-only endpoint cannot be reached from the LAN, so it never announces itself there.
  bool lan = !spec.lan_lookup_off && spec.bind_mode != kBindLoopback;
  ep->lookup_ = PeerLookup::start(ep->addr(), ep->bound_addrs(), lan);
  return ep;
}

QuicEndpoint::QuicEndpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

QuicEndpoint::~QuicEndpoint() {
  close();
}

const NodeId& QuicEndpoint::id() const {
  return core_->identity->node_id();
}

std::vector<SocketAddr> QuicEndpoint::bound_addrs() const {
  return core_->bound;
}

NetAddr QuicEndpoint::addr() const {
  NetAddr out;
  out.id = id();
  for (const auto& a : core_->bound) {
    bool unspecified = a.ip == std::array<uint8_t, 16>{};
    if (unspecified) {
      // Bound on every interface: loopback is the one address we know is ours for sure.
      out.addrs.push_back(a.v6 ? SocketAddr::v6_loopback(a.port) : SocketAddr::v4_loopback(a.port));
    } else {
      out.addrs.push_back(a);
    }
  }
  out.normalize();
  return out;
}

Result<std::shared_ptr<QuicConnection>, EndpointError> QuicEndpoint::connect(
    const NetAddr& peer, const std::string& alpn, std::chrono::steady_clock::time_point deadline,
    std::stop_token stop) {
  if (stop.stop_requested()) return Err{EndpointError::connect("dial abandoned")};
  auto ips = peer.ip_addrs();
  if (ips.empty()) {
    std::shared_ptr<PeerLookup> lookup;
    {
      std::lock_guard lock(lookup_mu_);
      lookup = lookup_;
    }
    if (lookup) ips = lookup->resolve(peer.id, deadline, stop);
  }
  if (stop.stop_requested()) return Err{EndpointError::connect("dial abandoned")};
  if (ips.empty())
    return Err{EndpointError::connect("no direct address known for node " + node_id_hex(peer.id))};
  // Only addresses of a family this endpoint has a socket for can be dialed at all; the rest
  // would only take a share of the time below.
  const auto& bound = core_->bound;  // fixed once bound
  std::vector<SocketAddr> dialable;
  for (const auto& ip : ips)
    if (std::any_of(bound.begin(), bound.end(), [&](const SocketAddr& b) { return b.v6 == ip.v6; }))
      dialable.push_back(ip);
  if (dialable.empty())
    return Err{EndpointError::connect("no local socket for " + ips.front().to_string())};
  // One address after the other, IPv4 first as the list is sorted: an address that stays
  // silent (an old network, a family the path drops) gets an even share of the time left, so
  // the peer is still reached at the next one; the last address has all that remains.
  std::optional<EndpointError> last;
  for (std::size_t i = 0; i < dialable.size(); ++i) {
    const auto now = std::chrono::steady_clock::now();
    const std::size_t left = dialable.size() - i;
    const std::chrono::steady_clock::time_point until =
        left == 1 || deadline <= now ? deadline : now + (deadline - now) / static_cast<long>(left);
    auto dialed = connect_at(peer.id, dialable[i], alpn, until, stop);
    if (dialed.ok() || stop.stop_requested()) return dialed;
    last = dialed.error();
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return Err{*last};
}

Result<std::shared_ptr<QuicConnection>, EndpointError> QuicEndpoint::connect_at(
    const NodeId& peer, const SocketAddr& ip, const std::string& alpn,
    std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::shared_ptr<ConnState> cs;
  bool handshaking = false;
  {
    MutexLock lock(core_->mu);
    auto started = core_->start_connect(peer, ip, alpn);
    if (!started.ok()) return Err{started.error()};
    cs = std::move(*started);
    // The first flight leaves from this thread, which also arms the timer that resends it:
    // waking the network thread for either would add a thread hop to every dial. The network
    // thread is woken only if the flight could not be written and the connection closed.
    cs->write_packets(detail::monotonic_ns());
    core_->arm_timer();
    handshaking = cs->phase == ConnState::Phase::Handshaking;
  }
  if (!handshaking) core_->kick();
  // Wakes the wait below when a stop is asked for; made before the wait, as it runs at once on
  // this thread when the stop came first.
  std::stop_callback wake_on_stop(stop, [cs] {
    { MutexLock lock(cs->dial_mu); }
    cs->dial_cv.notify_all();
  });
  bool settled;
  {
    MutexLock lock(cs->dial_mu);
    cs->dial_cv.wait_until(lock.native(), deadline, [&]() REQUIRES(cs->dial_mu) {
      return cs->dial_settled || stop.stop_requested();
    });
    settled = cs->dial_settled;
  }
  // Confirmed and already closed again still counts as dialed: the caller learns of the close
  // from the connection, as it would a moment later anyway. `confirmed` is set before the dial
  // is settled and never cleared, so once settled it is read without EndpointCore::mu.
  if (settled && cs->confirmed) return std::make_shared<QuicConnection>(core_, cs);
  MutexLock lock(core_->mu);
  if (cs->confirmed) {  // just after the wait gave up
    lock.unlock();
    return std::make_shared<QuicConnection>(core_, cs);
  }
  if (cs->phase == ConnState::Phase::Handshaking) {  // called off, or out of time
    cs->close_requested = true;
    core_->mark_dirty(*cs);
    lock.unlock();
    core_->kick();
    if (stop.stop_requested()) return Err{EndpointError::connect("dial abandoned")};
    EndpointError err = EndpointError::connect("no confirmed handshake before the deadline");
    err.deadline_expired = true;
    return Err{err};
  }
  return Err{EndpointError::connect(cs->closed_text())};
}

std::optional<std::shared_ptr<QuicConnection>> QuicEndpoint::accept(
    std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(core_->mu);
  core_->cv.wait_until(lock.native(), deadline,
                       [&] { return !core_->accept_queue.empty() || core_->closed; });
  while (!core_->accept_queue.empty()) {
    auto cs = core_->accept_queue.front();
    core_->accept_queue.pop_front();
    cs->in_accept_queue = false;
    if (cs->phase != ConnState::Phase::Established) continue;
    lock.unlock();
    return std::make_shared<QuicConnection>(core_, cs);
  }
  return std::nullopt;
}

bool QuicEndpoint::is_closed() const {
  MutexLock lock(core_->mu);
  return core_->closed;
}

size_t QuicEndpoint::open_connections() const {
  MutexLock lock(core_->mu);
  return core_->conns.size();
}

void QuicEndpoint::close() {
  {
    std::lock_guard lock(lookup_mu_);
    lookup_.reset();  // the directory entry goes with the endpoint
  }
  core_->shutdown();
}

}  // namespace qel::net
