#pragma once
// The inbound dispatcher: a brain client of the broker that, tick by tick, asks for the inbound
// streams whose first data came since its last look ("net-streams-since"), hands each to a stream
// thread, and there reads its first JSON line, classifies it and runs the host its route names
// (InboundRoutes) on the same link, which reads the stream from its start. What was not served is
// reported as "DISPATCH:<stream id>:<outcome>" through the logger.
//
// What a peer can hold is bounded, and no peer starves another (StreamWorkers): strangers'
// streams take threads of their own and cost their first line and a refusal (a feed is refused
// here; every other host refuses them at once itself); each remote has a share of the threads and
// of the queue, and a stream its lane has no room for is refused at once with the bare refusal;
// streams whose hosts stay open by nature take a share of their own once their route is known; the
// first line is capped in length and has a deadline for the whole line; feeds read to their end
// give up after an idle time; every request to the broker has a deadline. A tick costs what came
// since the last one, however many streams the network host holds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "qel/base/io_error.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/inbound/dispatch_outcome.hpp"
#include "qel/daemon/inbound/first_request.hpp"
#include "qel/daemon/inbound/inbound_routes.hpp"
#include "qel/daemon/inbound/roster_members.hpp"
#include "qel/daemon/inbound/stream_workers.hpp"

namespace qel::daemon {

class RegistryHost;

struct DispatchConfig {
  BrokerSocket broker;
  DispatchDirs dirs;
  std::chrono::milliseconds tick{25};
  StreamShares shares;
  FirstLineLimits first_line;
  // The longest wait for the broker's answer to a request of the dispatcher or a stream's link.
  std::chrono::milliseconds broker_timeout{10000};
  // The longest wait for more of a feed read to its end.
  std::chrono::milliseconds feed_idle{60000};
  // Who is a member (this node included): `members` when given, else the roster at `roster`,
  // else the data home's.
  std::shared_ptr<const RosterMembers> members;
  std::filesystem::path roster;
  ConnectRetry connect_retry;
  LoggerPtr logger;  // standard error when none
};

class InboundDispatcher {
 public:
  // How many new streams one listing brings at most.
  static constexpr uint64_t kListingPage = 256;

  // The hosts serve the stores of `home`.
  InboundDispatcher(DispatchConfig config, InboundRoutes routes,
                    std::shared_ptr<RegistryHost> registry, store::DataHome home);
  // Shuts the stream threads down.
  ~InboundDispatcher();
  InboundDispatcher(const InboundDispatcher&) = delete;
  InboundDispatcher& operator=(const InboundDispatcher&) = delete;

  // The dispatch loop, on the caller's thread, until `stop` is set (read at the start of every
  // tick): ok then, without waiting for the streams still being served. Ends with the error
  // when the broker cannot be reached at the start, answers a listing with an error, or is gone
  // (a listing past its deadline is followed by a status request, and only a broker that does
  // not answer that either counts as gone); it does not reconnect.
  IoStatus run_dispatch(const std::atomic<bool>& stop);

  // Ends the streams still being served (their broker links are closed) and joins their
  // threads; queued streams are not served any more.
  void shutdown();

  // One stream from its first line to its host's end: the work of a stream thread. A stranger's
  // feed is refused; with a slot, a member's long-lived route moves it to the long-lived share,
  // and is refused when its remote holds all of that it may.
  DispatchOutcome handle_inbound_stream(uint64_t stream_id, const std::string& remote,
                                        bool member = true, StreamSlot* slot = nullptr);

  struct Counts {
    StreamWorkers::Counts workers;
    size_t refused = 0;  // streams refused because their lane had no room for them
  };
  Counts counts() const;

 private:
  void serve(uint64_t stream_id, const std::string& remote, bool member, StreamSlot& slot);

  const DispatchConfig config_;
  const InboundRoutes routes_;
  const std::shared_ptr<RegistryHost> registry_;
  const store::DataHome home_;
  const std::string self_;
  const LoggerPtr logger_;
  const std::shared_ptr<const RosterMembers> members_;
  std::atomic<size_t> refused_{0};
  StreamWorkers workers_;
};

}  // namespace qel::daemon
