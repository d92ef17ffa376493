#pragma once
// A program running under a pseudo-terminal: its input, resize, kill, wait, and its output
// reader, handed out once. Used from several threads; every operation takes only its own lock,
// so a kill is never held up by a thread waiting for the program's end.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"
#include "qel/base/result.hpp"
#include "qel/platform/pty.hpp"
#include "qel/term/reader.hpp"
#include "qel/term/surface_writer.hpp"

namespace qel::term {

using SurfaceSize = platform::PtySize;
using SurfaceCommand = platform::PtyCommand;

// Pixel sizes are always 0.
SurfaceSize surface_size(uint16_t rows, uint16_t cols);

struct SurfaceError {
  enum class Kind { OpenPty, Spawn, Io, ReaderTaken };
  Kind kind = Kind::Io;
  std::string detail;  // the facility's or the I/O error's text

  // "failed to open a pty: {}", "failed to spawn a child under the pty: {}",
  // "surface i/o failed: {}", "the surface reader was already taken".
  std::string to_string() const;
};

template <class T>
using SurfaceResult = Result<T, SurfaceError>;
using SurfaceStatus = Result<void, SurfaceError>;

class Surface {
 public:
  // `reaper` reaps a program still running when the surface goes (see platform::PtyChild).
  static SurfaceResult<std::shared_ptr<Surface>> spawn(const SurfaceCommand& command,
                                                       SurfaceSize size,
                                                       std::shared_ptr<ThreadGroup> reaper = {});

  std::optional<uint32_t> pid() const { return pid_; }
  std::shared_ptr<SurfaceWriter> writer() const { return writer_; }

  SurfaceStatus write(std::string_view bytes);
  SurfaceStatus resize(SurfaceSize size);
  // Succeeds also for a program that has already ended.
  SurfaceStatus kill();
  // Blocks until the program ends; the code is the exit code, or 128 + signal.
  SurfaceResult<uint32_t> wait();

  SurfaceResult<OutputSource> take_reader();
  // The reader thread runs in `threads`, which joins it once the output has ended.
  SurfaceResult<OutputReader> start_reader(ThreadGroup& threads, OutputSink sink);

 private:
  Surface(std::optional<uint32_t> pid, std::shared_ptr<SurfaceWriter> writer,
          platform::PtyMaster master, platform::PtyChild child, platform::PtyReader reader);

  std::optional<uint32_t> pid_;
  std::shared_ptr<SurfaceWriter> writer_;
  std::mutex master_mu_;
  platform::PtyMaster master_;
  std::mutex child_mu_;
  platform::PtyChild child_;
  std::mutex killer_mu_;
  platform::PtyKiller killer_;
  std::mutex reader_mu_;
  std::optional<platform::PtyReader> reader_;
};

}  // namespace qel::term
