#pragma once
// A whole daemon as one value: its QUIC network host, its broker serving local clients on its own
// thread, and, as its configuration asks, an inbound dispatcher with the routes of every host and
// a peer pump, both sharing one registry. Built from one configuration and stopped in the one
// order that lets each part finish against the parts below it: the pump first (it talks to the
// broker and to peers' dispatchers), then the dispatcher (its hosts talk to the broker), then the
// broker and the network host.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "qel/base/io_error.hpp"
#include "qel/base/logger.hpp"
#include "qel/base/mutex.hpp"
#include "qel/daemon/assembly/peer_bounds.hpp"
#include "qel/daemon/broker/broker.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/inbound/dispatcher.hpp"
#include "qel/daemon/inbound/inbound_routes.hpp"
#include "qel/daemon/inbound/roster_members.hpp"
#include "qel/daemon/nethost/quic_net_host.hpp"
#include "qel/daemon/pump/peer_dial.hpp"
#include "qel/daemon/pump/pump_config.hpp"
#include "qel/daemon/pump/pump_loop.hpp"
#include "qel/daemon/pump/sync_step.hpp"
#include "qel/daemon/registry/registry_host.hpp"
#include "qel/platform/process_settings.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/home_hold.hpp"

namespace qel::daemon {

// The inbound side: the dispatcher's settings (its broker socket and logger are the daemon's
// when left empty) and its routes (every host of this daemon, reading the data home's stores,
// when none).
struct DaemonDispatch {
  // Its shares, first-line limits and feed idle time are the daemon's peer bounds, whatever this
  // configuration says.
  DispatchConfig config;
  // Other bounds for this dispatcher alone: for tests that need a share of their own.
  std::optional<PeerInboundBounds> bounds;
  std::optional<InboundRoutes> routes;
  // Off: the dispatcher takes no stream by itself; its caller hands it each stream
  // (InboundDispatcher::handle_inbound_stream) and so learns every outcome, served ones too.
  bool run_loop = true;
};

// The outward side: the peer pump's files, how it finds its peers and when it runs each step.
struct DaemonPump {
  PumpPaths paths;
  PeerAddrResolver resolver;
  PumpSchedule schedule;
  PumpOptions options;             // its logger is the daemon's when none
  SyncConflictSink conflict_sink;  // conflicts logged through the daemon's logger when none
  // The steps the pump runs for each peer; registry, notifications, sync and update when none.
  std::function<PumpSteps(const std::shared_ptr<RegistryHost>&)> steps;
};

// Where the registry that the dispatcher and pump share keeps its epoch and its files.
struct DaemonRegistry {
  std::filesystem::path epoch_file;
  std::filesystem::path dir;
  RegistryHostOptions options;  // its logger is the daemon's when none
};

struct DaemonSetup {
  LoggerPtr logger;  // standard error when none; every part logs through it unless told apart
  // What the program read from its environment at its start (read as the daemon starts when
  // none). The parts take from it what their own settings leave unset: the time servers, the
  // input queue's depth, the commit deadline.
  std::optional<platform::ProcessSettings> settings;
  // Where the daemon keeps its state; every part that reads or writes the data home is given
  // this one. None: the process's, resolved from its environment at each use.
  std::optional<store::DataHome> home;
  // Its quotas, idle timeout, keep-alive and orphan deadline are the peer bounds', whatever this
  // configuration says.
  QuicNetHostConfig net;
  // Everything a peer can make the daemon hold, and for how long.
  PeerBounds peer_bounds;
  // Whether the host's pairing roles are completed for the data home (its identity stores, this
  // machine's name and id, the rekey hook): off for hosts whose home a caller fills in itself
  // (the home's identity directory is still taken when none is set).
  bool wire_home = true;
  // The broker: its socket name and folder and its journal must be set; its network host and
  // logger are the daemon's, and its info.json mirror writes to the daemon's home when none.
  BrokerOptions broker;
  std::optional<DaemonRegistry> registry;
  std::optional<DaemonDispatch> dispatch;
  std::optional<DaemonPump> pump;
};

class Daemon {
 public:
  // Takes the data home (store::DataHomeHold: the user's alone, and no daemon of another process
  // on it), then starts the network host, binds the broker and serves it, then starts the
  // dispatcher and the pump the configuration names. A part that fails to start stops the ones
  // already running; the error names the part ("net host start: …", "bind broker: …") or the
  // home. The home stays held until the daemon value is gone.
  static IoResult<std::unique_ptr<Daemon>> start(DaemonSetup config);
  // Stops everything that still runs (stop()).
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Parts started once the daemon runs: for callers that need the daemon's node id or address
  // before they can say what the dispatcher or pump is to do. Each runs at most once; the pump
  // needs the registry, and a dispatcher without one serves only routes that need none.
  IoStatus start_dispatch(DaemonDispatch dispatch);
  IoStatus start_pump(DaemonPump pump);

  // Stops the pump and waits for it; how it ended (ok when it never ran).
  IoStatus stop_pump();
  // Stops the dispatcher and waits for it and its stream threads; how its loop ended.
  IoStatus stop_dispatch();
  // Pump, then dispatcher, then broker and network host. Idempotent.
  void stop();

  // The same, each waiting at most `bound` for the part to end: none when it had not ended by
  // then (it is still told to stop, and stop() or stop_within() joins it later).
  std::optional<IoStatus> stop_pump_within(std::chrono::milliseconds bound);
  std::optional<IoStatus> stop_dispatch_within(std::chrono::milliseconds bound);
  // Pump and dispatcher told to stop, then the broker ended (which ends their broker links, so a
  // part stuck on one ends too), all within `bound`: true when everything ended and was joined;
  // false when a part still runs, which is then left as it is.
  bool stop_within(std::chrono::milliseconds bound);

  // How the pump or the dispatcher ended, once it has (none while it runs or never ran).
  std::optional<IoStatus> pump_result() const;
  std::optional<IoStatus> dispatch_result() const;

  const BrokerSocket& socket() const { return socket_; }
  std::string node_id() const { return host_->node_id_hex(); }
  QuicNetHost& host() { return *host_; }
  const std::shared_ptr<QuicNetHost>& host_ptr() const { return host_; }
  Broker& broker() { return *broker_; }
  const std::shared_ptr<RegistryHost>& registry() const { return registry_; }
  InboundDispatcher* dispatcher() { return dispatcher_.get(); }
  const LoggerPtr& logger() const { return logger_; }
  const store::DataHome& home() const { return *home_; }
  // A brain connection to this daemon's broker.
  IoResult<BrainConn> connect() const;

 private:
  // A part's thread, its stop flag and how its body ended.
  class Worker {
   public:
    std::atomic<bool> stop{false};
    std::thread thread;

    // Called by the thread as its body returns.
    void finish(IoStatus result);
    // Tells it to stop and waits until `until` for its body to return.
    bool ended_by(std::chrono::steady_clock::time_point until);
    std::optional<IoStatus> result() const;
    // Tells it to stop and joins it; how its body ended.
    IoStatus join();

   private:
    mutable Mutex mu_;
    std::condition_variable ended_cv_;
    std::optional<IoStatus> result_ GUARDED_BY(mu_);
  };

  Daemon() = default;

  LoggerPtr logger_;
  std::optional<store::DataHome> home_;
  std::optional<store::DataHomeHold> home_hold_;  // let go last, once every part has ended
  BrokerSocket socket_;
  // Who the roster says is a member: the network host's and the dispatcher's one answer.
  std::shared_ptr<RosterMembers> members_;
  PeerInboundBounds inbound_bounds_;
  std::shared_ptr<QuicNetHost> host_;
  std::shared_ptr<Broker> broker_;
  std::thread serve_;
  std::shared_ptr<RegistryHost> registry_;
  std::unique_ptr<InboundDispatcher> dispatcher_;
  std::unique_ptr<Worker> dispatch_;
  std::unique_ptr<Worker> pump_;
  bool dispatch_stopped_ = false;
  bool stopped_ = false;
};

}  // namespace qel::daemon
