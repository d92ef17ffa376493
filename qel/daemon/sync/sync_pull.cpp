/*
 * Fetches branches from a peer over one stream and merges them into the local context store.
 * pull_sync gathers the local tips, creates the receiving file and opens the stream, then hands
 * all three to SyncPuller. Its run sends the request and feeds the incoming records to take, which
 * fills the report and the file until a done record arrives. After that, apply checks the file,
 * imports it and merges branch by branch.
 */
#include "qel/daemon/sync/sync_pull.hpp"

#include <map>
#include <optional>
#include <set>

#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/inbound/record_pull.hpp"
#include "qel/daemon/sync/bundle_intake.hpp"
#include "qel/daemon/sync/sync_access.hpp"
#include "qel/daemon/sync/sync_serve.hpp"
#include "qel/net/records/chunks.hpp"
#include "qel/net/records/sync.hpp"

namespace qel::daemon {
namespace fs = std::filesystem;

namespace {

using net::SyncRecord;

IoError peer_error(std::string message) {
  return IoError::make(IoKind::Other, std::move(message));
}

class SyncPuller {
 public:
  // The stream, refs, context and intake are kept by reference, so they must outlive the puller;
  // pull_sync holds them for the whole run.
  SyncPuller(InboundStream& stream, std::string sync_id, const std::vector<std::string>& refs,
             const store::ContextStore& context, BundleIntake& intake)
      : stream_(stream),
        sync_id_(std::move(sync_id)),
        refs_(refs),
        context_(context),
        intake_(intake) {}

  IoResult<SyncPullReport> run(std::map<std::string, std::string> have_tips) {
    // The names are saved before have_tips is moved into the request, because apply still needs to
    // know which branches had a local tip.
    for (const auto& [branch, tip] : have_tips) held_.insert(branch);
    QEL_TRY(stream_.send_record(
        SyncRecord{SyncRecord::Request{sync_id_, refs_, std::move(have_tips)}}, true));
    const SyncRecord::Done done = QEL_TRY(pull_records<SyncRecord>(
        stream_, "sync", IoError::make(IoKind::UnexpectedEof, "stream ended before Done"),
        [this](SyncRecord& record) { return take(record); }));
    return apply(done);
  }

 private:
  static const std::string& sync_id_of(const SyncRecord& record) {
    return std::visit([](const auto& r) -> const std::string& { return r.sync_id; }, record.value);
  }

  // An empty result means keep reading, a done record ends the pull and an error aborts it.
  IoResult<std::optional<SyncRecord::Done>> take(SyncRecord& record) {
    using None = std::optional<SyncRecord::Done>;
    // Records that carry another sync id are skipped without failing the pull.
    if (sync_id_of(record) != sync_id_) return None();
    if (auto* deny = std::get_if<SyncRecord::Deny>(&record.value)) {
      for (std::string& ref : deny->refs) report_.denied.push_back(std::move(ref));
    } else if (auto* chunk = std::get_if<SyncRecord::Chunk>(&record.value)) {
      // The offset and the decoded length are checked against the size limit before anything is
      // written, which is the precondition of BundleIntake::write.
      auto placed = net::place_chunk(chunk->offset, chunk->data_b64, net::kMaxBundleBytes);
      if (!placed) return Err{IoError::make(IoKind::InvalidData, std::move(placed).error())};
      QEL_TRY(intake_.write(*placed));
    } else if (auto* err = std::get_if<SyncRecord::Err>(&record.value)) {
      return Err{peer_error("sync refused: " + err->message)};
    } else if (auto* done = std::get_if<SyncRecord::Done>(&record.value)) {
      return None(std::move(*done));
    }
    return None();  // a request is not for a puller
  }

  IoResult<SyncPullReport> apply(const SyncRecord::Done& done) {
    // A total of 0 means the peer had nothing to send, so there is no bundle to import. The
    // branches it denied are still reported.
    if (done.total == 0) {
      intake_.remove();
      return std::move(report_);
    }
    auto total = net::check_total(done.total, net::kMaxBundleBytes);
    if (!total) return Err{IoError::make(IoKind::InvalidData, std::move(total).error())};
    // This must come before the import: it closes the file and makes sure that no byte is missing
    // when git reads it.
    QEL_TRY(intake_.finish(done.total));

    // Only what was asked for, and only names that may reach git.
    std::set<std::string> wanted;
    for (const std::string& ref : refs_)
      if (is_context_branch_name(ref)) wanted.insert(ref);
    const std::map<std::string, std::string> fetched =
        QEL_TRY(context_.branches().import_bundle(intake_.path(), wanted));
    // The import has brought the branches in, so the file can go before the merges, which work
    // from the fetched tips.
    intake_.remove();

    std::set<std::string_view> merged;
    for (const std::string& branch : done.refs) {
      // Skips a branch that was not asked for or that the done record repeats. For refs a-x, a-x,
      // a-y with only a-x wanted, a single merge runs.
      if (!wanted.count(branch) || !merged.insert(branch).second) continue;
      auto tip = fetched.find(branch);
      // The done record may name a wanted branch that the import did not yield; there is no tip to
      // merge, so it is passed over.
      if (tip == fetched.end()) continue;
      // A branch that was not here when the pull began needs no second look before it is made.
      const store::LocalBranch seen =
          held_.count(branch) ? store::LocalBranch::Unread : store::LocalBranch::Missing;
      report_.merged.push_back(QEL_TRY(store::sync_merge(context_, branch, tip->second, seen)));
    }
    return std::move(report_);
  }

  InboundStream& stream_;
  const std::string sync_id_;
  const std::vector<std::string>& refs_;
  const store::ContextStore& context_;
  BundleIntake& intake_;
  std::set<std::string> held_;  // the asked-for branches held here as the pull began
  SyncPullReport report_;
};

}  // namespace

std::string pull_sync_id(uint64_t op_id) {
  return "pull-" + std::to_string(op_id);
}

IoResult<SyncPullReport> pull_sync(BrainConn& link, uint64_t conn_id,
                                   const std::vector<std::string>& refs, uint64_t op_id,
                                   const store::ContextStore& context, const fs::path& scratch) {
  // Everything that can fail here is done before the stream exists, so a failure leaves no
  // stream behind for the peer to wait on.
  std::map<std::string, std::string> have_tips;
  // With no refs there are no tips to send, so the branch listing is spared.
  if (!refs.empty()) {
    const std::map<std::string, std::string> tips = QEL_TRY(context.branches().branch_tips());
    for (const std::string& ref : refs) {
      auto tip = tips.find(ref);
      if (tip != tips.end() && is_context_branch_name(ref))
        have_tips.insert_or_assign(ref, tip->second);
    }
  }
  const std::string sync_id = pull_sync_id(op_id);
  // The file name comes from op_id (7 gives the sync id "pull-7") and create truncates what is
  // there, so pulls running at once in one scratch directory need different ids.
  BundleIntake intake =
      QEL_TRY(BundleIntake::create(scratch / ("recv-" + sanitize_sync_id(sync_id) + ".bundle")));
  const NetStreamOpened opened = QEL_TRY(link.net_stream_open(conn_id, op_id));
  InboundStream stream = QEL_TRY(InboundStream::open(link, opened.stream_id, 0));
  return SyncPuller(stream, sync_id, refs, context, intake).run(std::move(have_tips));
}

}  // namespace qel::daemon
