/*
 * Sends a peer the stored notification rows of one subnet as NDJSON text. run_for_peer opens the
 * store, lets build_notif_feed join the encoded rows, and passes the text to the link. A store or
 * listing error returns as IoKind::Other before anything is sent.
 */
#include "qel/daemon/pump/notif_step.hpp"

#include "qel/net/records/ndjson.hpp"
#include "qel/net/records/notif.hpp"

namespace qel::daemon {

Result<std::string, std::string> build_notif_feed(store::NotifStore& store,
                                                  std::string_view subnet) {
  auto rows = store.list_all(subnet);
  if (!rows) return Err{"notif list: " + rows.error().to_string()};
  std::string feed;
  // Rows are moved into their records, as the list is not read again.
  for (store::NotifRow& row : *rows) {
    feed += net::encode_ndjson_line(net::NotifRecord{net::NotifFeedRow{std::move(row)}});
  }
  return feed;
}

IoStatus NotifStep::run_for_peer(PumpPeerLink& link, const std::string& subnet, const std::string&,
                                 const PumpPass&) {
  auto store = store::NotifStore::open(notifs_db_);
  if (!store) return Err{IoError::make(IoKind::Other, store.error().to_string())};
  auto feed = build_notif_feed(*store, subnet);
  if (!feed) return Err{IoError::make(IoKind::Other, std::move(feed).error())};
  if (feed->empty()) return {};
  return link.send_on_fresh_stream(*feed);
}

}  // namespace qel::daemon
