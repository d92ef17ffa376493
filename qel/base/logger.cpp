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

// The text with everything that would end the line or start another written as an escape:
// C0 controls but tab, DEL, NEL and the line and paragraph separators. Callers escape the names
// they print (line_safe); this keeps a line whole even where one was missed.
void append_as_one_line(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += "\\u{";
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0xf];
      out += '}';
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\u{85}";
      ++i;
    } else if (c == 0xe2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u{2028}" : "\\u{2029}";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

FdLogger::FdLogger(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}

void FdLogger::line(std::string_view text) {
  std::string whole;
  whole.reserve(prefix_.size() + text.size() + 1);
  whole.append(prefix_);
  append_as_one_line(whole, text);
  whole.push_back('\n');
  std::lock_guard lock(fd_write_mutex());
  (void)write_all(fd_, whole);  // a log line that cannot be written is dropped, never fatal
}

void MemoryLogger::line(std::string_view text) {
  MutexLock lock(mu_);
  lines_.emplace_back(text);
}

std::vector<std::string> MemoryLogger::lines() const {
  MutexLock lock(mu_);
  return lines_;
}

bool MemoryLogger::contains(std::string_view fragment) const {
  MutexLock lock(mu_);
  for (const auto& l : lines_)
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

LoggerPtr stderr_logger() {
  return std::make_shared<FdLogger>(2);
}

LoggerPtr or_stderr(LoggerPtr logger) {
  return logger ? std::move(logger) : stderr_logger();
}

}  // namespace qel
