#include "qel/base/logger.hpp"

#include "qel/base/write_all.hpp"

namespace qel {
namespace {

// Loggers of one process may share a descriptor (two daemons both on standard error); one lock
// keeps each line whole even where a single write would be split.
std::mutex& fd_write_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

FdLogger::FdLogger(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}

void FdLogger::line(std::string_view text) {
  std::string whole;
  whole.reserve(prefix_.size() + text.size() + 1);
  whole.append(prefix_).append(text).push_back('\n');
  std::lock_guard lock(fd_write_mutex());
  (void)write_all(fd_, whole);  // a log line that cannot be written is dropped, never fatal
}

void MemoryLogger::line(std::string_view text) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(text);
}

std::vector<std::string> MemoryLogger::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool MemoryLogger::contains(std::string_view fragment) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

LoggerPtr stderr_logger() {
  return std::make_shared<FdLogger>(2);
}

}  // namespace qel
