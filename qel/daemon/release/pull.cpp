/*
 * Pulls a newer release from a peer and stages it. pull_release raises the version floor, opens a
 * stream and runs a ReleasePuller, which sends a query and then reacts to the records that come
 * back: an offer is verified and fetched, chunks go into the intake, and the closing record
 * triggers the digest check and staging. The accepted offer links these steps, since the digest is
 * checked against it. The intake removes its file unless staging succeeded.
 */
#include "qel/daemon/release/pull.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <variant>

#include "qel/base/debug_form.hpp"
#include "qel/base/hex.hpp"
#include "qel/base/write_all.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/inbound/record_pull.hpp"
#include "qel/daemon/release/release_verify.hpp"
#include "qel/net/records/chunks.hpp"
#include "qel/net/records/update.hpp"
#include "qel/platform/private_dirs.hpp"

namespace qel::daemon {
namespace fs = std::filesystem;

namespace {

using net::UpdRecord;

// Failures on the peer's side get the kind Other, which keeps them apart from the InvalidData
// given for chunks that do not fit.
IoError peer_error(std::string message) {
  return IoError::make(IoKind::Other, std::move(message));
}

// Runs one pull. Each handler returns nullopt to keep reading, an outcome to end the pull, or an
// error to fail it. A release that does not pass verification is an outcome, Rejected, while
// stream, file and protocol trouble is an error. The stream, levels, trust and cache are held by
// reference and must outlive the object.
class ReleasePuller {
 public:
  ReleasePuller(InboundStream& stream, uint64_t op_id, const CompatLevels& levels,
                const ReleaseTrust& trust, const ReleaseCache& cache, const fs::path& scratch)
      : stream_(stream),
        upd_id_("upd-" + std::to_string(op_id)),
        levels_(levels),
        trust_(trust),
        cache_(cache),
        intake_(scratch / ("pull-" + std::to_string(op_id) + ".artifact")) {}

  // The query carries the version from trust_, so the peer is asked for something newer than the
  // same floor that is handed to verification.
  IoResult<PullOutcome> run() {
    QEL_TRY(stream_.send_record(
        UpdRecord{UpdRecord::Query{upd_id_, trust_.current_version, trust_.channel}}));
    return pull_records<UpdRecord>(stream_, "release",
                                   peer_error("peer closed mid-pull (re-query to recover)"),
                                   [this](UpdRecord& record) { return handle(record); });
  }

 private:
  using Step = IoResult<std::optional<PullOutcome>>;
  using Accepted = std::variant<std::monostate, SignedRelease, SignedUpdateSet>;

  // The return type is spelled out so that the lambda yields a reference into the record; without
  // it the id would be copied and the function would return a dangling reference.
  static const std::string& upd_id_of(const UpdRecord& record) {
    return std::visit([](const auto& r) -> const std::string& { return r.upd_id; }, record.value);
  }

  Step handle(UpdRecord& record) {
    // Records that carry another operation's id are skipped without ending the pull.
    if (upd_id_of(record) != upd_id_) return std::nullopt;
    if (auto* offer = std::get_if<UpdRecord::Offer>(&record.value)) return on_offer(*offer);
    if (std::holds_alternative<UpdRecord::UpToDate>(record.value)) {
      QEL_TRY(stream_.finish());
      return PullOutcome{PullOutcome::UpToDate{}};
    }
    if (auto* chunk = std::get_if<UpdRecord::Chunk>(&record.value)) return on_chunk(*chunk);
    if (auto* done = std::get_if<UpdRecord::Done>(&record.value)) return on_done(*done);
    if (auto* err = std::get_if<UpdRecord::Err>(&record.value))
      return Err{peer_error("peer failed: " + err->message)};
    return std::nullopt;  // requests and status answers are not for a puller
  }

  Step on_offer(const UpdRecord::Offer& offer) {
    // Only the first acceptable offer is fetched; this side is finished by then.
    if (!std::holds_alternative<std::monostate>(accepted_)) return std::nullopt;
    // An offer does not say which kind it is, so the same metadata and signature are tried first
    // as an update set and then as a single release.
    SignedUpdateSet set{offer.metadata_json, offer.signature_hex};
    auto as_set = verify_signed_update_set(set, trust_);
    if (as_set) {
      auto artifact = as_set->artifact_for(current_platform());
      if (!artifact) {
        QEL_TRY(stream_.finish());
        // The set itself was verified, so having no artifact for this platform rejects the offer
        // outright; it is not tried as a single release.
        return PullOutcome{PullOutcome::Rejected{std::move(artifact).error()}};
      }
      // The kind stored here later decides which digest check and which staging call on_done uses.
      accepted_ = std::move(set);
      QEL_TRY(stream_.send_record(
          UpdRecord{UpdRecord::FetchArtifact{upd_id_, std::string(current_platform())}}, true));
      return std::nullopt;
    }
    SignedRelease single{offer.metadata_json, offer.signature_hex};
    auto as_single = verify_signed_release(single, trust_);
    if (as_single) {
      accepted_ = std::move(single);
      QEL_TRY(stream_.send_record(UpdRecord{UpdRecord::Fetch{upd_id_}}, true));
      return std::nullopt;
    }
    // Neither reading was accepted, so nothing is fetched and this side of the stream is closed.
    QEL_TRY(stream_.finish());
    // A set that fails a later check reports the set's error; anything that is no set at all
    // reports its error as a single release.
    ReleaseError error =
        as_set.error().is<ReleaseError::Malformed>() ? as_single.error() : as_set.error();
    return PullOutcome{PullOutcome::Rejected{std::move(error)}};
  }

  Step on_chunk(const UpdRecord::Chunk& chunk) {
    // An artifact larger than any release this daemon takes is refused before it is written.
    auto placed = net::place_chunk(chunk.offset, chunk.data_b64, net::kMaxArtifactBytes);
    if (!placed) return Err{IoError::make(IoKind::InvalidData, std::move(placed).error())};
    // The intake refuses a chunk that does not start where the last one ended, and that error ends
    // the pull.
    QEL_TRY(intake_.append(*placed));
    return std::nullopt;
  }

  Step on_done(const UpdRecord::Done& done) {
    // Without an accepted offer there is no signed metadata to compare the digest with.
    if (std::holds_alternative<std::monostate>(accepted_))
      return Err{peer_error("peer sent Done before any Offer")};
    // The file is complete, flushed and closed before its digest is judged or its path is handed
    // to the cache.
    const std::string digest = QEL_TRY(intake_.finish(done.total));
    if (auto* single = std::get_if<SignedRelease>(&accepted_)) {
      auto check = verify_offered_release_digest(levels_, *single, digest, trust_);
      // Returning before taken() leaves the intake in charge of the file, so a rejected artifact
      // is deleted with the puller. The same holds when staging below fails.
      if (!check) return PullOutcome{PullOutcome::Rejected{std::move(check).error()}};
      QEL_TRY(cache_.stage_file(*single, intake_.path()));
      intake_.taken();
      return PullOutcome{PullOutcome::Staged{*check}};
    }
    const auto& set = std::get<SignedUpdateSet>(accepted_);
    // A set covers several platforms, so the check needs the platform to pick the digest that
    // applies.
    auto check = verify_offered_update_set_digest(levels_, set, current_platform(), digest, trust_);
    if (!check) return PullOutcome{PullOutcome::Rejected{std::move(check).error()}};
    QEL_TRY(cache_.stage_set_file(set, current_platform(), intake_.path()));
    intake_.taken();
    return PullOutcome{PullOutcome::Staged{*check}};
  }

  InboundStream& stream_;
  const std::string upd_id_;
  const CompatLevels& levels_;
  const ReleaseTrust& trust_;
  const ReleaseCache& cache_;
  ArtifactIntake intake_;
  // Empty until an offer has been verified, and never replaced after that.
  Accepted accepted_;
};

}  // namespace

std::string PullOutcome::debug_form() const {
  struct Form {
    std::string operator()(const Rejected& v) const {
      return DebugTuple("Rejected").item(v.error.to_string()).finish();
    }
    std::string operator()(const Staged& v) const {
      const std::string check = DebugStruct("CompatCheck")
                                    .field("brain_ipc_version", v.check.brain_ipc_version)
                                    .field("broker_resource_abi", v.check.broker_resource_abi)
                                    .field_form("class", compat_class_name(v.check.compat_class))
                                    .finish();
      return DebugTuple("Staged").item_form(check).finish();
    }
    std::string operator()(const UpToDate&) const { return "UpToDate"; }
  };
  return std::visit(Form{}, value);
}

ArtifactIntake::~ArtifactIntake() {
  fd_.reset();
  if (remove_) ::unlink(path_.c_str());
}

IoStatus ArtifactIntake::open() {
  fd_ = platform::OwnedFd(
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  // remove_ is still false here, so a failed open does not lead the destructor to unlink a path
  // this object did not create.
  if (!fd_) return Err{IoError::from_errno(errno, "create " + path_.string())};
  remove_ = true;
  return {};
}

IoStatus ArtifactIntake::append(const net::PlacedChunk& chunk) {
  if (chunk.offset != received_) {
    const char* what = chunk.offset < received_ ? "overlaps" : "leaves a gap after";
    return Err{IoError::make(IoKind::InvalidData,
                             "chunk at offset " + std::to_string(chunk.offset) + " " + what +
                                 " the " + std::to_string(received_) + " bytes received")};
  }
  if (!fd_) QEL_TRY(open());
  QEL_TRY(write_all(fd_.get(), chunk.bytes, "write " + path_.string()));
  // Hashing and counting follow the write, so a failed write leaves both at the bytes written by
  // earlier calls.
  digest_.update(chunk.bytes);
  received_ += chunk.bytes.size();
  return {};
}

IoResult<std::string> ArtifactIntake::finish(uint64_t total) {
  if (total != received_)
    return Err{IoError::make(IoKind::InvalidData,
                             "done total " + std::to_string(total) + " differs from the " +
                                 std::to_string(received_) + " bytes received")};
  if (!fd_) QEL_TRY(open());
  if (::fdatasync(fd_.get()) != 0)
    return Err{IoError::from_errno(errno, "flush " + path_.string())};
  if (::close(fd_.release()) != 0)
    return Err{IoError::from_errno(errno, "close " + path_.string())};
  return to_hex(digest_.finish());
}

// The lowest version a pull has to beat. With 7 applied and 9 staged the floor is 9 if the staged
// release is on the pinned channel and 7 if it is on another one, so a release staged from
// elsewhere does not block this channel. With nothing applied or staged it is 0.
uint64_t release_floor_version(const ReleaseCache& cache, std::string_view pinned_channel) {
  uint64_t floor = cache.applied_version().value_or(0);
  if (cache.staged_channel() == pinned_channel)
    floor = std::max(floor, cache.staged_version().value_or(0));
  return floor;
}

IoResult<PullOutcome> pull_release(BrainConn& link, uint64_t conn_id, uint64_t op_id,
                                   const CompatLevels& levels, ReleaseTrust trust,
                                   const ReleaseCache& cache, const fs::path& scratch) {
  // The floor can only raise the caller's version, never lower it. trust was taken by value, so
  // the caller's copy keeps its own number.
  trust.current_version =
      std::max(trust.current_version, release_floor_version(cache, trust.channel));
  const NetStreamOpened opened = QEL_TRY(link.net_stream_open(conn_id, op_id));
  InboundStream stream = QEL_TRY(InboundStream::open(link, opened.stream_id, 0));
  // The directory must exist before the first chunk, because the intake creates its file there and
  // does not create directories.
  QEL_TRY(platform::create_private_dirs(scratch));
  // The puller is a temporary that lives until run() has returned, and its end also cleans up a
  // file that was not staged.
  return ReleasePuller(stream, op_id, levels, trust, cache, scratch).run();
}

}  // namespace qel::daemon
