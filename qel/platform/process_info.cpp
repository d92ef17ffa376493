/*
 * Reads processes out of /proc and decides whether a recorded pid still names the process it was
 * recorded for. One read opens the pid's directory, takes the owner from it and parses its stat
 * line; the listing repeats that for the numeric names in /proc. Start times arrive as ticks after
 * boot and are turned into wall-clock nanoseconds, which the recorded-process check compares with
 * the time of the record. Failures show as an empty optional or a shorter list, without a reason.
 */
#include "qel/platform/process_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "qel/base/decimal.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::platform {
namespace {

// Every field of a stat line is well under this.
constexpr size_t kStatMax = 4096;

int64_t to_ns(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Takes one number off the front of `fields`, after any spaces, so that calls can be chained along
// the line. On failure the number's text stays in place.
template <class T>
bool parse_number(std::string_view& fields, T& out) {
  while (!fields.empty() && fields.front() == ' ') fields.remove_prefix(1);
  auto [end, error] = std::from_chars(fields.data(), fields.data() + fields.size(), out);
  if (error != std::errc()) return false;
  fields.remove_prefix(static_cast<size_t>(end - fields.data()));
  return true;
}

// Stops at the space behind the last field skipped, and fails when a field has no space after it.
// Called after field 6 with a count of 15, it passes fields 7 to 21, so the next number is field
// 22.
bool skip_fields(std::string_view& fields, int count) {
  for (int i = 0; i < count; ++i) {
    while (!fields.empty() && fields.front() == ' ') fields.remove_prefix(1);
    size_t end = fields.find(' ');
    if (end == std::string_view::npos) return false;
    fields.remove_prefix(end);
  }
  return true;
}

// The fields after the command name, which may hold spaces and parentheses: they start after
// its last ')'.
std::optional<ProcessInfo> parse_stat(pid_t pid, std::string_view text) {
  size_t close = text.rfind(')');
  // The state letter sits two past the ')'. In "7 (a) b) S 1" the last ')' is at index 7 and the
  // state at 9; text that ends before that is refused, so front() below has a character to read.
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  std::string_view fields = text.substr(close + 2);
  ProcessInfo info;
  info.pid = pid;
  info.state = fields.front();
  fields.remove_prefix(1);
  // Fields 4-6 follow the state; the start time is field 22.
  if (!parse_number(fields, info.parent) || !parse_number(fields, info.group) ||
      !parse_number(fields, info.session) || !skip_fields(fields, 15) ||
      !parse_number(fields, info.start_ticks)) {
    return std::nullopt;
  }
  return info;
}

}  // namespace

std::optional<ProcessInfo> read_process_info(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  OwnedFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return std::nullopt;
  struct stat st {};
  if (::fstat(dirfd.get(), &st) != 0) return std::nullopt;
  // Opened relative to the directory already held, so owner and stat line belong to the same
  // process even if the pid is reused in between.
  OwnedFd statfd(::openat(dirfd.get(), "stat", O_RDONLY | O_CLOEXEC));
  if (!statfd) return std::nullopt;
  char buf[kStatMax];
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(statfd.get(), buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; empty text is then refused by parse_stat.
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have == sizeof buf) break;
  }
  auto info = parse_stat(pid, std::string_view(buf, have));
  if (info) info->uid = st.st_uid;
  return info;
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    const auto pid = parse_decimal_digits_as<pid_t>(entry->d_name);
    if (!pid || *pid <= 0) continue;
    if (auto info = read_process_info(*pid)) out.push_back(*info);
  }
  ::closedir(proc);
  return out;
}

int64_t process_start_unix_ns(const ProcessInfo& info) {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  timespec real{};
  timespec boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  // The wall-clock time of boot. With 100 ticks per second, 250 start ticks add 2,500,000,000 ns
  // to it, which is 2.5 s after boot.
  const int64_t boot_offset = to_ns(real) - to_ns(boot);
  const int64_t since_boot =
      static_cast<int64_t>(info.start_ticks) * (1'000'000'000 / ticks_per_second);
  return boot_offset + since_boot;
}

std::optional<ProcessInfo> recorded_process(pid_t pid, uid_t uid, int64_t not_after_unix_ns) {
  auto info = read_process_info(pid);
  if (!info || info->is_zombie() || info->uid != uid) return std::nullopt;
  // A start exactly at the limit still passes.
  if (process_start_unix_ns(*info) > not_after_unix_ns) return std::nullopt;
  return info;
}

bool is_recorded_process(pid_t pid, uid_t uid, int64_t not_after_unix_ns) {
  return recorded_process(pid, uid, not_after_unix_ns).has_value();
}

std::optional<int64_t> file_mtime_unix_ns(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return to_ns(st.st_mtim);
}

}  // namespace qel::platform
