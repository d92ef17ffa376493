/*
 * Finds peers on the local network over IPv4 multicast, using one socket shared by a background
 * thread and by callers of resolve. Once start has joined the group, run answers queries for the
 * own id and stores what others announce in heard_, while resolve repeats its query and waits on
 * cv_ until an entry appears. The own id, announced addresses, port and descriptors are set before
 * the thread starts and stay unchanged until destruction, so they are read without a lock; mu_
 * guards heard_.
 */
#include "qel/net/lookup/lookup_lan.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qel/base/byte_writer.hpp"

namespace qel::net {
namespace {

constexpr uint8_t kMagic[4] = {'Q', 'E', 'L', 'L'};
constexpr uint8_t kVersion = 1;
// With this cap the largest message is 39 + 32 * 23 = 775 bytes, which fits one kMaxDatagram
// buffer.
constexpr size_t kMaxAnnounced = 32;
// recv cuts a longer datagram to this size, and 1500 bytes exceeds every valid length, so the
// decoder refuses it.
constexpr size_t kMaxDatagram = 1500;
// How long one resolve waits for an answer before the connect gives up on the LAN.
constexpr auto kQueryWait = std::chrono::milliseconds(1500);
// With a 1500 ms wait, an unanswered resolve sends about five queries, at roughly 0, 300, 600, 900
// and 1200 ms.
constexpr auto kQueryResend = std::chrono::milliseconds(300);

// getifaddrs may list an interface without an address; the null test here lets both callers read
// sa_family directly.
bool usable_interface(const ifaddrs* ifa) {
  return ifa->ifa_addr && (ifa->ifa_flags & IFF_UP) && !(ifa->ifa_flags & IFF_LOOPBACK);
}

}  // namespace

// A query is the 38-byte head alone; an announcement adds a count byte and 23 bytes per address,
// so two addresses make 38 + 1 + 46 = 85 bytes. Addresses past kMaxAnnounced are left out
// silently.
std::vector<uint8_t> encode_lan_message(const LanMessage& msg) {
  ByteWriter w;
  w.raw(kMagic);
  w.u8(kVersion);
  w.u8(static_cast<uint8_t>(msg.kind));
  w.raw(msg.id);
  if (msg.kind == LanMessage::Kind::Announce) {
    size_t n = std::min(msg.addrs.size(), kMaxAnnounced);
    w.u8(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) {
      const auto& a = msg.addrs[i];
      w.u8(a.v6 ? 6 : 4);
      w.raw(a.ip);
      // High byte first: port 4000 (0x0FA0) goes out as 0x0F, 0xA0, the order the decoder puts
      // back together.
      w.u8(static_cast<uint8_t>(a.port >> 8));
      w.u8(static_cast<uint8_t>(a.port));
      w.u32(a.scope_id);
    }
  }
  return w.take();
}

std::optional<LanMessage> decode_lan_message(std::span<const uint8_t> d) {
  constexpr size_t head = 4 + 1 + 1 + 32;
  // The size test has to come first, because the comparisons and the fixed offsets below read up
  // to byte 37 unchecked.
  if (d.size() < head || !std::equal(kMagic, kMagic + 4, d.begin()) || d[4] != kVersion)
    return std::nullopt;
  LanMessage msg;
  if (d[5] == 'Q') {
    msg.kind = LanMessage::Kind::Query;
  } else if (d[5] == 'A') {
    msg.kind = LanMessage::Kind::Announce;
  } else {
    return std::nullopt;
  }
  std::copy(d.begin() + 6, d.begin() + head, msg.id.begin());
  if (msg.kind == LanMessage::Kind::Query)
    return d.size() == head ? std::optional(msg) : std::nullopt;
  if (d.size() < head + 1) return std::nullopt;
  size_t n = d[head];
  constexpr size_t entry = 1 + 16 + 2 + 4;
  // The exact length keeps the pointer walk below inside the datagram and also refuses trailing
  // bytes; n = 2 needs exactly 85.
  if (n > kMaxAnnounced || d.size() != head + 1 + n * entry) return std::nullopt;
  const uint8_t* p = d.data() + head + 1;
  for (size_t i = 0; i < n; ++i, p += entry) {
    if (p[0] != 4 && p[0] != 6) return std::nullopt;
    SocketAddr a;
    a.v6 = p[0] == 6;
    std::copy(p + 1, p + 17, a.ip.begin());
    a.port = static_cast<uint16_t>((p[17] << 8) | p[18]);
    // The four scope bytes are present for IPv4 too, but are ignored there, so equal IPv4
    // addresses compare equal.
    a.scope_id = a.v6 ? load_u32_be(p + 19) : 0;
    // One bad entry refuses the whole message, not just that entry.
    if (a.port == 0) return std::nullopt;
    msg.addrs.push_back(a);
  }
  return msg;
}

std::vector<SocketAddr> lan_announce_addrs(const std::vector<SocketAddr>& bound) {
  std::vector<SocketAddr> out;
  ifaddrs* list = nullptr;
  // On failure the list stays null: unspecified bindings then add nothing, while specific ones are
  // still announced.
  if (::getifaddrs(&list) != 0) list = nullptr;
  for (const auto& b : bound) {
    bool unspecified = b.ip == std::array<uint8_t, 16>{};
    if (!unspecified) {
      if (!b.is_loopback()) out.push_back(b);
      continue;
    }
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
      if (!usable_interface(ifa)) continue;
      int family = ifa->ifa_addr->sa_family;
      // An unspecified binding takes only interface addresses of its own family; an IPv6 one does
      // not bring in IPv4 addresses.
      if ((family == AF_INET6) != b.v6 || (family != AF_INET && family != AF_INET6)) continue;
      socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      auto a = SocketAddr::from_sockaddr(ifa->ifa_addr, len);
      if (!a) continue;
      a->port = b.port;
      out.push_back(*a);
    }
  }
  if (list) ::freeifaddrs(list);
  // unique drops only neighbouring repeats, so the sort must precede it. Repeats arise when an
  // address is bound both by itself and through an unspecified binding on the same port.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

IoResult<std::unique_ptr<LanLookup>> LanLookup::start(NodeId own, std::vector<SocketAddr> announce,
                                                      uint16_t port) {
  // Owned from the first line, so an early error return runs the destructor, which closes just the
  // descriptors already opened.
  std::unique_ptr<LanLookup> lan(new LanLookup());
  lan->own_ = own;
  lan->announce_ = std::move(announce);
  lan->port_ = port;
  lan->sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (lan->sock_ < 0) return Err{IoError::from_errno(errno, "lan lookup socket")};
  // Reuse has to be set before bind, so that several endpoints on one machine can share the port.
  int one = 1;
  ::setsockopt(lan->sock_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(lan->sock_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  if (::bind(lan->sock_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return Err{IoError::from_errno(errno, "lan lookup bind")};
  // A TTL of 1 keeps datagrams on the local link. Loopback lets other endpoints on this machine
  // hear them; the copies that come back to the sender are dropped in run by id.
  uint8_t ttl = 1, loop = 1;
  ::setsockopt(lan->sock_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(lan->sock_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);

  in_addr group{};
  std::memcpy(&group, kLanLookupGroup, 4);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
      if (!usable_interface(ifa) || ifa->ifa_addr->sa_family != AF_INET ||
          !(ifa->ifa_flags & IFF_MULTICAST))
        continue;
      int index = static_cast<int>(::if_nametoindex(ifa->ifa_name));
      // getifaddrs gives one entry per address, so an interface with two IPv4 addresses shows up
      // twice; joining and recording it once also keeps send to one copy per interface.
      if (index == 0 ||
          std::find(lan->ifindexes_.begin(), lan->ifindexes_.end(), index) != lan->ifindexes_.end())
        continue;
      ip_mreqn req{};
      req.imr_multiaddr = group;
      req.imr_ifindex = index;
      if (::setsockopt(lan->sock_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0)
        lan->ifindexes_.push_back(index);
    }
    ::freeifaddrs(list);
  }
  lan->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (lan->wake_ < 0) return Err{IoError::from_errno(errno, "lan lookup eventfd")};
  // Started only after the socket, eventfd and interface list are in place, since the thread uses
  // them at once. The raw pointer stays valid because the destructor joins the thread.
  lan->thread_ = std::thread([raw = lan.get()] { raw->run(); });
  lan->send(LanMessage{LanMessage::Kind::Announce, own, lan->announce_});
  return lan;
}

LanLookup::~LanLookup() {
  if (thread_.joinable()) {
    // The write makes wake_ readable, which ends the poll in run. The join must come before the
    // closes, or the thread could poll a descriptor number already given to something else.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (sock_ >= 0) ::close(sock_);
  if (wake_ >= 0) ::close(wake_);
}

void LanLookup::send(const LanMessage& msg) {
  auto bytes = encode_lan_message(msg);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  std::memcpy(&to.sin_addr, kLanLookupGroup, 4);
  // Out of every interface that joined, so that a machine without a multicast route still
  // reaches its neighbours.
  std::lock_guard lock(send_mu_);
  for (int index : ifindexes_) {
    ip_mreqn via{};
    via.imr_ifindex = index;
    // An interface that went away is skipped so that the others still get the message.
    if (::setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) continue;
    (void)::sendto(sock_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
  }
}

void LanLookup::run() {
  pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
  std::vector<uint8_t> buf(kMaxDatagram);
  for (;;) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    for (;;) {
      ssize_t n = ::recv(sock_, buf.data(), buf.size(), 0);
      // The socket is non-blocking, so this drains all queued datagrams and ends once recv has
      // nothing more to give.
      if (n < 0) break;
      auto msg = decode_lan_message(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      if (!msg || msg->id == NodeId{}) continue;
      if (msg->kind == LanMessage::Kind::Query) {
        // The answer goes to the whole group, so other listeners learn the addresses too.
        if (msg->id == own_) send(LanMessage{LanMessage::Kind::Announce, own_, announce_});
      } else if (msg->id != own_ && !msg->addrs.empty()) {
        std::lock_guard lock(mu_);
        // The newest announcement replaces the earlier list. Empty ones never get here, because
        // resolve takes the mere presence of a key as an answer.
        heard_[msg->id] = std::move(msg->addrs);
        cv_.notify_all();
      }
    }
  }
}

std::vector<SocketAddr> LanLookup::resolve(const NodeId& id, std::chrono::steady_clock::time_point deadline,
                                           std::stop_token stop) {
  // A deadline ten seconds away is still cut to 1.5 seconds.
  auto until = std::min(deadline, std::chrono::steady_clock::now() + kQueryWait);
  // Made before the lock is taken: it runs at once on this thread when the stop came first.
  std::stop_callback wake_on_stop(stop, [this] {
    // Taking mu_ keeps the notification from falling between a waiter's test of its condition and
    // its sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  // Declared after the callback and so released before it is destroyed; that destructor waits for
  // a running callback, which may itself need mu_.
  std::unique_lock lock(mu_);
  while (!heard_.count(id)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until || stop.stop_requested()) return {};
    // Unlocked so that run can store an answer during the send; one that arrives before the wait
    // is caught by the predicate, which is tested before sleeping.
    lock.unlock();
    send(LanMessage{LanMessage::Kind::Query, id, {}});
    lock.lock();
    cv_.wait_until(lock, std::min(until, now + kQueryResend),
                   [&] { return heard_.count(id) > 0 || stop.stop_requested(); });
  }
  return heard_[id];
}

}  // namespace qel::net
