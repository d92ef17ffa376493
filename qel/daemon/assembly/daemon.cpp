/*
 * Assembles the daemon from a network host, a broker, and optionally a registry, a dispatcher and
 * a pump, and takes them down again. start() builds them in the order they depend on each other;
 * stop() ends the pump and dispatcher first, then the broker they connect to. The two loops each
 * run on a Worker, which pairs a stop flag with a stored result, so they can be waited for with or
 * without a time limit.
 */
#include "qel/daemon/assembly/daemon.hpp"

#include <utility>

#include "qel/daemon/assembly/daemon_routes.hpp"
#include "qel/daemon/assembly/home_net_host.hpp"
#include "qel/daemon/pump/peer_pump.hpp"
#include "qel/net/pairing/ntp.hpp"

namespace qel::daemon {

// Runs on the worker's own thread once its loop has returned; the stored result is what marks the
// worker as ended.
void Daemon::Worker::finish(IoStatus result) {
  MutexLock lock(mu_);
  result_ = std::move(result);
  ended_cv_.notify_all();
}

// Asks the worker to stop, then waits for its result without joining. On false the stop flag stays
// set, so a later call only has to wait again.
bool Daemon::Worker::ended_by(std::chrono::steady_clock::time_point until) {
  stop = true;
  MutexLock lock(mu_);
  return ended_cv_.wait_until(lock.native(), until,
                              [&]() REQUIRES(mu_) { return result_.has_value(); });
}

std::optional<IoStatus> Daemon::Worker::result() const {
  MutexLock lock(mu_);
  return result_;
}

// Waits without limit. Repeated calls are fine: the thread is joined once and the stored result is
// returned each time. A worker whose thread never started has no result and reads as success.
IoStatus Daemon::Worker::join() {
  stop = true;
  if (thread.joinable()) thread.join();
  return result().value_or(IoStatus{});
}

// On an early return the half-built daemon is destroyed, and its destructor stops whatever had
// been started by then.
IoResult<std::unique_ptr<Daemon>> Daemon::start(DaemonSetup config) {
  std::unique_ptr<Daemon> daemon(new Daemon());
  daemon->logger_ = or_stderr(config.logger);

  daemon->home_ = config.home ? std::move(*config.home) : store::DataHome::of_process();
  const store::DataHome& home = *daemon->home_;
  daemon->home_hold_ =
      QEL_TRY(store::DataHomeHold::take(home, platform::FolderTrust::of_process_user()));
  config.net.logger = daemon->logger_;
  const platform::ProcessSettings settings =
      config.settings ? std::move(*config.settings) : platform::read_process_settings();
  // Process settings fill only what the caller left unset, here and for the two broker values
  // below.
  if (!config.net.ntp_servers)
    config.net.ntp_servers = net::ntp_servers(net::ntp_server_variable(settings));
  if (!config.broker.translation.commit_deadline)
    config.broker.translation.commit_deadline =
        inject_commit_deadline_from(settings.inject_commit_deadline_ms);
  if (!config.broker.input_queue_depth)
    config.broker.input_queue_depth = input_queue_depth_from(settings.input_queue_depth);
  // Our own node id comes from the secret key, which must be read before config.net is moved into
  // the network host.
  daemon->members_ = std::make_shared<RosterMembers>(
      home, std::filesystem::path(),
      net::node_id_hex(net::node_id_from_seed(config.net.secret_key)));
  // The callback holds its own shared pointer to the members, so it does not depend on the Daemon
  // object.
  if (!config.net.is_member)
    config.net.is_member = [members = daemon->members_](std::string_view remote) {
      return members->is_self_or_member(remote);
    };
  config.net.quotas = config.peer_bounds.net.quotas;
  config.net.orphan_after = config.peer_bounds.net.orphan_after;
  config.net.idle_timeout = config.peer_bounds.net.idle_timeout;
  config.net.keep_alive = config.peer_bounds.net.keep_alive;
  daemon->inbound_bounds_ = config.peer_bounds.inbound;
  if (config.wire_home) wire_home_net_host(config.net, home);
  // Runs after the optional home wiring, so it supplies the identity folder only if that is still
  // empty.
  if (config.net.home.identity.empty()) config.net.home.identity = home.identity_dir();
  auto host = QuicNetHost::start(std::move(config.net));
  if (!host)
    return Err{IoError::make(host.error().kind, "net host start: " + host.error().message)};
  daemon->host_ = std::move(*host);

  // Copied now because config.broker is moved away below; socket() is what the dispatcher, the
  // pump and connect() later use to reach the broker.
  daemon->socket_ = {config.broker.socket_name, config.broker.socket_dir};
  config.broker.net_host = daemon->host_;
  config.broker.logger = daemon->logger_;
  if (!config.broker.info_mirror) config.broker.info_mirror = store_info_mirror(home);
  auto broker = Broker::bind_with(std::move(config.broker));
  if (!broker)
    return Err{IoError::make(broker.error().kind, "bind broker: " + broker.error().message)};
  daemon->broker_ = std::move(*broker);
  try {
    daemon->serve_ = std::thread([broker = daemon->broker_] { (void)broker->serve(); });
  } catch (const std::system_error& e) {
    return Err{IoError::from_errno(e.code().value(), "broker thread")};
  }

  // Comes before the dispatcher and the pump because both are handed registry_, and start_pump()
  // refuses to run without it.
  if (config.registry) {
    DaemonRegistry& r = *config.registry;
    if (!r.options.logger) r.options.logger = daemon->logger_;
    daemon->registry_ =
        std::make_shared<RegistryHost>(daemon->node_id(), store::EpochCounter::open(r.epoch_file),
                                       r.dir, home, std::move(r.options));
  }
  if (config.dispatch) QEL_TRY(daemon->start_dispatch(std::move(*config.dispatch)));
  if (config.pump) QEL_TRY(daemon->start_pump(std::move(*config.pump)));
  return daemon;
}

Daemon::~Daemon() {
  stop();
}

IoStatus Daemon::start_dispatch(DaemonDispatch dispatch) {
  if (dispatcher_) return Err{IoError::make(IoKind::AlreadyExists, "the dispatcher already runs")};
  DispatchConfig& config = dispatch.config;
  // An empty broker name means this daemon's own broker.
  if (config.broker.name.empty()) config.broker = socket();
  // A dispatcher told to read another roster makes it the daemon's for the network host too:
  // both tell members from strangers by one answer.
  if (!config.roster.empty()) members_->watch(config.roster);
  if (!config.members) config.members = members_;
  if (!config.logger) config.logger = logger_;
  // These bounds overwrite whatever the caller put in config; without bounds of its own, the
  // dispatcher gets those passed to start().
  const PeerInboundBounds& bounds = dispatch.bounds ? *dispatch.bounds : inbound_bounds_;
  config.shares = bounds.shares;
  config.first_line = bounds.first_line;
  config.feed_idle = bounds.feed_idle;
  InboundRoutes routes =
      dispatch.routes ? std::move(*dispatch.routes)
                      : daemon_inbound_routes({.logger = logger_, .broker = socket()}, home());
  dispatcher_ =
      std::make_unique<InboundDispatcher>(std::move(config), std::move(routes), registry_, home());
  // Without a loop the dispatcher exists but has no Worker: dispatch_result() stays empty, while
  // stop_dispatch() still shuts the dispatcher down.
  if (!dispatch.run_loop) return {};
  dispatch_ = std::make_unique<Worker>();
  try {
    // The thread uses `this` and a raw Worker pointer, so it must be joined before either goes
    // away; stop() does that.
    dispatch_->thread = std::thread([this, worker = dispatch_.get()] {
      worker->finish(dispatcher_->run_dispatch(worker->stop));
    });
  } catch (const std::system_error& e) {
    return Err{IoError::from_errno(e.code().value(), "dispatcher thread")};
  }
  return {};
}

IoStatus Daemon::start_pump(DaemonPump pump) {
  if (pump_) return Err{IoError::make(IoKind::AlreadyExists, "the pump already runs")};
  if (!registry_) return Err{IoError::make(IoKind::InvalidInput, "the pump needs a registry")};
  if (!pump.options.logger) pump.options.logger = logger_;
  if (!pump.conflict_sink) pump.conflict_sink = stderr_conflict_sink(logger_);
  // Built before `pump` is moved into the thread's closure, since the default steps read its
  // paths, schedule and options.
  PumpSteps steps = pump.steps ? pump.steps(registry_)
                               : peer_pump_steps(registry_, pump.paths, pump.schedule,
                                                 std::move(pump.conflict_sink), pump.options);
  pump_ = std::make_unique<Worker>();
  try {
    pump_->thread = std::thread(
        [this, worker = pump_.get(), pump = std::move(pump), steps = std::move(steps)]() mutable {
          worker->finish(run_pump_loop(socket(), registry_->node_id(), pump.paths, pump.resolver,
                                       std::move(steps), worker->stop, pump.options));
        });
  } catch (const std::system_error& e) {
    return Err{IoError::from_errno(e.code().value(), "pump thread")};
  }
  return {};
}

IoStatus Daemon::stop_pump() {
  return pump_ ? pump_->join() : IoStatus{};
}

// The loop is joined before the dispatcher is shut down. dispatch_stopped_ keeps shutdown() to one
// call, while later calls still return the loop's result.
IoStatus Daemon::stop_dispatch() {
  if (!dispatcher_) return {};
  IoStatus result = dispatch_ ? dispatch_->join() : IoStatus{};
  if (!dispatch_stopped_) dispatcher_->shutdown();
  dispatch_stopped_ = true;
  return result;
}

void Daemon::stop() {
  if (stopped_) return;
  stopped_ = true;
  (void)stop_pump();
  (void)stop_dispatch();
  if (broker_) broker_->shutdown();
  // Joined only after the broker was told to shut down, because serve() runs on this thread.
  if (serve_.joinable()) serve_.join();
}

// An empty optional means the pump was still running at the bound; it has been told to stop, and
// the call can be repeated. No pump counts as success.
std::optional<IoStatus> Daemon::stop_pump_within(std::chrono::milliseconds bound) {
  if (!pump_) return IoStatus{};
  if (!pump_->ended_by(std::chrono::steady_clock::now() + bound)) return std::nullopt;
  return pump_->join();
}

std::optional<IoStatus> Daemon::stop_dispatch_within(std::chrono::milliseconds bound) {
  if (!dispatch_) return IoStatus{};
  if (!dispatch_->ended_by(std::chrono::steady_clock::now() + bound)) return std::nullopt;
  // Goes through stop_dispatch() so that the dispatcher itself is shut down too, a step the bound
  // does not cover.
  return stop_dispatch();
}

bool Daemon::stop_within(std::chrono::milliseconds bound) {
  if (stopped_) return true;
  // One deadline serves all the waits: with a 500 ms bound, a pump that takes 300 leaves the
  // dispatcher 200.
  const auto until = std::chrono::steady_clock::now() + bound;
  bool ended = !pump_ || pump_->ended_by(until);
  if (ended) (void)stop_pump();
  // ended_by() stands before `&& ended` so that the dispatcher is told to stop even when the pump
  // has overrun.
  ended = (!dispatch_ || dispatch_->ended_by(until)) && ended;
  if (broker_) broker_->shutdown();
  // The broker's end ended every brain link: a part that waited on one has ended by now or soon.
  ended = (!pump_ || pump_->ended_by(until)) && (!dispatch_ || dispatch_->ended_by(until));
  // The broker is already shut down here, but stopped_ is still unset, so a later stop() or the
  // destructor finishes the joins.
  if (!ended) return false;
  stop();
  return true;
}

// Empty both when there is no pump and while it is still running.
std::optional<IoStatus> Daemon::pump_result() const {
  return pump_ ? pump_->result() : std::nullopt;
}

std::optional<IoStatus> Daemon::dispatch_result() const {
  return dispatch_ ? dispatch_->result() : std::nullopt;
}

IoResult<BrainConn> Daemon::connect() const {
  return connect_broker(socket());
}

}  // namespace qel::daemon
