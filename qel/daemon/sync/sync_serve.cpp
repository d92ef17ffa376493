/*
 * Answers a peer's request for branches with a bundle of those it may see. SyncServer waits for
 * the request, splits its refs into visible and denied, and reports the denied ones first. It then
 * has the branch store write a bundle to a scratch file and streams that file in chunks. A done
 * record closes a successful exchange, and an err record one where the bundle could not be made.
 */
#include "qel/daemon/sync/sync_serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include "qel/daemon/inbound/chunk_sender.hpp"
#include "qel/net/records/sync.hpp"
#include "qel/platform/owned_fd.hpp"
#include "qel/platform/private_dirs.hpp"
#include "qel/store/safe_file_id.hpp"

namespace qel::daemon {
namespace fs = std::filesystem;

namespace {

using net::SyncRecord;

// Removes the bundle file when the serve ends, however it ends.
class ScratchFile {
 public:
  explicit ScratchFile(fs::path path) : path_(std::move(path)) {}
  ~ScratchFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  // A copy would delete the same path a second time, possibly while the other object still uses
  // it.
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class SyncServer {
 public:
  // Everything except the sync id is borrowed from the caller and must stay alive until run
  // returns.
  SyncServer(InboundStream& stream, std::string_view origin, const store::ContextStore& context,
             const SyncAccessView& view, const fs::path& scratch)
      : stream_(stream), origin_(origin), context_(context), view_(view), scratch_(scratch) {}

  IoResult<SyncServeOutcome> run() {
    std::optional<SyncRecord::Request> request = QEL_TRY(await_request());
    if (!request) {
      QEL_TRY(stream_.finish());
      return SyncServeOutcome{SyncServeOutcome::Detached{}};
    }
    // Only the id is moved out of the request; split below still reads its refs and tips. The id
    // has to be set before the first reply, since each record sent carries it and the puller
    // ignores records with a different one.
    sync_id_ = std::move(request->sync_id);

    std::vector<store::WantedBranch> visible;
    std::vector<std::string> denied;
    split(*request, visible, denied);
    if (!denied.empty())
      QEL_TRY(stream_.send_record(
          SyncRecord{SyncRecord::Deny{sync_id_, denied, std::string(kSyncDenyMessage)}}));

    QEL_TRY(platform::create_private_dirs(scratch_));
    // The peer chooses the sync id, so two streams may bring the same one; the stream id keeps
    // their files apart. The guard is made before the bundle, so a half-written file is removed
    // too.
    ScratchFile bundle(scratch_ / ("serve-" + sanitize_sync_id(sync_id_) + "-" +
                                   std::to_string(stream_.id()) + ".bundle"));
    auto included = make_bundle(bundle.path(), visible);
    // A failed bundle is told to the peer and returned as an outcome, not as an error. An error
    // from run means that something else broke, such as the stream or the scratch directory.
    if (!included) {
      const std::string text = included.error().message;
      QEL_TRY(stream_.send_record(SyncRecord{SyncRecord::Err{sync_id_, "bundle failed: " + text}},
                                  true));
      return SyncServeOutcome{SyncServeOutcome::Failed{text}};
    }
    // An empty list means that no bundle is to be sent, either because no visible branch was left
    // or because the store included none. The total of 0 is what the puller takes as nothing to
    // import.
    if (included->empty()) {
      QEL_TRY(stream_.send_record(SyncRecord{SyncRecord::Done{sync_id_, 0, {}}}, true));
      return SyncServeOutcome{SyncServeOutcome::UpToDate{std::move(denied)}};
    }
    const uint64_t total = QEL_TRY(send_bundle(bundle.path()));
    // Done goes out after the last chunk, because the puller stops reading there and checks the
    // bytes it has against this total. The refs are copied here, as the outcome below still needs
    // them.
    QEL_TRY(stream_.send_record(SyncRecord{SyncRecord::Done{sync_id_, total, *included}}, true));
    return SyncServeOutcome{SyncServeOutcome::Sent{total, std::move(*included), std::move(denied)}};
  }

 private:
  // The first record of each data event counts: a request ends the wait, anything else drops the
  // whole event. None when the stream ends first.
  IoResult<std::optional<SyncRecord::Request>> await_request() {
    for (;;) {
      auto batch = QEL_TRY(stream_.next_batch<SyncRecord>());
      if (!batch) return std::optional<SyncRecord::Request>();
      // An event without records is passed over, which also keeps front() below from being called
      // on an empty batch.
      if (batch->empty()) continue;
      if (auto* request = std::get_if<SyncRecord::Request>(&batch->front().value))
        return std::optional<SyncRecord::Request>(std::move(*request));
    }
  }

  // In request order. A branch is denied when the asker may not see it, or when the tip it says
  // it holds is no object id: neither ever reaches git.
  void split(const SyncRecord::Request& request, std::vector<store::WantedBranch>& visible,
             std::vector<std::string>& denied) const {
    // The views point into request.refs, which stays unchanged while split runs.
    std::set<std::string_view> taken;
    for (const std::string& ref : request.refs) {
      auto tip = request.have_tips.find(ref);
      // A missing tip is fine and means that the peer doesn't hold the branch; only a tip that is
      // present must be well formed.
      const bool tip_ok = tip == request.have_tips.end() || is_peer_tip(tip->second);
      if (!tip_ok || !ref_visible_to_origin(view_, ref, origin_)) {
        denied.push_back(ref);
        continue;
      }
      // This test comes after the denial, so a denied name asked for twice is listed twice. Refs
      // a-x, a-x, b with a-x visible give one visible entry and b denied.
      if (!taken.insert(ref).second) continue;  // asked twice: bundled once
      std::optional<std::string> peer_tip;
      if (tip != request.have_tips.end()) peer_tip = tip->second;
      visible.push_back({ref, std::move(peer_tip)});
    }
  }

  // The branch store reads every tip in one listing, so a request naming many branches costs no
  // more git commands than one naming a few.
  IoResult<std::vector<std::string>> make_bundle(
      const fs::path& path, const std::vector<store::WantedBranch>& wanted) const {
    // With nothing to bundle the store is not called, and the empty list leads run to answer with
    // a total of 0.
    if (wanted.empty()) return std::vector<std::string>();
    return context_.branches().create_bundle(path, wanted);
  }

  // Chunks from the file as it is read; the total is the file's length.
  IoResult<uint64_t> send_bundle(const fs::path& path) {
    platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return Err{IoError::from_errno(errno, "open " + path.string())};
    struct stat st {};
    // The length is taken from the open descriptor, not from the path, so it belongs to the same
    // file the chunks are read from.
    if (::fstat(fd.get(), &st) != 0)
      return Err{IoError::from_errno(errno, "stat " + path.string())};
    // Each chunk is encoded as a record of its own with its offset, which lets the receiver place
    // it without relying on order.
    const ChunkLine line = [this](uint64_t offset, std::string_view data_b64) {
      return net::encode_ndjson_line(
          SyncRecord{SyncRecord::Chunk{sync_id_, offset, std::string(data_b64)}});
    };
    QEL_TRY(send_file_chunks(stream_, fd.get(), line));
    return static_cast<uint64_t>(st.st_size);
  }

  InboundStream& stream_;
  const std::string_view origin_;
  const store::ContextStore& context_;
  const SyncAccessView& view_;
  const fs::path& scratch_;
  std::string sync_id_;
};

}  // namespace

// Sync ids may come from a peer, so both sides pass them through here before they become part of a
// file name.
std::string sanitize_sync_id(std::string_view sync_id) {
  return store::safe_file_id(sync_id);
}

IoResult<SyncServeOutcome> serve_sync(BrainConn& link, uint64_t stream_id, std::string_view origin,
                                      uint64_t from_seq, const store::ContextStore& context,
                                      const SyncAccessView& view, const fs::path& scratch) {
  // For callers that hold only a stream id; a handler whose stream is already open calls
  // serve_sync_on directly.
  InboundStream stream = QEL_TRY(InboundStream::open(link, stream_id, from_seq));
  return serve_sync_on(stream, origin, context, view, scratch);
}

IoResult<SyncServeOutcome> serve_sync_on(InboundStream& stream, std::string_view origin,
                                         const store::ContextStore& context,
                                         const SyncAccessView& view, const fs::path& scratch) {
  return SyncServer(stream, origin, context, view, scratch).run();
}

}  // namespace qel::daemon
