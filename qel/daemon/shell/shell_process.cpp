#include "qel/daemon/shell/shell_process.hpp"

#include <unistd.h>

#include <string>

#include "qel/base/decimal.hpp"
#include "qel/base/read_file.hpp"
#include "qel/base/text_trim.hpp"
#include "qel/platform/process_info.hpp"
#include "qel/platform/process_probe.hpp"
#include "qel/platform/process_tree.hpp"

namespace qel::daemon {
namespace {

// File times come from a coarse clock that may run a few milliseconds behind the start times
// of processes; a pid reused within this margin after its record was written is not told apart.
constexpr int64_t kRecordSlackNs = 50'000'000;

// The process the record names, while it is still that process.
std::optional<platform::ProcessInfo> recorded_process(const RecordedPid& record) {
  auto pid = platform::signalable_pid(record.pid);
  if (!pid) return std::nullopt;
  platform::reap_process(record.pid);
  return platform::recorded_process(*pid, ::geteuid(), record.recorded_unix_ns + kRecordSlackNs);
}

}  // namespace

std::optional<RecordedPid> read_pid_file(const std::filesystem::path& file, bool non_zero) {
  auto text = read_whole_file(file);
  if (!text.ok()) return std::nullopt;
  auto mtime = platform::file_mtime_unix_ns(file);
  if (!mtime) return std::nullopt;
  const auto pid = parse_decimal_digits_as<uint32_t>(trim_ascii_whitespace(*text));
  if (!pid || (non_zero && *pid == 0)) return std::nullopt;
  return RecordedPid{*pid, *mtime};
}

bool recorded_process_alive(const RecordedPid& record) {
  return recorded_process(record).has_value();
}

IoStatus kill_recorded_process_tree(const RecordedPid& record) {
  auto process = recorded_process(record);
  if (!process) return {};
  IoStatus killed = platform::kill_process_tree(*process);
  platform::reap_process(record.pid);
  return killed;
}

IoStatus kill_shell_process(const std::filesystem::path& dir) {
  auto record = read_pid_file(dir / kShellPidFile, true);
  return record ? kill_recorded_process_tree(*record) : IoStatus{};
}

IoStatus stop_waker(const std::filesystem::path& dir) {
  auto record = read_pid_file(dir / kWakerPidFile, true);
  IoStatus killed = record ? kill_recorded_process_tree(*record) : IoStatus{};
  std::error_code ignored;
  std::filesystem::remove(dir / kWakerPidFile, ignored);
  return killed;
}

void clear_waker_gaveup(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove(dir / kWakerGaveUpFile, ignored);
}

}  // namespace qel::daemon
