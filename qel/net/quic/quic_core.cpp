// The endpoint's network thread: UDP sockets, epoll, one timer for the earliest connection
// deadline, routing of packets by destination connection id, and new incoming connections.

#include "qel/net/quic/quic_core.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>

namespace qel::net::detail {
namespace {

constexpr size_t kScidLen = 16;
constexpr size_t kMaxPendingHandshakes = 256;
constexpr size_t kMaxAcceptQueue = 256;
constexpr int kSocketBuffer = 4 * 1024 * 1024;
constexpr size_t kReadRounds = 4;  // recvmmsg calls per readable socket and turn
// Room for the most full-sized datagrams one UDP GSO send may carry (64 KiB in all).
constexpr size_t kTxBatchBytes = 65000;
constexpr uint64_t kEventSockets = 0;  // epoll data below this are socket indexes
constexpr uint64_t kEventWake = 1000;
constexpr uint64_t kEventTimer = 1001;

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

Result<int, std::string> open_udp(const SocketAddr& addr, SocketAddr& bound) {
  int fd = socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err{errno_text("socket")};
  int one = 1;
  if (addr.v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  int size = kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  enable_udp_gro(fd);
  sockaddr_storage ss;
  socklen_t len = addr.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    std::string text = errno_text(("bind " + addr.to_string()).c_str());
    close(fd);
    return Err{text};
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return fd;
}

std::vector<SocketAddr> bind_addresses(const EndpointSpec& spec) {
  if (spec.bind_mode == kBindLoopback)
    return {SocketAddr::v4_loopback(0), SocketAddr::v6_loopback(0)};
  SocketAddr any4, any6;
  any6.v6 = true;
  uint16_t port = spec.bind_mode == kBindDefault ? 0 : spec.port;
  any4.port = port;
  any6.port = port;
  return {any4, any6};
}

}  // namespace

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

Result<std::shared_ptr<EndpointCore>, EndpointError> EndpointCore::bind(const EndpointSpec& spec) {
  if (sodium_init() < 0) return Err{EndpointError::bind("libsodium failed to start")};
  auto identity = TlsIdentity::create(spec.secret_key);
  if (!identity.ok()) return Err{EndpointError::bind(identity.error())};
  std::shared_ptr<EndpointCore> core(new EndpointCore());
  core->identity = std::move(*identity);
  if (int rv = gnutls_priority_init(&core->priority, kTlsPriority, nullptr); rv < 0)
    return Err{EndpointError::bind(std::string("TLS priority: ") + gnutls_strerror(rv))};
  core->alpns = spec.alpns;
  core->present_client_certificate = spec.present_client_certificate;
  core->idle_timeout = spec.idle_timeout;
  core->keep_alive = spec.keep_alive;
  core->logger_ = or_stderr(spec.logger);
  core->epoll_pwait2_ = spec.epoll_pwait2 ? spec.epoll_pwait2 : ::epoll_pwait2;
  randombytes_buf(core->reset_secret, sizeof core->reset_secret);
  core->tx_batch.resize(kTxBatchBytes);

  for (const auto& addr : bind_addresses(spec)) {
    SocketAddr bound;
    auto fd = open_udp(addr, bound);
    if (!fd.ok()) return Err{EndpointError::bind(fd.error())};
    core->sockets_.push_back(*fd);
    core->bound.push_back(bound);
  }
  core->epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  core->event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  core->timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (core->epoll_fd_ < 0 || core->event_fd_ < 0 || core->timer_fd_ < 0)
    return Err{EndpointError::bind(errno_text("epoll"))};
  auto add = [&](int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return epoll_ctl(core->epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  for (size_t i = 0; i < core->sockets_.size(); ++i)
    if (!add(core->sockets_[i], kEventSockets + i))
      return Err{EndpointError::bind(errno_text("epoll_ctl"))};
  if (!add(core->event_fd_, kEventWake) || !add(core->timer_fd_, kEventTimer))
    return Err{EndpointError::bind(errno_text("epoll_ctl"))};

  core->thread_ = std::thread([raw = core.get()] { raw->run(); });
  pthread_setname_np(core->thread_.native_handle(), "qel-broker-net");
  return core;
}

EndpointCore::~EndpointCore() {
  shutdown();
  for (int fd : sockets_) close(fd);
  for (int fd : {epoll_fd_, event_fd_, timer_fd_})
    if (fd >= 0) close(fd);
  if (priority) gnutls_priority_deinit(priority);
}

void EndpointCore::shutdown() {
  {
    MutexLock lock(mu);
    stopping_ = true;
  }
  kick();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void EndpointCore::kick() {
  if (wake_pending_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(event_fd_, &one, sizeof one);
}

void EndpointCore::mark_dirty(ConnState& cs) {
  auto self = cs.shared_from_this();
  if (std::find(dirty.begin(), dirty.end(), self) == dirty.end()) dirty.push_back(self);
}

void EndpointCore::wake_stream(const std::shared_ptr<StreamState>& st) {
  if (st->wake_queued) return;
  st->wake_queued = true;
  stream_wakes.push_back(st);
}

void EndpointCore::send_packet(ConnState& cs, const uint8_t* data, size_t len) {
  // A full socket buffer loses the datagram; QUIC's recovery resends what mattered.
  sendto(sockets_[cs.socket_index], data, len, MSG_DONTWAIT,
         reinterpret_cast<const sockaddr*>(&cs.remote_sa), cs.remote_len);
}

void EndpointCore::send_packets(ConnState& cs, const uint8_t* data, size_t len, size_t segment) {
  sender_.send(sockets_[cs.socket_index], reinterpret_cast<const sockaddr*>(&cs.remote_sa),
               cs.remote_len, data, len, segment);
}

void EndpointCore::forget(ConnState& cs) {
  for (const auto& key : cs.cids) by_cid.erase(key);
  cs.cids.clear();
  std::erase_if(conns, [&](const auto& c) { return c.get() == &cs; });
  std::erase_if(accept_queue, [&](const auto& c) { return c.get() == &cs; });
}

Result<std::shared_ptr<ConnState>, EndpointError> EndpointCore::start_connect(
    const NodeId& peer, const SocketAddr& addr, const std::string& alpn) {
  if (closed) return Err{EndpointError::connect(failure.empty() ? "endpoint closed" : failure)};
  int index = -1;
  for (size_t i = 0; i < bound.size(); ++i)
    if (bound[i].v6 == addr.v6) index = static_cast<int>(i);
  if (index < 0) return Err{EndpointError::connect("no local socket for " + addr.to_string())};
  auto cs = std::make_shared<ConnState>();
  cs->core = this;
  cs->socket_index = index;
  cs->expected_peer = peer;
  cs->alpn = alpn;
  cs->local_len = bound[index].to_sockaddr(cs->local_sa);
  cs->remote_len = addr.to_sockaddr(cs->remote_sa);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&cs->local_sa), cs->local_len},
                   {reinterpret_cast<sockaddr*>(&cs->remote_sa), cs->remote_len},
                   nullptr};
  ngtcp2_cid dcid, scid;
  random_cid(dcid, 18);
  random_cid(scid, kScidLen);
  auto init = init_client(*cs, path, dcid, scid, monotonic_ns());
  if (!init.ok()) return Err{EndpointError::connect(init.error())};
  std::string key(reinterpret_cast<const char*>(scid.data), scid.datalen);
  cs->cids.push_back(key);
  by_cid[key] = cs;
  conns.push_back(cs);
  return cs;
}

void EndpointCore::accept_initial(int index, const sockaddr_storage& from, socklen_t from_len,
                                  const uint8_t* data, size_t len, uint64_t ts) {
  if (closed || alpns.empty()) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  size_t handshaking = std::count_if(conns.begin(), conns.end(), [](const auto& c) {
    return c->phase == ConnState::Phase::Handshaking;
  });
  if (handshaking >= kMaxPendingHandshakes || accept_queue.size() >= kMaxAcceptQueue) return;

  auto cs = std::make_shared<ConnState>();
  cs->core = this;
  cs->is_server = true;
  cs->socket_index = index;
  cs->local_len = bound[index].to_sockaddr(cs->local_sa);
  std::memcpy(&cs->remote_sa, &from, from_len);
  cs->remote_len = from_len;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&cs->local_sa), cs->local_len},
                   {reinterpret_cast<sockaddr*>(&cs->remote_sa), cs->remote_len},
                   nullptr};
  ngtcp2_cid scid;
  random_cid(scid, kScidLen);
  if (!init_server(*cs, path, hd, scid, ts).ok()) return;
  // The client keeps using its first DCID until it hears from us.
  for (const ngtcp2_cid* cid : {&hd.dcid, &scid}) {
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    cs->cids.push_back(key);
    by_cid[key] = cs;
  }
  conns.push_back(cs);
  cs->read_packet(path, data, len, ts);
}

void EndpointCore::on_socket_readable(int index, uint64_t ts) {
  for (size_t round = 0; round < kReadRounds; ++round) {
    const auto& batch = receiver_.receive(sockets_[index]);
    if (batch.empty()) return;  // drained (EAGAIN) or a transient error such as ICMP feedback
    for (const auto& d : batch)
      for (size_t off = 0; off < d.len; off += d.segment)
        route_datagram(index, d.from, d.from_len, d.data + off, std::min(d.segment, d.len - off),
                       ts);
  }
}

void EndpointCore::route_datagram(int index, const sockaddr_storage& from, socklen_t from_len,
                                  const uint8_t* data, size_t len, uint64_t ts) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
  if (rv != 0) return;  // version negotiation is not offered: one version only
  std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  auto it = by_cid.find(key);
  if (it == by_cid.end()) {
    accept_initial(index, from, from_len, data, len, ts);
    return;
  }
  auto cs = it->second;
  sockaddr_storage local = cs->local_sa;
  sockaddr_storage remote = from;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), cs->local_len},
                   {reinterpret_cast<sockaddr*>(&remote), from_len},
                   nullptr};
  cs->read_packet(path, data, len, ts);
}

uint64_t EndpointCore::earliest_expiry() const {
  uint64_t earliest = UINT64_MAX;
  for (const auto& cs : conns)
    if (cs->conn) earliest = std::min(earliest, ngtcp2_conn_get_expiry(cs->conn));
  return earliest;
}

void EndpointCore::arm_timer() {
  uint64_t earliest = earliest_expiry();
  if (earliest == armed_expiry_) return;
  armed_expiry_ = earliest;
  itimerspec spec{};
  if (earliest != UINT64_MAX) {
    uint64_t at = std::max<uint64_t>(earliest, 1);
    spec.it_value.tv_sec = static_cast<time_t>(at / 1000000000ull);
    spec.it_value.tv_nsec = static_cast<long>(at % 1000000000ull);
  }
  timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void EndpointCore::run_deferred() {
  std::vector<std::function<void()>> batch;
  {
    MutexLock lock(mu);
    batch.swap(deferred);
  }
  for (auto& fn : batch) fn();
}

int EndpointCore::wait_events(epoll_event* events, int max_events, uint64_t wake_at) {
  const uint64_t now = monotonic_ns();
  const uint64_t wait = wake_at == UINT64_MAX ? UINT64_MAX : wake_at > now ? wake_at - now : 0;
  if (!pwait2_missing_) {
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(wait / 1000000000ull);
    timeout.tv_nsec = static_cast<long>(wait % 1000000000ull);
    int n = epoll_pwait2_(epoll_fd_, events, max_events, wait == UINT64_MAX ? nullptr : &timeout,
                          nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    // Kernels before 5.11, and some sandboxes and memory checkers, lack the call.
    pwait2_missing_ = true;
    logger_->line("QUIC network thread: epoll_pwait2 unavailable, waiting with epoll_wait");
  }
  // Rounded up: a deadline less than a millisecond away is slept to, not spun on.
  int timeout_ms = -1;
  if (wait != UINT64_MAX) {
    const uint64_t ms = (wait + 999999) / 1000000;
    timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  return epoll_wait(epoll_fd_, events, max_events, timeout_ms);
}

void EndpointCore::run() {
  epoll_event events[16];
  // The network thread sleeps until the earliest connection deadline as its own epoll
  // timeout: the deadline moves on nearly every turn of a busy connection (pacing, delayed
  // acknowledgements), and re-arming a timer each time cost a syscall per packet. The timer
  // is left to threads that start a dial while this one sleeps.
  uint64_t wake_at = UINT64_MAX;
  std::vector<std::shared_ptr<StreamState>> wakes;
  bool wake_conn_waiters = false;
  // Wakes only those whose stream or connection changed: waking every waiter on every turn
  // costs the threads of idle streams a trip through the lock per packet.
  auto wake_waiters = [&] {
    if (wake_conn_waiters) cv.notify_all();
    for (auto& st : wakes) st->cv.notify_all();
    wakes.clear();
  };
  for (;;) {
    int n = wait_events(events, 16, wake_at);
    // A wait that fails for good ends the thread as a shutdown would, with the reason: every
    // waiter is woken, every connection closed with it, and later dials fail with it.
    std::string failed;
    if (n < 0) {
      if (errno != EINTR) {
        failed = "network thread stopped: " +
                 errno_text(pwait2_missing_ ? "epoll_wait" : "epoll_pwait2");
        logger_->line("QUIC " + failed);
      }
      n = 0;
    }
    bool stop = false;
    {
      MutexLock lock(mu);
      uint64_t ts = monotonic_ns();
      for (int i = 0; i < n; ++i) {
        uint64_t tag = events[i].data.u64;
        if (tag == kEventWake || tag == kEventTimer) {
          uint64_t drained;
          [[maybe_unused]] auto r =
              read(tag == kEventWake ? event_fd_ : timer_fd_, &drained, sizeof drained);
          // Cleared only after the drain, or a kick() landing between the two would be read
          // and lost while the flag stayed set, silencing every later kick(). Commands are
          // posted under `mu`, held here: one posted before this point is seen in this turn,
          // and the kick() of one posted later finds the flag clear and writes the eventfd.
          if (tag == kEventWake) wake_pending_.store(false);
        } else {
          on_socket_readable(static_cast<int>(tag - kEventSockets), ts);
        }
      }
      if (!failed.empty() && !stopping_) failure = failed;
      stop = stopping_ || !failed.empty();
      if (stop) {
        closed = true;
        auto all = conns;
        for (auto& cs : all) {
          cs->send_close(0, ts);
          cs->finalize(failure.empty() ? "endpoint closed" : failure);
        }
        accept_queue.clear();
        dirty.clear();
        conn_waiters_due = true;  // accept() looks at `closed`
      } else {
        auto all = conns;
        for (auto& cs : all) cs->handle_expiry(ts);
        auto batch = std::move(dirty);
        dirty.clear();
        for (auto& cs : batch) cs->write_packets(ts);
        wake_at = earliest_expiry();
      }
      wakes.swap(stream_wakes);
      for (auto& st : wakes) st->wake_queued = false;
      wake_conn_waiters = std::exchange(conn_waiters_due, false);
    }
    wake_waiters();
    run_deferred();
    if (stop) break;
  }
  {
    MutexLock lock(mu);
    wakes.swap(stream_wakes);
    for (auto& st : wakes) st->wake_queued = false;
  }
  wake_conn_waiters = true;
  wake_waiters();
  run_deferred();
}

}  // namespace qel::net::detail
