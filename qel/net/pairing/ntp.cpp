/*
 * Supplies the clock used for pairing steps: system time plus an offset measured over SNTP. A
 * query asks the servers in turn and takes the first usable answer, the cache keeps the resulting
 * offset for a refresh interval, and CeremonyClock adds it to the wall clock. The system clock
 * itself is not changed, and when no server answers the offset is 0.
 */
#include "qel/net/pairing/ntp.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "qel/base/byte_writer.hpp"
#include "qel/base/utf8.hpp"

namespace qel::net {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Splits at the last colon, so that an IPv6 literal keeps its own: "[::1]:123" gives host "::1"
// and port "123". An empty host or port is refused.
bool split_host_port(const std::string& server, std::string& host, std::string& port) {
  auto colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == server.size()) return false;
  host = server.substr(0, colon);
  port = server.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return true;
}

}  // namespace

// The server's transmit time starts at byte 40 and its whole seconds take four bytes, hence the
// minimum of 44. A value below the era offset, such as the zero of an unset field, is refused
// because the subtraction would wrap.
std::optional<uint64_t> parse_sntp_reply(std::span<const uint8_t> reply) {
  if (reply.size() < 44) return std::nullopt;
  uint64_t secs = load_u32_be(reply.data() + 40);
  if (secs < kNtpEraOffset) return std::nullopt;
  return secs - kNtpEraOffset;
}

std::optional<uint64_t> sntp_query(const std::string& server, std::chrono::milliseconds timeout) {
  std::string host, port;
  if (!split_host_port(server, host, port)) return std::nullopt;
  Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  timeval tv{};
  // Whole seconds and the rest go into separate fields: 1500 ms becomes 1 s and 500000 us. The
  // limit holds for the send and for the receive, each on its own.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::nullopt;

  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return std::nullopt;
  // Only the first address is tried; one of another family fails the send.
  sockaddr_storage target{};
  socklen_t target_len = found->ai_addrlen;
  std::memcpy(&target, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);

  std::array<uint8_t, 48> request{};
  request[0] = 0x23;  // leap 0, version 4, client
  if (::sendto(sock.fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&target),
               target_len) != static_cast<ssize_t>(request.size()))
    return std::nullopt;
  std::array<uint8_t, 48> reply{};
  ssize_t n = ::recv(sock.fd, reply.data(), reply.size(), 0);
  if (n < 0) return std::nullopt;
  // The span has the length really received, so a short datagram is refused by the parser instead
  // of being read as zeros.
  return parse_sntp_reply(std::span<const uint8_t>(reply.data(), static_cast<size_t>(n)));
}

uint64_t system_unix_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A system clock set before 1970 gives a negative count, which would turn into a huge unsigned
  // one; it becomes 0.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::vector<std::string> ntp_servers(const std::optional<std::string>& variable) {
  if (variable) {
    // "off" gives an empty list, so no query is sent and the offset stays 0. Any other value
    // replaces both default servers.
    if (*variable == "off") return {};
    return {*variable};
  }
  return {std::string(kDefaultNtpServers[0]), std::string(kDefaultNtpServers[1])};
}

std::optional<std::string> ntp_server_variable(const platform::ProcessSettings& settings) {
  if (!settings.ntp_server || !is_valid_utf8(*settings.ntp_server)) return std::nullopt;
  return settings.ntp_server;
}

std::optional<int64_t> query_ntp_offset(const std::vector<std::string>& servers) {
  for (const auto& server : servers) {
    if (auto t = sntp_query(server, kSntpTimeout)) {
      // Read after the reply, so that the time spent waiting is not counted as skew. A server at
      // 1000 and a local clock at 990 give +10.
      uint64_t s = system_unix_secs();
      return static_cast<int64_t>(*t) - static_cast<int64_t>(s);
    }
  }
  return std::nullopt;
}

NtpClockCache::NtpClockCache(std::vector<std::string> servers, LoggerPtr logger)
    : NtpClockCache([servers = std::move(servers)] { return query_ntp_offset(servers); },
                    [] { return std::chrono::steady_clock::now(); }, std::move(logger)) {}

NtpClockCache::NtpClockCache(Query query, Monotonic monotonic, LoggerPtr logger)
    : query_(std::move(query)),
      monotonic_(std::move(monotonic)),
      logger_(or_stderr(std::move(logger))) {}

int64_t NtpClockCache::offset() {
  // Held during the query as well: callers arriving meanwhile wait for that one refresh and then
  // use its result.
  MutexLock lock(mu_);
  auto now = monotonic_();
  if (last_refresh_ && now - *last_refresh_ < kNtpRefreshInterval) return offset_;
  // Stamped before the outcome is known, so a failed query also counts as a refresh. Its offset of
  // 0 is kept for the interval, and unreachable servers do not delay each call.
  last_refresh_ = now;
  offset_ = query_().value_or(0);
  if (offset_ != 0)
    logger_->line("NTP_TOTP_OFFSET: ceremony clock corrected by " + std::to_string(offset_) +
                  "s (system clock skewed; OS clock untouched)");
  return offset_;
}

uint64_t corrected_secs(uint64_t system_secs, int64_t offset) {
  if (offset < 0) {
    // Negating the lowest int64_t would overflow, so one is added before the negation and again
    // after it: -5 becomes 4, then 5. Results are clamped at both ends, so 3 s with an offset of
    // -5 gives 0.
    uint64_t back = static_cast<uint64_t>(-(offset + 1)) + 1;
    return system_secs < back ? 0 : system_secs - back;
  }
  uint64_t ahead = static_cast<uint64_t>(offset);
  uint64_t max = std::numeric_limits<uint64_t>::max();
  return system_secs > max - ahead ? max : system_secs + ahead;
}

uint64_t CeremonyClock::now() {
  // The division drops the milliseconds: 1999 ms counts as second 1.
  return corrected_secs(wall_.now_ms() / 1000, cache_.offset());
}

}  // namespace qel::net
