#pragma once
// At-most-once side effects keyed by (scope, op_id). Completed keys are kept in memory; the
// durable kinds also go to an append-only journal file so the promise holds across restarts:
// "PENDING <scope> <op_id> <kind>" before the effect runs, "DONE <scope> <op_id>" after it
// succeeded.
//
// Each line is one write on a descriptor opened with O_APPEND and is forced to disk, so two
// brokers may append to one file without tearing each other's lines (nothing locks the file).
// A last line cut short by a crash is ignored when the file is read back; the next write first
// closes it with a mark that keeps it unreadable as a key, then starts on a fresh line. Two runs of
// one key never both execute: a run that finds its key in flight waits for the first and then
// reports it applied (or runs, if the first failed).

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "qel/base/io_error.hpp"
#include "qel/base/result.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::daemon {

enum class EffectKind { Pty, Spool, Registry, NetDial, NetSend };

std::string_view effect_kind_name(EffectKind kind);
// Every kind but Pty is written to the journal file.
bool effect_kind_is_durable(EffectKind kind);

enum class EffectOutcome { Applied, AlreadyApplied };

using EffectKey = std::pair<uint64_t, uint64_t>;  // (scope, op_id)

// The keys a journal text marks done: complete "DONE <u64> <u64>" lines (tokens split at runs
// of white space, a leading '+' allowed, further tokens ignored). An unterminated last line is
// ignored. InvalidData when a complete line is not UTF-8.
IoResult<std::set<EffectKey>> replay_journal_text(std::string_view text);

class EffectJournal {
 public:
  // Creates missing parent directories and the file; replays what the file holds.
  static IoResult<std::unique_ptr<EffectJournal>> open(const std::filesystem::path& path);

  // The effect returns an error text on failure; journal failures are returned as their text.
  using Effect = std::function<Status<std::string>()>;
  Result<EffectOutcome, std::string> run(uint64_t scope, uint64_t op_id, EffectKind kind,
                                         const Effect& effect);

  bool is_applied(uint64_t scope, uint64_t op_id);
  const std::filesystem::path& path() const { return path_; }

 private:
  EffectJournal(std::filesystem::path path, platform::OwnedFd fd, std::set<EffectKey> applied,
                bool needs_newline);
  IoStatus append_line(std::string line);  // journal lock held

  std::filesystem::path path_;
  std::mutex mu_;
  std::condition_variable settled_;
  platform::OwnedFd fd_;
  std::set<EffectKey> applied_;
  std::set<EffectKey> in_flight_;
  bool needs_newline_ = false;  // the file ends inside a line cut short
};

}  // namespace qel::daemon
