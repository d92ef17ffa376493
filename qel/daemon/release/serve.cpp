/*
 * Answers a peer's questions about the staged release over one inbound stream and sends the
 * artifact on request. ReleaseServer reads batches of records and passes each to handle, whose
 * empty result means carry on and whose outcome ends the exchange. A query that finds something
 * newer sets pending_offer_, and a fetch is honoured only if it names that same id, so a query
 * must come before a fetch. Whether the asker is in the roster is settled once, at construction,
 * and decides what queries and status queries reveal. The records that end an exchange are sent
 * with `true` as the last argument.
 */
#include "qel/daemon/release/serve.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/debug_form.hpp"
#include "qel/daemon/release/release_trust.hpp"
#include "qel/net/records/chunks.hpp"
#include "qel/net/records/update.hpp"

namespace qel::daemon {
namespace {

using net::UpdRecord;

// Metadata that does not parse counts as nothing to offer. The version must be strictly newer:
// staged 5 is offered to an asker at 4, not to one at 5.
template <class Metadata>
bool newer_on_channel(std::string_view metadata_json, uint64_t current_version,
                      std::string_view channel) {
  auto metadata = json::from_text<Metadata>(metadata_json);
  return metadata.ok() && metadata->version > current_version && metadata->channel == channel;
}

// Lives for one stream. It holds references to the stream and the context, so both must outlive
// it.
class ReleaseServer {
 public:
  // known_ is initialised before context_, following the order of the fields, so it must read the
  // roster through the parameter and not through the member.
  ReleaseServer(InboundStream& stream, std::string_view asker, const ReleaseServeContext& context)
      : stream_(stream), known_(context.roster.knows_node(asker)), context_(context) {}

  // Serves until an answer ends the exchange or the peer ends the stream.
  IoResult<ServeOutcome> run() {
    for (;;) {
      auto batch = QEL_TRY(stream_.next_batch<UpdRecord>());
      // No batch means the peer ended the stream without reaching a final answer; this side is
      // then finished as well.
      if (!batch) {
        QEL_TRY(stream_.finish());
        return ServeOutcome{ServeOutcome::Detached{}};
      }
      for (const UpdRecord& record : *batch) {
        std::optional<ServeOutcome> done = QEL_TRY(handle(record));
        // Records left in the batch after a final answer are dropped.
        if (done) return std::move(*done);
      }
    }
  }

 private:
  using Step = IoResult<std::optional<ServeOutcome>>;

  Step handle(const UpdRecord& record) {
    if (auto* query = std::get_if<UpdRecord::Query>(&record.value)) return on_query(*query);
    if (auto* fetch = std::get_if<UpdRecord::Fetch>(&record.value)) {
      // A fetch without a matching offer is ignored without a reply and the loop goes on. Since
      // on_query makes offers only to known askers, this also keeps the artifact from unknown
      // ones.
      if (!offered(fetch->upd_id)) return std::nullopt;
      return send_artifact(fetch->upd_id, context_.cache.open_artifact(),
                           [](const std::string& e) { return "artifact unreadable: " + e; });
    }
    if (auto* fetch = std::get_if<UpdRecord::FetchArtifact>(&record.value)) {
      if (!offered(fetch->upd_id)) return std::nullopt;
      const std::string platform = fetch->platform;
      return send_artifact(fetch->upd_id, context_.cache.open_staged_artifact(platform),
                           [&](const std::string& e) {
                             return "artifact for platform " + platform + " unreadable: " + e;
                           });
    }
    if (auto* status = std::get_if<UpdRecord::StatusQuery>(&record.value))
      return on_status_query(*status);
    return std::nullopt;  // answers and data are no requests
  }

  // False before the first offer. After offers for "a" and then "b", a fetch for "a" no longer
  // matches.
  bool offered(const std::string& upd_id) const {
    return pending_offer_ && *pending_offer_ == upd_id;
  }

  Step on_query(const UpdRecord::Query& query) {
    std::optional<SignedRelease> offer;
    if (known_) {
      if (auto staged = context_.cache.staged())
        offer = offer_for_query(*staged, query.current_version, query.channel);
    }
    // An unknown asker gets the same UpToDate record as a known one with nothing newer to fetch;
    // only the local outcome, Refused, tells them apart.
    if (!offer) {
      QEL_TRY(stream_.send_record(UpdRecord{UpdRecord::UpToDate{query.upd_id}}, true));
      if (known_) return ServeOutcome{ServeOutcome::UpToDate{}};
      return ServeOutcome{ServeOutcome::Refused{}};
    }
    // The offer leaves the stream open for a fetch. If sending fails, QEL_TRY returns before
    // pending_offer_ changes.
    QEL_TRY(stream_.send_record(
        UpdRecord{UpdRecord::Offer{query.upd_id, offer->metadata_json, offer->signature_hex}}));
    // A later query replaces the offer it answers.
    pending_offer_ = query.upd_id;
    return std::nullopt;
  }

  // The artifact as it is staged now, read piece by piece; a release staged since the offer is
  // what gets sent.
  template <class Describe>
  Step send_artifact(const std::string& upd_id, IoResult<OpenArtifact> opened, Describe describe) {
    // The peer gets the described text, while the outcome keeps the bare error message.
    if (!opened) {
      const std::string text = opened.error().message;
      QEL_TRY(stream_.send_record(UpdRecord{UpdRecord::Err{upd_id, describe(text)}}, true));
      return ServeOutcome{ServeOutcome::Failed{text}};
    }
    auto sent = send_chunks(upd_id, opened->fd.get());
    // The link itself failed, so no Err record is attempted.
    if (!sent) return Err{std::move(sent).error()};
    // The file may fail partway, so the peer can receive chunks and then Err. Only Done marks the
    // artifact as complete.
    if (const auto* unreadable = std::get_if<IoError>(&*sent)) {
      const std::string text = unreadable->message;
      QEL_TRY(stream_.send_record(UpdRecord{UpdRecord::Err{upd_id, describe(text)}}, true));
      return ServeOutcome{ServeOutcome::Failed{text}};
    }
    const uint64_t total = std::get<uint64_t>(*sent);
    QEL_TRY(stream_.send_record(UpdRecord{UpdRecord::Done{upd_id, total}}, true));
    return ServeOutcome{ServeOutcome::Served{total}};
  }

  // Chunks of at most net::kChunkBytes from the file's start to its end. The outer error is the
  // link's; inside, the bytes sent or the file's read error.
  IoResult<std::variant<uint64_t, IoError>> send_chunks(const std::string& upd_id, int fd) {
    using Sent = std::variant<uint64_t, IoError>;
    std::vector<uint8_t> buffer(net::kChunkBytes);
    UpdRecord::Chunk chunk{upd_id};
    uint64_t offset = 0;
    for (;;) {
      // A read may return less than the buffer holds, so offsets advance by what was read. Reads
      // of 1000, 1000 and 200 bytes give chunks at 0, 1000 and 2000 and a total of 2200; an empty
      // file gives no chunk and a total of 0.
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        // An interrupted read is simply repeated; the offset has not moved.
        if (errno == EINTR) continue;
        return Sent(IoError::from_errno(errno, "read"));
      }
      if (n == 0) return Sent(offset);
      chunk.offset = offset;
      // The chunk is reused and the encoder appends, so without clearing, each record would repeat
      // the data before it.
      chunk.data_b64.clear();
      b64_encode_append(chunk.data_b64, {buffer.data(), static_cast<size_t>(n)});
      QEL_TRY(stream_.send_record(UpdRecord{chunk}));
      offset += static_cast<uint64_t>(n);
    }
  }

  Step on_status_query(const UpdRecord::StatusQuery& query) {
    UpdRecord::Status status{query.upd_id};
    // An unknown asker gets a status with nothing filled in but its own upd_id.
    if (!known_) {
      QEL_TRY(stream_.send_record(UpdRecord{status}, true));
      return ServeOutcome{ServeOutcome::Refused{}};
    }
    // Only the channel is used, so zeros do for version and time. The keys file is read again for
    // each status query, and its bad keys are logged each time.
    status.channel = load_release_trust(context_.keys_file, 0, 0, context_.log).channel;
    status.staged_version = context_.cache.staged_version();
    status.applied_version = context_.cache.applied_version();
    status.last_outcome = context_.cache.last_outcome();
    QEL_TRY(stream_.send_record(UpdRecord{status}, true));
    return ServeOutcome{ServeOutcome::StatusServed{}};
  }

  InboundStream& stream_;
  const bool known_;
  const ReleaseServeContext& context_;
  std::optional<std::string> pending_offer_;  // upd_id of the last offer sent
};

}  // namespace

std::string ServeOutcome::debug_form() const {
  struct Form {
    std::string operator()(const Served& v) const {
      return DebugStruct("Served").field("bytes", v.bytes).finish();
    }
    std::string operator()(const UpToDate&) const { return "UpToDate"; }
    std::string operator()(const Refused&) const { return "Refused"; }
    std::string operator()(const Failed& v) const {
      return DebugTuple("Failed").item(v.text).finish();
    }
    std::string operator()(const Detached&) const { return "Detached"; }
    std::string operator()(const StatusServed&) const { return "StatusServed"; }
  };
  // std::visit needs an overload for each alternative, so a new outcome without one here will not
  // compile.
  return std::visit(Form{}, value);
}

std::optional<SignedRelease> offer_for_query(const StagedRelease& staged, uint64_t current_version,
                                             std::string_view channel) {
  const bool offer =
      staged.is_set()
          ? newer_on_channel<UpdateSetMetadata>(staged.metadata_json(), current_version, channel)
          : newer_on_channel<ReleaseMetadata>(staged.metadata_json(), current_version, channel);
  if (!offer) return std::nullopt;
  // The staged text goes out unchanged because the signature covers its exact bytes.
  return SignedRelease{staged.metadata_json(), staged.signature_hex()};
}

// For callers that have only a link and a stream id; if opening fails, that error is returned and
// nothing is served.
IoResult<ServeOutcome> serve_release(BrainConn& link, uint64_t stream_id, std::string_view asker,
                                     uint64_t from_seq, const ReleaseServeContext& context) {
  InboundStream stream = QEL_TRY(InboundStream::open(link, stream_id, from_seq));
  return serve_release_on(stream, asker, context);
}

IoResult<ServeOutcome> serve_release_on(InboundStream& stream, std::string_view asker,
                                        const ReleaseServeContext& context) {
  return ReleaseServer(stream, asker, context).run();
}

}  // namespace qel::daemon
