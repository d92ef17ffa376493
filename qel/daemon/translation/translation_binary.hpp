#pragma once
// The translator child process: started next to a session, it reads ToBinary lines on its
// standard input and answers with KeyCmd lines on its standard output, which a reader thread
// turns into a channel of key commands. Its standard error is the broker's.
//
// Writes to its input are bounded: a translator that stops reading makes send_line fail with
// TimedOut after the write bound instead of holding the caller.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qel/base/channel.hpp"
#include "qel/base/io_error.hpp"
#include "qel/base/logger.hpp"
#include "qel/base/thread_group.hpp"
#include "qel/daemon/translation/translator_lines.hpp"
#include "qel/platform/child_process.hpp"
#include "qel/platform/owned_fd.hpp"

namespace qel::daemon {

inline constexpr std::chrono::milliseconds kDefaultTranslatorWriteBound{2000};

class TranslationBinary {
 public:
  // The reader thread runs in `threads`; it ends when the translator's output does.
  static IoResult<std::shared_ptr<TranslationBinary>> spawn(
      ThreadGroup& threads, const std::string& path, Sender<KeyCmd> keys,
      std::chrono::milliseconds write_bound = kDefaultTranslatorWriteBound,
      LoggerPtr logger = nullptr);
  ~TranslationBinary();

  // One line and its LF under the stdin lock. Writes nothing (and succeeds) once the input
  // has been closed.
  IoStatus send_line(const ToBinary& line);
  void close_stdin();
  // Closes the input, gives the child 500 ms to exit, then kills it; always reaps it.
  void terminate();

 private:
  TranslationBinary(platform::ChildProcess child, platform::OwnedFd stdin_fd,
                    std::chrono::milliseconds write_bound);

  std::mutex child_mu_;
  std::optional<platform::ChildProcess> child_;
  std::mutex stdin_mu_;
  platform::OwnedFd stdin_;
  std::chrono::milliseconds write_bound_;
};

// The reader thread's body: KeyCmd lines into `keys` until the output ends or the channel is
// closed. Bad lines are logged and skipped.
void read_key_commands(platform::OwnedFd out, Sender<KeyCmd> keys, Logger& logger);

}  // namespace qel::daemon
