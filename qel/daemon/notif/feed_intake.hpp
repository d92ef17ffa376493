#pragma once
// The notification feed intake: a peer's pump pushes the rows of a subnet as one stream of row
// records, read here to its end. A row is merged into the notification store only when its
// subnet is one of this node's and the sending node is an active member of it; rows new to this
// node and not dismissed are then surfaced. Nothing is written back on the stream.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/logger.hpp"
#include "qel/base/result.hpp"
#include "qel/daemon/inbound/dispatch_outcome.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/notif/notif_places.hpp"
#include "qel/daemon/notif/subnet_view.hpp"
#include "qel/daemon/registry/registry_membership.hpp"
#include "qel/store/notif.hpp"

namespace qel::daemon {

// What became of one received row.
struct RowIntake {
  enum class Kind { Merged, ForeignSubnet, NotAMember };
  Kind kind = Kind::Merged;
  store::NotifMergeOutcome merged = store::NotifMergeOutcome::Unchanged;  // Merged only

  static RowIntake of(store::NotifMergeOutcome outcome) { return {Kind::Merged, outcome}; }
  bool inserted() const {
    return kind == Kind::Merged && merged == store::NotifMergeOutcome::Inserted;
  }
  bool operator==(const RowIntake&) const = default;
};

// The files a feed is taken into and surfaced from.
struct NotifFeedFiles {
  std::filesystem::path notifs_db;  // identity/notifs.db
  MembershipFiles membership;
  NotifPlaces places;

  // The standard layout under `home`.
  static NotifFeedFiles under(const std::filesystem::path& home);
};

// What became of a batch of received rows: one result per row taken in, in order, and when a
// merge failed, its error ("notif join <notif_id>: <store error>"); that row is
// rows[results.size()] and the rows after it are not taken in.
struct BatchIntake {
  std::vector<RowIntake> results;
  std::optional<std::string> error;
};

// The rows of one batch from `remote`: each checked against the membership (a foreign subnet,
// or a sender that is no active member of the row's subnet, leaves the row out), then the
// members' rows merged in one transaction, each with the outcome a merge of its own would give.
BatchIntake take_in_notif_rows(store::NotifStore& store, const std::vector<store::NotifRow>& rows,
                               std::string_view remote, const RegistryMembership& membership);

// Surfaces the rows of one batch that were inserted and are not dismissed, in batch order,
// against views and registries loaded once for the batch. A row whose surfacing fails is
// reported as "NOTIF_FEED_SURFACE_FAIL:<notif_id>: <error>" and the next one goes on.
void surface_feed_notif(store::NotifStore& store, const std::vector<store::NotifRow>& rows,
                        const std::vector<RowIntake>& results, std::string_view own_id,
                        const NotifFeedFiles& files, const Clock& clock, Logger& logger);

// Reads the feed on `stream` from `remote` to its end. The stream must not be subscribed yet
// (the dispatcher hands its hosts a deferred one): the broker is asked for this node's id first,
// and a reply awaited on a subscribed link would pass the stream's data by. Served
// "notif feed: <n> record(s)" with every row received counted, whatever became of it; Failed
// when the store cannot be opened, a merge fails, or the link fails or reports an error.
// A merge error leaves the rows before it in its batch stored, and those of them that were
// inserted are surfaced, so nothing that arrived is lost to the user.
DispatchOutcome serve_notif_feed(InboundStream& stream, std::string_view remote,
                                 const NotifFeedFiles& files, const Clock& clock, Logger& logger);

}  // namespace qel::daemon
