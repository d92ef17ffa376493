#include "qel/daemon/translation/translation_binary.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "qel/base/debug_quote.hpp"
#include "qel/base/text_trim.hpp"
#include "qel/base/utf8.hpp"
#include "qel/base/write_all.hpp"
#include "qel/platform/ignore_sigpipe.hpp"

namespace qel::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// False when the reader must stop (the channel is closed, or the line is not text).
bool handle_line(std::string_view line, const Sender<KeyCmd>& keys, Logger& logger) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_valid_utf8(line)) return false;
  std::string_view stripped = trim_ascii_whitespace(line);
  if (stripped.empty()) return true;
  auto cmd = parse_key_cmd(stripped);
  if (!cmd) {
    logger.line("TRANSLATION_BIN_BAD_LINE: " + line_safe(cmd.error()) + ": " + line_safe(stripped));
    return true;
  }
  return keys.try_send(std::move(*cmd)) != SendResult::Closed;
}

}  // namespace

void read_key_commands(platform::OwnedFd out, Sender<KeyCmd> keys, Logger& logger) {
  std::string pending;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      if (!handle_line(std::string_view(pending).substr(start, lf - start), keys, logger)) return;
    }
    pending.erase(0, start);
  }
}

TranslationBinary::TranslationBinary(platform::ChildProcess child, platform::OwnedFd stdin_fd,
                                     std::chrono::milliseconds write_bound)
    : child_(std::move(child)), stdin_(std::move(stdin_fd)), write_bound_(write_bound) {}

TranslationBinary::~TranslationBinary() {
  terminate();
}

IoResult<std::shared_ptr<TranslationBinary>> TranslationBinary::spawn(
    ThreadGroup& threads, const std::string& path, Sender<KeyCmd> keys,
    std::chrono::milliseconds write_bound, LoggerPtr logger) {
  logger = or_stderr(std::move(logger));
  // A translator that exits while we write to it must show as EPIPE, not end this process,
  // whoever owns the process.
  platform::ignore_sigpipe();
  platform::ProcessSpec spec;
  spec.argv = {path};
  spec.stdin_mode = platform::StdioMode::Pipe;
  spec.stdout_mode = platform::StdioMode::Pipe;
  spec.stderr_mode = platform::StdioMode::Inherit;
  auto child = QEL_TRY(platform::ChildProcess::spawn(spec));
  platform::OwnedFd in = std::move(child.stdin_pipe());
  platform::OwnedFd out = std::move(child.stdout_pipe());
  int flags = ::fcntl(in.get(), F_GETFL);
  if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    auto e = IoError::from_errno(errno, "translator stdin");
    (void)child.kill_group(std::chrono::nanoseconds::zero());
    return Err{e};
  }
  auto out_fd = std::make_shared<platform::OwnedFd>(std::move(out));
  bool started = threads.start("translator-keys", [out_fd, keys = std::move(keys), logger] {
    read_key_commands(std::move(*out_fd), keys, *logger);
  });
  if (!started) {
    (void)child.kill_group(std::chrono::nanoseconds::zero());
    return Err{IoError::make(IoKind::Other, "no thread for the translator's output")};
  }
  return std::shared_ptr<TranslationBinary>(
      new TranslationBinary(std::move(child), std::move(in), write_bound));
}

IoStatus TranslationBinary::send_line(const ToBinary& line) {
  std::string text = encode_to_binary(line);
  text.push_back('\n');
  std::lock_guard lock(stdin_mu_);
  if (!stdin_.valid()) return {};
  return write_all_polling(stdin_.get(), text, Clock::now() + write_bound_, "translator stdin write");
}

void TranslationBinary::close_stdin() {
  std::lock_guard lock(stdin_mu_);
  stdin_.reset();
}

void TranslationBinary::terminate() {
  close_stdin();
  std::lock_guard lock(child_mu_);
  if (!child_) return;
  auto deadline = Clock::now() + std::chrono::milliseconds(500);
  while (true) {
    auto status = child_->try_wait();
    if (status && status->has_value()) {
      child_.reset();
      return;
    }
    if (!status || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)child_->kill_group(std::chrono::nanoseconds::zero());
  child_.reset();
}

}  // namespace qel::daemon
