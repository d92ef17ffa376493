#pragma once
// The ceremony clock: the system wall clock corrected by an offset measured with SNTP, so that
// a machine whose clock is skewed still shows and accepts the right pairing codes. The
// correction lives only inside the daemon; the system clock is never changed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/logger.hpp"
#include "qel/base/mutex.hpp"
#include "qel/platform/process_settings.hpp"

namespace qel::net {

// Tried in this order when QEL_NTP_SERVER is unset.
inline constexpr std::string_view kDefaultNtpServers[] = {"time.cloudflare.com:123",
                                                          "time.google.com:123"};
inline constexpr auto kSntpTimeout = std::chrono::milliseconds(1500);
inline constexpr auto kNtpRefreshInterval = std::chrono::seconds(900);
inline constexpr uint64_t kNtpEraOffset = 2208988800ull;  // 1900-01-01 to 1970-01-01

// The server's Unix seconds from the transmit timestamp; none for a short reply or one
// before 1970.
std::optional<uint64_t> parse_sntp_reply(std::span<const uint8_t> reply);
// One exchange with "host:port" over IPv4; none on any failure.
std::optional<uint64_t> sntp_query(const std::string& server, std::chrono::milliseconds timeout);
uint64_t system_unix_secs();

// The servers to ask given QEL_NTP_SERVER's value (none when unset or not UTF-8): empty for
// exactly "off", the value alone when set, else the defaults.
std::vector<std::string> ntp_servers(const std::optional<std::string>& variable);
// QEL_NTP_SERVER of `settings`; none when unset or not UTF-8. Taken once by the host that owns
// a ceremony clock, when it starts.
std::optional<std::string> ntp_server_variable(const platform::ProcessSettings& settings);

// The first offset a server in the list gives; none for an empty list or when none answers.
std::optional<int64_t> query_ntp_offset(const std::vector<std::string>& servers);

// One host's offset cache: refreshed on a read at most once every 900 seconds, under one lock
// held across the query so that concurrent readers wait for it. A correction it finds is
// logged ("NTP_TOTP_OFFSET").
class NtpClockCache {
 public:
  using Query = std::function<std::optional<int64_t>()>;
  using Monotonic = std::function<std::chrono::steady_clock::time_point()>;

  // Asks the servers in order (none: never asks, the offset stays 0).
  NtpClockCache(std::vector<std::string> servers, LoggerPtr logger);
  NtpClockCache(Query query, Monotonic monotonic, LoggerPtr logger);

  int64_t offset();

 private:
  Query query_;
  Monotonic monotonic_;
  LoggerPtr logger_;
  Mutex mu_;
  int64_t offset_ GUARDED_BY(mu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> last_refresh_ GUARDED_BY(mu_);
};

// Corrected Unix seconds, clamped to the u64 range.
uint64_t corrected_secs(uint64_t system_secs, int64_t offset);

class CeremonyClock {
 public:
  CeremonyClock(const qel::Clock& wall, NtpClockCache& cache) : wall_(wall), cache_(cache) {}
  uint64_t now();

 private:
  const qel::Clock& wall_;
  NtpClockCache& cache_;
};

// How pairing components read the ceremony clock; tests pass their own.
using CeremonyNow = std::function<uint64_t()>;

}  // namespace qel::net
