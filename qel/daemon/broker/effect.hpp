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

// Room for the key and the blanks around it many times over: the longest line a journal
// writes is under 60 bytes.
inline constexpr std::size_t kMaxJournalLineBytes = 4096;

// Reads a journal fed in pieces of any size, holding one bounded line at a time: the keys that
// complete "DONE <u64> <u64>" lines mark done (tokens split at runs of white space, a leading
// '+' allowed, further tokens ignored). A line is read from its first kMaxJournalLineBytes: the
// rest of a longer one only holds further tokens, which are never read, and is checked for
// UTF-8 and dropped (a key that reaches past that point is none). An unterminated last line
// is ignored. InvalidData when a complete line is not UTF-8.
class JournalReplay {
 public:
  IoStatus feed(std::string_view piece);

  const std::set<EffectKey>& applied() const { return applied_; }
  std::set<EffectKey> take_applied() { return std::move(applied_); }
  // Whether what was fed ends inside a line (cut short by a crash).
  bool ends_mid_line() const { return mid_line_; }

 private:
  void take(std::string_view part);  // a part of the current line
  void check_dropped(std::string_view piece);
  IoStatus end_line();

  std::set<EffectKey> applied_;
  std::string head_;          // the line's first bytes, up to the bound
  std::string cut_char_;      // of a line past the bound: a character cut at a piece's end
  bool dropping_ = false;     // the line is past the bound
  bool token_cut_ = false;    // the bound cut the head's last token
  bool dropped_utf8_ = true;  // what was dropped of it so far is UTF-8
  bool mid_line_ = false;
  std::size_t line_no_ = 0;
};

// The same over a whole text at once.
IoResult<std::set<EffectKey>> replay_journal_text(std::string_view text);

class EffectJournal {
 public:
  // Creates missing parent directories and the file; replays what the file holds, piece by
  // piece (however large the file, only one bounded line is held at a time).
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
