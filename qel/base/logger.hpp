#pragma once
// Where a component's diagnostic and status lines go. A component is given a logger and writes
// whole lines through it, so the lines of two daemons sharing one process never interleave, and
// a logger can prefix each line to say which daemon spoke.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/mutex.hpp"

namespace qel {

class Logger {
 public:
  virtual ~Logger() = default;
  // One line, without its line feed. Safe to call from any thread.
  virtual void line(std::string_view text) = 0;
};

using LoggerPtr = std::shared_ptr<Logger>;

// Writes "<prefix><text>\n" to a file descriptor in one write, serialised with every other
// FdLogger of the process so that a line is never cut by another. A line feed or other control
// character inside the text is written as an escape, so one call is always one line.
class FdLogger final : public Logger {
 public:
  explicit FdLogger(int fd = 2, std::string prefix = {});
  void line(std::string_view text) override;

 private:
  int fd_;
  std::string prefix_;
};

class NullLogger final : public Logger {
 public:
  void line(std::string_view) override {}
};

// Keeps every line, for tests and for callers that report lines later.
class MemoryLogger final : public Logger {
 public:
  void line(std::string_view text) override;
  std::vector<std::string> lines() const;
  // True when some line contains `fragment`.
  bool contains(std::string_view fragment) const;

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Standard error with no prefix: the logger of a component whose owner gives none.
LoggerPtr stderr_logger();

// The logger a component was given, or stderr_logger() when its owner gave none.
LoggerPtr or_stderr(LoggerPtr logger);

}  // namespace qel
