/*
 * Starts a program under a pseudo-terminal and lets several threads use it. spawn opens the pair,
 * starts the child on the slave side and obtains the reader and writer, so a Surface exists only
 * once all of that has succeeded. Output is taken once, either directly through take_reader or
 * through start_reader, which passes it to a reader thread along with the shared writer. Resizing,
 * killing, waiting and taking the reader each lock a mutex of their own, while input goes through
 * SurfaceWriter.
 */
#include "qel/term/pty.hpp"

#include <utility>

namespace qel::term {
namespace {

SurfaceError io_error(const IoError& e) {
  return {SurfaceError::Kind::Io, e.message};
}

}  // namespace

SurfaceSize surface_size(uint16_t rows, uint16_t cols) {
  SurfaceSize size;
  size.rows = rows;
  size.cols = cols;
  size.pixel_width = 0;
  size.pixel_height = 0;
  return size;
}

std::string SurfaceError::to_string() const {
  switch (kind) {
    case Kind::OpenPty:
      return "failed to open a pty: " + detail;
    case Kind::Spawn:
      return "failed to spawn a child under the pty: " + detail;
    case Kind::Io:
      return "surface i/o failed: " + detail;
    case Kind::ReaderTaken:
      return "the surface reader was already taken";
  }
  return detail;
}

// killer_ is made from child_, the member, since the parameter has been moved from by then. This
// relies on child_ being declared before killer_: members are initialised in declaration order,
// not in the order of this list.
Surface::Surface(std::optional<uint32_t> pid, std::shared_ptr<SurfaceWriter> writer,
                 platform::PtyMaster master, platform::PtyChild child, platform::PtyReader reader)
    : pid_(pid),
      writer_(std::move(writer)),
      master_(std::move(master)),
      child_(std::move(child)),
      killer_(child_.killer()),
      reader_(std::move(reader)) {}

SurfaceResult<std::shared_ptr<Surface>> Surface::spawn(const SurfaceCommand& command,
                                                       SurfaceSize size,
                                                       std::shared_ptr<ThreadGroup> reaper) {
  auto pair = platform::open_pty(size);
  if (!pair) return Err{SurfaceError{SurfaceError::Kind::OpenPty, pair.error().message}};
  auto child = pair->slave.spawn(command);
  // Only the program keeps the terminal's program side from here on.
  { platform::PtySlave released = std::move(pair->slave); }
  // The slave is dropped before this check, on success and failure alike. If this process kept it
  // open, reads on the master would not see the output end when the program exits.
  if (!child) return Err{SurfaceError{SurfaceError::Kind::Spawn, child.error().message}};
  child->reap_in(std::move(reaper));
  auto reader = pair->master.clone_reader();
  auto writer = pair->master.clone_writer();
  // The program is already running, so it is killed and waited for before the error goes back.
  if (!reader || !writer) {
    (void)child->killer().kill();
    (void)child->wait();
    return Err{io_error(!reader ? reader.error() : writer.error())};
  }
  auto shared_writer = std::make_shared<platform::PtyWriter>(std::move(*writer));
  auto locked =
      std::make_shared<SurfaceWriter>([shared_writer](std::string_view bytes) -> IoStatus {
        QEL_TRY(shared_writer->write_all(bytes));
        return shared_writer->flush();
      });
  std::optional<uint32_t> pid;
  // A pid of 0 or less becomes no value; the cast would turn -1 into 4294967295.
  if (child->pid() > 0) pid = static_cast<uint32_t>(child->pid());
  return std::shared_ptr<Surface>(new Surface(pid, std::move(locked), std::move(pair->master),
                                              std::move(*child), std::move(*reader)));
}

SurfaceStatus Surface::write(std::string_view bytes) {
  auto r = writer_->write(bytes);
  if (!r) return Err{io_error(r.error())};
  return {};
}

SurfaceStatus Surface::resize(SurfaceSize size) {
  std::lock_guard lock(master_mu_);
  auto r = master_.resize(size);
  if (!r) return Err{io_error(r.error())};
  return {};
}

SurfaceStatus Surface::kill() {
  // wait holds child_mu_ until the program ends, so killing through child_ would block for just as
  // long; hence the separate killer and lock.
  std::lock_guard lock(killer_mu_);
  (void)killer_.kill();
  return {};
}

SurfaceResult<uint32_t> Surface::wait() {
  std::lock_guard lock(child_mu_);
  auto status = child_.wait();
  if (!status) return Err{io_error(status.error())};
  return status->code();
}

SurfaceResult<OutputSource> Surface::take_reader() {
  std::lock_guard lock(reader_mu_);
  if (!reader_) return Err{SurfaceError{SurfaceError::Kind::ReaderTaken, {}}};
  auto reader = std::make_shared<platform::PtyReader>(std::move(*reader_));
  // Moving the reader out leaves the optional engaged, so without the reset a second call would
  // pass the check above and hand out a moved-from reader.
  reader_.reset();
  return OutputSource([reader](void* buf, std::size_t len) { return reader->read(buf, len); });
}

SurfaceResult<OutputReader> Surface::start_reader(ThreadGroup& threads, OutputSink sink) {
  // The reader is taken before the thread is started, so if no thread can be had, a later call
  // gets ReaderTaken.
  auto source = QEL_TRY(take_reader());
  auto reader = start_output_reader(threads, std::move(source), writer(), std::move(sink));
  if (!reader)
    return Err{io_error(IoError::make(IoKind::Other, "no thread for the output reader"))};
  return *reader;
}

}  // namespace qel::term
