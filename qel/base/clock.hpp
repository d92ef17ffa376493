#pragma once
// Wall-clock time in Unix milliseconds, behind a small interface so that code depending on
// time can be driven by a fake clock in tests instead of real waiting.

#include <atomic>
#include <cstdint>

namespace qel {

// Milliseconds since the Unix epoch; 0 if the system clock reads before the epoch.
uint64_t now_unix_ms();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t now_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  uint64_t now_ms() const override { return now_unix_ms(); }
};

// Moves only when told to; safe to read and move from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(uint64_t start_ms = 0) : now_(start_ms) {}
  uint64_t now_ms() const override { return now_.load(); }
  void set_ms(uint64_t ms) { now_.store(ms); }
  void advance_ms(uint64_t delta) { now_.fetch_add(delta); }

 private:
  std::atomic<uint64_t> now_;
};

}  // namespace qel
