/*
 * Runs the host side of one transfer stream: a session reads records one at a time and passes each
 * to the handler for its type. A handler returns an empty optional to keep reading, an outcome to
 * end the session, or an error that leaves through QEL_TRY. A fetch is answered in full within its
 * handler, while a push leaves a ReceiveState behind that later chunk and done records work on.
 * Fetch and push both ask the access gate before they look at the path.
 */
#include "qel/daemon/xfer/xfer_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>

#include "qel/base/base64.hpp"
#include "qel/daemon/inbound/chunk_sender.hpp"
#include "qel/daemon/inbound/host_access.hpp"
#include "qel/daemon/xfer/xfer_receive.hpp"
#include "qel/net/records/chunks.hpp"
#include "qel/net/records/xfer.hpp"
#include "qel/platform/lone_regular_file.hpp"
#include "qel/store/xfer.hpp"

namespace qel::daemon {
namespace {

using net::XferRecord;
using platform::OwnedFd;
using Outcome = IoResult<std::optional<XferOutcome>>;

// The cause alone, as "open {path}: {cause}" quotes it.
std::string cause_of(const IoError& error) {
  return error.sys_errno != 0 ? std::string(std::strerror(error.sys_errno)) : error.message;
}

struct FileToSend {
  OwnedFd fd;
  uint64_t length = 0;
};

// The file to send, opened beneath the root. Only a regular file is sent (a FIFO or a device
// would hold the host or never end), and only one no other directory entry names (a hard link
// would send a file from outside the root).
IoResult<FileToSend> open_for_fetch(const XferPlaces& places, const TransferPath& path) {
  const platform::BeneathRoot root =
      QEL_TRY(platform::BeneathRoot::open(places.root, false, places.resolve));
  const OwnedFd dir = QEL_TRY(root.open_dir(path.dirs, false));
  // Without O_NONBLOCK, opening a FIFO that has no writer would block before its type could be
  // checked. The flag is cleared again once the file is known to be regular.
  OwnedFd file = QEL_TRY(platform::open_in_dir(dir.get(), path.leaf, O_RDONLY | O_NONBLOCK));
  // The check looks at the open descriptor, not the name, so replacing the directory entry
  // afterwards does not change which file is sent.
  const struct stat st = QEL_TRY(platform::stat_lone_regular_file(file.get(), "file"));
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return FileToSend{std::move(file), static_cast<uint64_t>(st.st_size)};
}

// Holds the state of one stream. The stream, data home, places and both string views are borrowed,
// so they must outlive run().
class XferSession {
 public:
  XferSession(InboundStream& stream, std::string_view endpoint, std::string_view asker,
              const store::DataHome& home, const XferPlaces& places, OwnNodeId self)
      : stream_(stream),
        endpoint_(endpoint),
        asker_(asker),
        self_(self),
        home_(home),
        places_(places) {}

  IoResult<XferOutcome> run() {
    for (;;) {
      auto record = QEL_TRY(stream_.next_record<XferRecord>());
      // The stream ended before a handler reached an outcome. A push cut off here leaves its .part
      // file on disk, where a later push with the same path and id picks it up.
      if (!record) {
        QEL_TRY(stream_.finish());
        return XferOutcome{XferOutcome::Detached{}};
      }
      // The record's type selects the handle overload. It is passed as non-const so a handler may
      // move data out of it; the record lives until the next turn of the loop.
      auto outcome = QEL_TRY(std::visit([&](auto& r) { return handle(r); }, record->value));
      if (outcome) return std::move(*outcome);
    }
  }

 private:
  // The record is informational: a step that cannot be written does not stop the transfer.
  void progress(store::XferDirection direction, const std::string& id, const std::string& path,
                uint64_t done, uint64_t total, const char* state) {
    // Steps of one transfer share a writer; a different id in the same direction closes it before
    // a new one is made.
    auto& writer = direction == store::XferDirection::Send ? send_progress_ : recv_progress_;
    if (!writer || writer->id != id) {
      writer.reset();
      writer.emplace(places_.progress_dir, direction, id);
    }
    (void)writer->file.write(store::XferProgress{id, path, done, total, state});
  }
  // Unlike fail, this sends no err record: the peer is not told a reason.
  Outcome refused() {
    QEL_TRY(stream_.finish());
    return XferOutcome{XferOutcome::Refused{}};
  }
  Outcome fail(const std::string& xfer_id, std::string message) {
    // QEL_TRY unwraps the outcome so it can be returned as the optional that ends run(). If the
    // err record cannot be sent, that error is returned in place of Failed.
    return QEL_TRY(send_xfer_error(stream_, xfer_id, std::move(message)));
  }

  // A bad path or a file that does not open is reported to the peer in an err record and ends as
  // Failed; a failure once chunks are flowing leaves as an IoError instead.
  Outcome handle(XferRecord::Fetch& fetch) {
    if (host_refuses(home_, endpoint_, asker_, false, self_)) return refused();
    auto path = resolve_transfer_path(fetch.path);
    if (!path) return fail(fetch.xfer_id, path.error());
    auto file = open_for_fetch(places_, *path);
    if (!file) return fail(fetch.xfer_id, "open " + fetch.path + ": " + cause_of(file.error()));
    const uint64_t length = file->length;

    const auto send = store::XferDirection::Send;
    progress(send, fetch.xfer_id, fetch.path, 0, length, "active");
    const std::string& id = fetch.xfer_id;
    QEL_TRY(send_file_chunks(
        stream_, file->fd.get(),
        [&](uint64_t offset, std::string_view b64) {
          return net::encode_ndjson_line(XferRecord{net::XferChunk{id, offset, std::string(b64)}});
        },
        [&](uint64_t sent) { progress(send, id, fetch.path, sent, length, "active"); }));
    // The done record goes out with the finish, so it must come last. Progress says "done" only
    // after this send has succeeded.
    QEL_TRY(stream_.send_record(XferRecord{net::XferDone{id, length}}, true));
    progress(send, id, fetch.path, length, length, "done");
    return XferOutcome{XferOutcome::Sent{length}};
  }

  Outcome handle(XferRecord::Push& push) {
    if (host_refuses(home_, endpoint_, asker_, false, self_)) return refused();
    auto path = resolve_transfer_path(push.path);
    if (!path) return fail(push.xfer_id, path.error());
    // Checked before anything is opened, so a push with a refused total creates no .part file.
    auto total = net::check_total(push.total, net::kMaxTransferBytes);
    if (!total) return fail(push.xfer_id, total.error());
    receive_.reset();  // a later push replaces the earlier one; its file is closed
    auto root = platform::BeneathRoot::open(places_.root, true, places_.resolve);
    if (!root) return fail(push.xfer_id, "open " + push.path + ": " + cause_of(root.error()));
    auto state = begin_receive(*root, push.xfer_id, push.path, *path, push.total);
    if (!state) return fail(push.xfer_id, "open " + push.path + ": " + cause_of(state.error()));
    receive_ = std::move(*state);
    progress(store::XferDirection::Recv, push.xfer_id, push.path, 0, push.total, "active");
    // No outcome yet: run() goes on reading, and the chunk and done handlers find the transfer in
    // receive_.
    return std::optional<XferOutcome>();
  }

  Outcome handle(XferRecord::Chunk& chunk) {
    // Records with another id are skipped without an answer, so leftovers of a replaced push do
    // not reach the new push's file.
    if (!receive_ || receive_->xfer_id != chunk.xfer_id) return std::optional<XferOutcome>();
    auto bytes = b64_decode(chunk.data_b64);
    // Data that does not decode ends the session as an error without an err record, unlike the
    // out-of-bounds chunk below, which the peer is told about.
    if (!bytes) return Err{IoError::make(IoKind::InvalidData, "bad chunk data: " + bytes.error())};
    // Within what the push announced, and near what has arrived: the file grows only by bytes
    // that came, so a chunk far out cannot make a sparse file of any size.
    auto taken = check_chunk(*receive_, chunk.offset, bytes->size());
    if (!taken) {
      // The id is copied first because reset() destroys the state that owns it.
      const std::string id = receive_->xfer_id;
      receive_.reset();
      return fail(id, "refused " + taken.error());
    }
    QEL_TRY(receive_chunk(*receive_, net::PlacedChunk{chunk.offset, std::move(*bytes)}));
    // Written even when the chunk was only put aside to wait; done then stays where it was, since
    // it moves with writes to the file.
    progress(store::XferDirection::Recv, receive_->xfer_id, receive_->path, receive_->done,
             receive_->total, "active");
    return std::optional<XferOutcome>();
  }

  Outcome handle(XferRecord::Done& done) {
    if (!receive_ || receive_->xfer_id != done.xfer_id) return std::optional<XferOutcome>();
    // The confirmation below depends on this step: a failed commit returns here, so neither the
    // progress record nor the peer is told the transfer is done.
    QEL_TRY(commit_receive(*receive_, done.total));
    progress(store::XferDirection::Recv, receive_->xfer_id, receive_->path, done.total, done.total,
             "done");
    QEL_TRY(stream_.send_record(XferRecord{net::XferDone{receive_->xfer_id, done.total}}, true));
    return XferOutcome{XferOutcome::Received{done.total}};
  }

  // The id is not compared, so an err for any transfer ends the session, and nothing is sent back.
  Outcome handle(XferRecord::Err& err) {
    return XferOutcome{XferOutcome::Failed{std::move(err.message)}};
  }

  InboundStream& stream_;
  const std::string_view endpoint_;
  const std::string_view asker_;
  const OwnNodeId self_;
  const store::DataHome& home_;
  const XferPlaces& places_;
  // Set once a push has opened its .part file and cleared by a refused chunk; while it is empty,
  // chunk and done records are skipped.
  std::optional<ReceiveState> receive_;
  // One writer per direction for the transfer it last recorded.
  struct ProgressWriter {
    ProgressWriter(const std::filesystem::path& dir, store::XferDirection direction,
                   const std::string& xfer_id)
        : id(xfer_id), file(dir, direction, xfer_id) {}
    std::string id;
    store::XferProgressFile file;
  };
  std::optional<ProgressWriter> send_progress_;
  std::optional<ProgressWriter> recv_progress_;
};

}  // namespace

IoResult<XferOutcome> send_xfer_error(InboundStream& stream, std::string_view xfer_id,
                                      std::string message) {
  // The message is copied into the record and moved into the outcome only afterwards, so both
  // carry the same text.
  QEL_TRY(stream.send_record(XferRecord{net::XferErr{std::string(xfer_id), message}}, true));
  return XferOutcome{XferOutcome::Failed{std::move(message)}};
}

IoResult<XferOutcome> serve_xfer(InboundStream& stream, std::string_view endpoint,
                                 std::string_view asker, const store::DataHome& home,
                                 const XferPlaces& places, OwnNodeId self) {
  return XferSession(stream, endpoint, asker, home, places, self).run();
}

InboundHandler xfer_handler() {
  return [](InboundCall& call) {
    const std::optional<std::string> endpoint = xfer_endpoint(call.first_line);
    if (!endpoint) return refuse_stream(call, std::string(kXferRefused));
    // The session only borrows places and endpoint, which are locals here; that works because
    // serve_xfer runs the stream to its end before it returns.
    const XferPlaces places{call.home.transfers_dir(), call.dirs.scratch / "xfer-progress"};
    return DispatchOutcome::from(serve_xfer(call.stream, *endpoint, call.remote, call.home, places,
                                            own_node_id_of(call.self)));
  };
}

}  // namespace qel::daemon
