#include "qel/daemon/broker/effect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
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

IoResult<std::set<EffectKey>> replay_journal_text(std::string_view text) {
  std::set<EffectKey> applied;
  std::size_t line_no = 0;
  while (!text.empty()) {
    auto lf = text.find('\n');
    if (lf == std::string_view::npos) break;  // cut short by a crash: never trusted
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line))
      return Err{
          IoError::make(IoKind::InvalidData,
                        "effect journal line " + std::to_string(line_no) + " is not valid UTF-8")};
    auto t = tokens(line);
    if (t.size() < 3 || t[0] != "DONE") continue;
    auto scope = parse_u64_decimal(t[1]);
    auto op = parse_u64_decimal(t[2]);
    if (scope && op) applied.emplace(*scope, *op);
  }
  return applied;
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
  std::string text;
  if (auto read = read_whole_file(path)) {
    text = std::move(*read);
  } else if (read.error().kind == IoKind::PermissionDenied) {
    return Err{
        IoError::make(IoKind::PermissionDenied, "effect journal: cannot read " + path.string())};
  } else if (read.error().kind != IoKind::NotFound) {
    return Err{IoError::make(IoKind::Other, "effect journal: read failed")};
  }
  auto applied = QEL_TRY(replay_journal_text(text));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Err{IoError::from_errno(errno, "effect journal: open " + path.string())};
  bool torn = !text.empty() && text.back() != '\n';
  return std::unique_ptr<EffectJournal>(
      new EffectJournal(path, platform::OwnedFd(fd), std::move(applied), torn));
}

IoStatus EffectJournal::append_line(std::string line) {
  // A line cut short by an earlier crash must neither swallow this one nor become a valid
  // line once terminated: "DONE 0 4" torn from "DONE 0 42" is closed as "DONE 0 4#", which no
  // replay reads as a key.
  if (needs_newline_) line.insert(0, "#\n");
  line.push_back('\n');
  QEL_TRY(write_all(fd_.get(), line, "effect journal write"));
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
  auto result = effect();
  std::lock_guard lock(mu_);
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
