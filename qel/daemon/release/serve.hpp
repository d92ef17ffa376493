#pragma once
// The serving side of release propagation, run for an inbound stream whose first record is a
// query or a status query. It answers a roster member's query with an offer of the staged
// release when that is newer on the asker's channel, sends the offered artifact in chunks when
// fetched, and answers status queries. It never checks signatures: the puller does.
//
// The staged record is offered as the kind it is stored as, on a channel that matches the
// asker's exactly; its signature plays no part in the choice.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qel/base/io_error.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/client/brain_conn.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/release/relcache.hpp"
#include "qel/store/roster.hpp"

namespace qel::daemon {

// What one serving of a release exchange came to.
struct ServeOutcome {
  struct Served {
    uint64_t bytes = 0;  // the artifact's length; it was sent completely
  };
  struct UpToDate {};  // a known asker had nothing newer to take
  struct Refused {};   // the asker is not a roster member
  struct Failed {
    std::string text;  // the read error's own text
  };
  struct Detached {};      // the peer ended the stream before a final answer
  struct StatusServed {};  // a status answer went to a known asker

  std::variant<Served, UpToDate, Refused, Failed, Detached, StatusServed> value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // The variant's name; Served { bytes: n }; Failed("text").
  std::string debug_form() const;
};

// Which staged release a server offers to an asker.
std::optional<SignedRelease> offer_for_query(const StagedRelease& staged, uint64_t current_version,
                                             std::string_view channel);

struct ReleaseServeContext {
  const ReleaseCache& cache;
  const store::RosterStore& roster;
  // release-keys.json of the data home: its pinned channel goes into status answers.
  std::filesystem::path keys_file;
  Logger& log;  // lines about unusable keys while the keys file is read
};

// Subscribes `link` to the stream from `from_seq` (the dispatcher passes 0, so the first line is
// read again here) and serves it to its end. `asker` is the node id the peer's connection proved.
// Errors are the link's (subscribing, receiving, a send, the broker's "error" event).
IoResult<ServeOutcome> serve_release(BrainConn& link, uint64_t stream_id, std::string_view asker,
                                     uint64_t from_seq, const ReleaseServeContext& context);
// The same on a stream already subscribed (the dispatcher hands its hosts one).
IoResult<ServeOutcome> serve_release_on(InboundStream& stream, std::string_view asker,
                                        const ReleaseServeContext& context);

}  // namespace qel::daemon
