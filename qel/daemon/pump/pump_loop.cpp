/*
 * Drives the pump's turns over one broker link. A turn looks at the stop flag, refreshes the
 * heartbeat when it is old enough, and asks due_steps for a mask; it then either sleeps or makes a
 * pass, in which the due steps are prepared and run for each peer that has a connection. A step's
 * error goes from run_due_steps_for_peer to run_step_result, which decides whether it ends the
 * pump or costs only that peer. The broker link, operation counter and connection cache belong to
 * the loop and carry over from pass to pass.
 */
#include "qel/daemon/pump/pump_loop.hpp"

#include <string>
#include <thread>

#include "qel/base/debug_quote.hpp"
#include "qel/base/steady_clock.hpp"
#include "qel/daemon/client/link_failure.hpp"
#include "qel/platform/private_dirs.hpp"
#include "qel/store/atomic_write.hpp"
#include "qel/store/epoch.hpp"

namespace qel::daemon {

void pump_heartbeat_write(const std::filesystem::path& path, uint64_t now_ms) {
  if (path.has_parent_path()) (void)platform::create_private_dirs(path.parent_path());
  (void)store::write_atomic(path, std::to_string(now_ms));
}

IoStatus run_due_steps_for_peer(const PumpSteps& steps, const std::vector<bool>& due,
                                PumpPeerLink& link, const std::string& subnet,
                                const std::string& peer, const PumpPass& pass) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (due[i]) QEL_TRY(steps[i]->run_for_peer(link, subnet, peer, pass));
  }
  return {};
}

std::optional<IoError> run_step_result(IoStatus result, const std::string& peer,
                                       PumpConnCache& cache, BrainConn& broker, Logger& logger) {
  if (result.ok()) return std::nullopt;
  IoError error = std::move(result).error();
  // Must come before the peer is blamed: when the broker link itself is down, nothing is logged
  // against the peer and its cached connection stays.
  if (auto fatal = broker_link_failure(error, broker)) return fatal;
  logger.line("PUMP_PEER_FAIL:" + line_safe(peer) + ":" + line_safe(error.message));
  // A peer listed under two subnets is looked up again at its second visit, even within the same
  // pass.
  cache.erase(peer);
  return std::nullopt;
}

namespace {

class PumpLoop {
 public:
  PumpLoop(BrainConn broker, const std::string& self, const PumpPaths& paths,
           const PeerAddrResolver& resolver, PumpSteps steps, const PumpOptions& options)
      : broker_(std::move(broker)),
        self_(self),
        paths_(paths),
        resolver_(resolver),
        steps_(std::move(steps)),
        options_(options),
        monotonic_(options.monotonic ? options.monotonic : std::make_shared<SteadyClock>()),
        wall_(options.wall ? options.wall : std::make_shared<SystemClock>()),
        logger_(or_stderr(options.logger)),
        ops_(store::EpochCounter::open(paths.pump_ops)),
        last_run_(steps_.size()) {}

  IoStatus run(const std::atomic<bool>& stop) {
    for (;;) {
      // The flag is read only here, so a stop set during the idle sleep is seen when that sleep
      // ends, 200 ms at most by default.
      if (stop.load(std::memory_order_relaxed)) return {};
      const uint64_t now = monotonic_->now_ms();
      // The monotonic clock decides when to write, so a changed system time cannot hold the
      // heartbeat back; the value written is wall time, which other processes can compare.
      if (step_is_due(heartbeat_at_, false, now, options_.heartbeat_every)) {
        pump_heartbeat_write(paths_.heartbeat, wall_->now_ms());
        heartbeat_at_ = now;
      }
      DueSteps due = due_steps(steps_, last_run_, now);
      if (!due.any) {
        sleep(options_.idle_sleep);
        continue;
      }
      QEL_TRY(pass(due.mask));
      // Read after the pass, so a period runs from the pass's end: a 1000 ms step whose pass lasts
      // from 5000 to 5700 is next due at 6700. A step that failed for some peers counts as run
      // too.
      const uint64_t ended = monotonic_->now_ms();
      for (size_t i = 0; i < steps_.size(); ++i) {
        if (due.mask[i]) last_run_[i] = ended;
      }
    }
  }

 private:
  IoStatus pass(const std::vector<bool>& due) {
    const PumpPass pass = build_pump_pass(paths_);
    // Due steps prepare before any peer is contacted, and also when there is no peer to visit.
    for (size_t i = 0; i < steps_.size(); ++i) {
      if (due[i]) steps_[i]->prepare(pass);
    }
    for (const PassPeer& visit : pass_peers(pass, self_)) {
      std::optional<uint64_t> conn =
          QEL_TRY(peer_connection(broker_, cache_, resolver_, visit.peer, paths_.peer_addrs));
      // Having no connection is not an error: the peer is passed over, while an error from the
      // lookup itself ends the pump.
      if (!conn) continue;
      PumpPeerLink link(broker_, ops_, *conn);
      IoStatus result = run_due_steps_for_peer(steps_, due, link, visit.subnet, visit.peer, pass);
      if (auto fatal = run_step_result(std::move(result), visit.peer, cache_, broker_, *logger_)) {
        return Err{std::move(*fatal)};
      }
    }
    return {};
  }

  void sleep(std::chrono::milliseconds duration) const {
    if (options_.sleep) {
      options_.sleep(duration);
    } else {
      std::this_thread::sleep_for(duration);
    }
  }

  BrainConn broker_;
  const std::string self_;
  const PumpPaths paths_;
  const PeerAddrResolver resolver_;
  const PumpSteps steps_;
  const PumpOptions options_;
  const std::shared_ptr<const Clock> monotonic_;
  const std::shared_ptr<const Clock> wall_;
  const LoggerPtr logger_;
  store::EpochCounter ops_;
  PumpConnCache cache_;
  // Declared after steps_ because the constructor sizes it from that member. The slots start
  // empty, which makes each step due at the first turn.
  std::vector<std::optional<uint64_t>> last_run_;
  std::optional<uint64_t> heartbeat_at_;
};

}  // namespace

IoStatus run_pump_loop(const BrokerSocket& broker_socket, const std::string& self,
                       const PumpPaths& paths, const PeerAddrResolver& resolver, PumpSteps steps,
                       const std::atomic<bool>& stop, const PumpOptions& options) {
  BrainConn broker = QEL_TRY(connect_broker_with_retry_and_reader(
      broker_socket, options.read_timeout, options.connect_retry, options.logger));
  PumpLoop loop(std::move(broker), self, paths, resolver, std::move(steps), options);
  return loop.run(stop);
}

}  // namespace qel::daemon
