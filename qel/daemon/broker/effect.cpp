/*
 * Runs side effects under a (scope, op_id) key and remembers the finished ones in memory and, for
 * durable kinds, in a journal file. EffectJournal::open feeds the existing file through
 * JournalReplay to rebuild the set of applied keys, then opens it for appending. From then on, run
 * decides under one mutex whether a key is applied, in flight or new, and releases it while the
 * effect itself executes. The file is read only at open, so keys another process appends later are
 * not seen by this object.
 */
#include "qel/daemon/broker/effect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "qel/base/decimal.hpp"
#include "qel/base/read_file.hpp"
#include "qel/base/utf8.hpp"
#include "qel/base/write_all.hpp"
#include "qel/platform/private_dirs.hpp"

namespace qel::daemon {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The tokens are views into the caller's line, valid only while its buffer is unchanged; end_line
// is done with them before it clears head_.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// How many bytes the UTF-8 character that `lead` starts takes; 1 for a byte that starts none
// (the check then refuses it).
std::size_t utf8_char_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Where a character cut short at the end of `bytes` starts; bytes.size() when none is.
std::size_t cut_char_start(std::string_view bytes) {
  // A character has at most four bytes, so a cut one shows at most three. For the bytes 61 E2 82,
  // the 82 is skipped, E2 at back = 2 needs 3 bytes, and the result is 3 - 2 = 1.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    return utf8_char_length(b) > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

// Pieces of the journal file as the replay takes them.
constexpr std::size_t kReadPieceBytes = 64 * 1024;

}  // namespace

std::string_view effect_kind_name(EffectKind kind) {
  switch (kind) {
    case EffectKind::Pty:
      return "pty";
    case EffectKind::Spool:
      return "spool";
    case EffectKind::Registry:
      return "registry";
    case EffectKind::NetDial:
      return "net-dial";
    case EffectKind::NetSend:
      return "net-send";
  }
  return "pty";
}

bool effect_kind_is_durable(EffectKind kind) {
  return kind != EffectKind::Pty;
}

IoStatus JournalReplay::feed(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t lf = piece.find('\n');
    // Set before the newline is handled and cleared by end_line, so it stays true only when the
    // piece stops inside a line.
    mid_line_ = true;
    take(piece.substr(0, lf));
    if (lf == std::string_view::npos) return {};
    piece.remove_prefix(lf + 1);
    QEL_TRY(end_line());
  }
  return {};
}

void JournalReplay::take(std::string_view part) {
  if (!dropping_) {
    // With 4090 bytes held and a part of 10, room is 6: six bytes are kept and four go to
    // check_dropped. A line of exactly 4096 bytes still fits whole.
    const std::size_t room = kMaxJournalLineBytes - head_.size();
    if (part.size() <= room) {
      head_.append(part);
      return;
    }
    head_.append(part.substr(0, room));
    part.remove_prefix(room);
    dropping_ = true;
    // A character cut at the bound is checked with the rest.
    const std::size_t cut = cut_char_start(head_);
    const std::string cut_char = head_.substr(cut);
    head_.resize(cut);
    const char next = cut_char.empty() ? part.front() : cut_char.front();
    // The last token was cut if neither side of the bound is blank. The part was longer than room,
    // so part.front() exists here.
    token_cut_ = !head_.empty() && !is_space(head_.back()) && !is_space(next);
    check_dropped(cut_char);
  }
  check_dropped(part);
}

// Checks dropped bytes as they come, carrying a character split between pieces in cut_char_. If E2
// 82 ended the last piece, need is 3 and one more byte is taken from this piece before the whole
// character is judged and cleared.
void JournalReplay::check_dropped(std::string_view piece) {
  if (!cut_char_.empty()) {
    const std::size_t need = utf8_char_length(static_cast<unsigned char>(cut_char_.front()));
    const std::size_t more = std::min(need - cut_char_.size(), piece.size());
    cut_char_.append(piece.substr(0, more));
    piece.remove_prefix(more);
    if (cut_char_.size() < need) return;
    dropped_utf8_ = dropped_utf8_ && is_valid_utf8(cut_char_);
    cut_char_.clear();
  }
  const std::size_t cut = cut_char_start(piece);
  dropped_utf8_ = dropped_utf8_ && is_valid_utf8(piece.substr(0, cut));
  cut_char_.assign(piece.substr(cut));
}

IoStatus JournalReplay::end_line() {
  ++line_no_;
  mid_line_ = false;
  std::string_view line = head_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A leftover cut_char_ at the line's end is a character that never got its remaining bytes, so
  // the line is refused.
  const bool utf8 = is_valid_utf8(line) && (!dropping_ || (dropped_utf8_ && cut_char_.empty()));
  if (!utf8)
    return Err{
        IoError::make(IoKind::InvalidData,
                      "effect journal line " + std::to_string(line_no_) + " is not valid UTF-8")};
  auto t = tokens(line);
  // Without this, an id 1234 that the bound cuts after its second digit would mark operation 12 as
  // done.
  if (token_cut_ && !t.empty()) t.pop_back();
  // PENDING lines match nothing here: an effect that was begun but has no DONE line is not counted
  // as applied.
  if (t.size() >= 3 && t[0] == "DONE") {
    auto scope = parse_u64_decimal(t[1]);
    auto op = parse_u64_decimal(t[2]);
    if (scope && op) applied_.emplace(*scope, *op);
  }
  head_.clear();
  cut_char_.clear();
  dropping_ = false;
  dropped_utf8_ = true;
  token_cut_ = false;
  return {};
}

IoResult<std::set<EffectKey>> replay_journal_text(std::string_view text) {
  JournalReplay replay;
  QEL_TRY(replay.feed(text));
  return replay.take_applied();
}

EffectJournal::EffectJournal(std::filesystem::path path, platform::OwnedFd fd,
                             std::set<EffectKey> applied, bool needs_newline)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      applied_(std::move(applied)),
      needs_newline_(needs_newline) {}

IoResult<std::unique_ptr<EffectJournal>> EffectJournal::open(const std::filesystem::path& path) {
  if (path.has_parent_path() && !path.parent_path().empty()) {
    if (auto made = platform::create_private_dirs(path.parent_path()); !made)
      return Err{IoError::make(made.error().kind, "effect journal: cannot create " +
                                                      path.parent_path().string() + ": " +
                                                      made.error().message)};
  }
  JournalReplay replay;
  // A missing file is no error: the replay stays empty and the open for appending creates it.
  if (auto opened = open_regular_file(path, FileLinks::Follow)) {
    const platform::OwnedFd in(opened->fd);
    std::vector<char> piece(kReadPieceBytes);
    for (;;) {
      const ssize_t n = ::read(in.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err{IoError::from_errno(errno, "effect journal: read " + path.string())};
      if (n == 0) break;
      QEL_TRY(replay.feed(std::string_view(piece.data(), static_cast<std::size_t>(n))));
    }
  } else if (opened.error().kind == IoKind::PermissionDenied) {
    return Err{
        IoError::make(IoKind::PermissionDenied, "effect journal: cannot read " + path.string())};
  } else if (opened.error().kind != IoKind::NotFound) {
    return Err{
        IoError::make(IoKind::Other, "effect journal: read failed: " + opened.error().message)};
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Err{IoError::from_errno(errno, "effect journal: open " + path.string())};
  return std::unique_ptr<EffectJournal>(new EffectJournal(
      path, platform::OwnedFd(fd), replay.take_applied(), replay.ends_mid_line()));
}

IoStatus EffectJournal::append_line(std::string line) {
  // A line cut short by an earlier crash must neither swallow this one nor become a valid
  // line once terminated: "DONE 0 4" torn from "DONE 0 42" is closed as "DONE 0 4#", which no
  // replay reads as a key.
  if (needs_newline_) line.insert(0, "#\n");
  line.push_back('\n');
  QEL_TRY(write_all(fd_.get(), line, "effect journal write"));
  // Left set when the write fails, so the next line still closes the torn one first.
  needs_newline_ = false;
  if (::fdatasync(fd_.get()) != 0)
    return Err{IoError::from_errno(errno, "effect journal: fdatasync")};
  return {};
}

bool EffectJournal::is_applied(uint64_t scope, uint64_t op_id) {
  std::lock_guard lock(mu_);
  return applied_.count({scope, op_id}) != 0;
}

Result<EffectOutcome, std::string> EffectJournal::run(uint64_t scope, uint64_t op_id,
                                                      EffectKind kind, const Effect& effect) {
  const EffectKey key{scope, op_id};
  const bool durable = effect_kind_is_durable(kind);
  {
    std::unique_lock lock(mu_);
    settled_.wait(lock, [&] { return in_flight_.count(key) == 0; });
    if (applied_.count(key)) return EffectOutcome::AlreadyApplied;
    if (durable) {
      auto w = append_line("PENDING " + std::to_string(scope) + " " + std::to_string(op_id) + " " +
                           std::string(effect_kind_name(kind)));
      if (!w) return Err{w.error().message};
    }
    in_flight_.insert(key);
  }
  // The mutex is free here, so runs of other keys proceed meanwhile. The effect must not call run
  // with its own key, since it would wait for itself.
  auto result = effect();
  std::lock_guard lock(mu_);
  // Waiters woken here cannot go on until the lock is released at return. On success applied_
  // holds the key by then, so they do not run the effect again.
  in_flight_.erase(key);
  settled_.notify_all();
  if (!result) return Err{std::move(result).error()};
  if (durable) {
    auto w = append_line("DONE " + std::to_string(scope) + " " + std::to_string(op_id));
    if (!w) return Err{w.error().message};
  }
  applied_.insert(key);
  return EffectOutcome::Applied;
}

}  // namespace qel::daemon
