/*
 * Accepts brain connections on a local socket and runs each on its own thread, turning request
 * frames into handler calls. Binding settles every default in the options before the broker
 * exists; serve() then accepts until the listener stops. A connection thread registers its stream,
 * requires a Hello, then reads and dispatches one frame at a time until reading fails, and finally
 * withdraws its writer from what it subscribed to. Shutdown relies on that registration: it closes
 * the registered streams and ends the sessions so that joining the threads can finish.
 */
#include "qel/daemon/broker/broker.hpp"

#include <thread>

#include "qel/base/debug_quote.hpp"
#include "qel/base/steady_clock.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/frame_reader.hpp"
#include "qel/daemon/protocol/hello.hpp"
#include "qel/daemon/protocol/msg_events.hpp"
#include "qel/daemon/protocol/msg_net.hpp"
#include "qel/daemon/protocol/msg_net_stream.hpp"
#include "qel/platform/ignore_sigpipe.hpp"
#include "qel/platform/local_socket.hpp"
#include "qel/platform/local_socket_path.hpp"
#include "qel/platform/process_settings.hpp"

namespace qel::daemon {

// The returned pointer keeps the entry alive after the lock is released, even if take() removes it
// from the table meanwhile.
std::shared_ptr<SessionEntry> SessionTable::find(uint64_t id) {
  MutexLock lock(mu);
  auto it = entries.find(id);
  return it == entries.end() ? nullptr : it->second;
}

// Lookup and erase share one lock, so of two callers taking the same id one gets the entry and the
// other null.
std::shared_ptr<SessionEntry> SessionTable::take(uint64_t id) {
  MutexLock lock(mu);
  auto it = entries.find(id);
  if (it == entries.end()) return nullptr;
  auto entry = std::move(it->second);
  entries.erase(it);
  return entry;
}

std::string quote_kind(std::string_view kind) {
  return debug_quote(kind);
}

// session_mirror_ is started from the member options_, not the parameter, which has been moved
// from by then. This relies on options_ being declared before session_mirror_ in the class.
Broker::Broker(platform::LocalListener listener, std::unique_ptr<EffectJournal> journal,
               BrokerOptions options)
    : listener_(std::move(listener)),
      journal_(std::move(journal)),
      options_(std::move(options)),
      sessions_(std::make_shared<SessionTable>()),
      session_mirror_(InfoMirrorWriter::start(options_.info_mirror)) {}

std::shared_ptr<InfoMirror> Broker::session_mirror() const {
  // Without its thread the mirror is written on the caller's path, as a last resort.
  if (session_mirror_) return session_mirror_;
  return options_.info_mirror;
}

IoResult<std::shared_ptr<Broker>> Broker::bind_with(BrokerOptions options) {
  platform::ignore_sigpipe();
  // Checked before listening, so options without a mirror fail without creating a socket.
  if (!options.info_mirror)
    return Err{IoError::make(IoKind::InvalidInput, "the broker needs an info.json mirror")};
  auto listener = options.socket_dir
                      ? platform::listen_local_in(*options.socket_dir, options.socket_name)
                      : platform::listen_local(options.socket_name);
  if (!listener) return Err{std::move(listener).error()};
  auto journal = EffectJournal::open(options.journal_path);
  if (!journal) return Err{std::move(journal).error()};  // the listener closes with it
  options.info_mirror = checked_info_mirror(std::move(options.info_mirror));
  if (!options.monotonic_clock) options.monotonic_clock = std::make_shared<SteadyClock>();
  // The logger is settled before the next line copies it, so translation inherits the standard
  // error fallback too.
  options.logger = or_stderr(std::move(options.logger));
  if (!options.translation.logger) options.translation.logger = options.logger;
  // Process settings are read only if a value is absent, and each fills only its own gap: with a
  // depth of 8 given and no deadline, the deadline comes from the settings and the depth stays 8.
  if (!options.translation.commit_deadline || !options.input_queue_depth) {
    const platform::ProcessSettings settings = platform::read_process_settings();
    if (!options.translation.commit_deadline)
      options.translation.commit_deadline =
          inject_commit_deadline_from(settings.inject_commit_deadline_ms);
    if (!options.input_queue_depth)
      options.input_queue_depth = input_queue_depth_from(settings.input_queue_depth);
  }
  return std::shared_ptr<Broker>(
      new Broker(std::move(*listener), std::move(*journal), std::move(options)));
}

// Connection threads use a raw pointer to the broker, so they must be joined before its members
// are destroyed.
Broker::~Broker() {
  shutdown();
}

IoStatus Broker::serve() {
  while (true) {
    auto stream = listener_.accept();
    if (!stream) {
      // Connection threads outlive a stop; the socket name must not wait for them, or a broker
      // restarted on it would find it taken.
      listener_.close();
      return Err{std::move(stream).error()};
    }
    // Over the cap, the connection is closed at once (with `stream`).
    if (live_connections_.load() >= options_.max_connections) continue;
    // Counted before the thread starts, because a short connection could otherwise decrement first
    // and wrap the unsigned count. With a cap of 128, the 128th connection sees 127 and is served;
    // the next sees 128 and is closed.
    live_connections_.fetch_add(1);
    auto held = std::make_shared<platform::LocalStream>(std::move(*stream));
    // A connection that gets no thread is closed (with `held`); no other is affected.
    const bool started = threads_->start("broker-conn", [this, held] {
      (void)handle_connection(std::move(*held));
      live_connections_.fetch_sub(1);
    });
    // The thread body never ran, so its decrement is made here; otherwise each failed start would
    // use up a place under the cap for good.
    if (!started) live_connections_.fetch_sub(1);
  }
}

void Broker::stop() {
  listener_.stop();
}

void Broker::shutdown() {
  listener_.stop();
  std::vector<platform::LocalStream> open;
  {
    MutexLock lock(conns_mu_);
    // Set under the same lock that guards registration: a connection either is already in conns_
    // and gets closed below, or finds the flag set and returns before registering.
    stopping_.store(true);
    for (const auto& [id, stream] : conns_) open.push_back(stream.share());
  }
  // Their threads see the end of their connection, and their subscribers' writes fail.
  for (const auto& stream : open) (void)stream.shutdown(platform::ShutdownHow::Both);
  // Comes before the join, since threads that wait on a session's program or translator can end
  // only once these have.
  end_sessions();
  threads_->join_all();
  // Last: what the sessions noted while they ended is written too.
  if (session_mirror_) session_mirror_->stop();
}

void Broker::end_sessions() {
  std::vector<std::shared_ptr<TranslationState>> translations;
  {
    MutexLock lock(sessions_->mu);
    for (const auto& [id, entry] : sessions_->entries) {
      (void)entry->surface->kill();
      if (entry->translation) translations.push_back(entry->translation);
    }
  }
  // Translators are collected under the table lock but terminated after it, so the table is not
  // held while they end.
  for (const auto& t : translations) t->binary->terminate();
}

void Broker::attach_restart_flag(std::shared_ptr<std::atomic<bool>> flag) {
  MutexLock lock(restart_mu_);
  if (!restart_flag_) restart_flag_ = std::move(flag);
}

IoStatus Broker::handle_connection(platform::LocalStream stream) {
  uint64_t conn_id;
  {
    MutexLock lock(conns_mu_);
    if (stopping_.load()) return {};
    conn_id = next_conn_id_++;
    conns_.emplace(conn_id, stream.share());
  }
  // Removes the registration on every way out, including a failed Hello, so conns_ holds no stream
  // of a finished connection.
  struct Forget {
    Broker& broker;
    uint64_t id;
    ~Forget() {
      MutexLock lock(broker.conns_mu_);
      broker.conns_.erase(id);
    }
  } forget{*this, conn_id};
  // Reader, writer and the conns_ entry are handles to one stream, which is how a shutdown through
  // conns_ ends the read here.
  platform::LocalStream reader = stream.share();
  auto writer =
      std::make_shared<ConnWriter>(std::move(stream), options_.write_limit, options_.reply_limit);
  QEL_TRY(
      expect_hello(reader, Role::Brain, std::chrono::steady_clock::now() + options_.hello_timeout));
  ConnectionState state;
  // A client may stay idle between frames as long as it likes, but not inside one.
  FrameReader frames(options_.frame_timeout);
  while (true) {
    auto envelope = frames.read(reader);
    if (!envelope) break;
    // A handler's error is reported to the client and the loop goes on; only a failed read ends
    // the connection.
    if (auto handled = dispatch(*envelope, writer, state); !handled)
      send_error(*writer, handled.error());
  }
  {
    // Locks the table first, then each session. Sessions that have left the table since are
    // skipped. The writer's address identifies the subscriber, and the local reference keeps it
    // from being reused until the cleanup is done.
    MutexLock table(sessions_->mu);
    for (uint64_t id : state.touched_sessions) {
      auto it = sessions_->entries.find(id);
      if (it == sessions_->entries.end()) continue;
      std::lock_guard lock(it->second->session->mu);
      it->second->session->leave(writer.get());
    }
  }
  if (options_.net_host) {
    for (uint64_t id : state.subscribed_streams)
      options_.net_host->unsubscribe_stream(id, writer.get());
    if (state.presence_subscribed) options_.net_host->unsubscribe_presence(writer.get());
  }
  return {};
}

// Built on the first call and constant afterwards, so connection threads read it without a lock.
// The keys are views, so their text must last as long as the table.
const std::map<std::string_view, Broker::Handler>& Broker::handlers() {
  static const std::map<std::string_view, Handler> table = {
      {"spawn", &Broker::handle_spawn},
      {"subscribe", &Broker::handle_subscribe},
      {"unsubscribe", &Broker::handle_unsubscribe},
      {"input", &Broker::handle_input},
      {"resize", &Broker::handle_resize},
      {"kill", &Broker::handle_kill},
      {kSessionsKind, &Broker::handle_sessions},
      {"endpoint-input", &Broker::handle_endpoint_input},
      {kBrainRestartKind, &Broker::handle_brain_restart},
      {kNetStatusKind, &Broker::handle_net_status},
      {"net-dial", &Broker::handle_net_dial},
      {kNetDialLoopbackKind, &Broker::handle_net_dial_loopback},
      {"pair-join", &Broker::handle_pair_join},
      {"net-stream-open", &Broker::handle_net_stream_open},
      {"net-stream-send", &Broker::handle_net_stream_send},
      {kNetStreamsKind, &Broker::handle_net_streams},
      {NetStreamsSinceReq::kind, &Broker::handle_net_streams_since},
      {"net-stream-subscribe", &Broker::handle_net_stream_subscribe},
      {"net-presence-subscribe", &Broker::handle_net_presence_subscribe},
  };
  return table;
}

HandlerResult Broker::dispatch(const Envelope& envelope, const ConnWriterRef& writer,
                               ConnectionState& conn) {
  const auto& table = handlers();
  auto it = table.find(envelope.kind);
  if (it == table.end()) return Err{"unknown command kind " + quote_kind(envelope.kind)};
  return (this->*(it->second))(Request{envelope.payload, writer, conn});
}

HandlerResult Broker::handle_brain_restart(const Request& r) {
  bool honored = false;
  {
    MutexLock lock(restart_mu_);
    if (restart_flag_) {
      restart_flag_->store(true);
      honored = true;
    }
  }
  // Sent after the lock is released, so a slow client cannot hold up others. The reply goes out
  // either way, with honored false when no flag is attached.
  send_envelope(*r.writer, record_envelope(BrainRestarted{honored}));
  return {};
}

}  // namespace qel::daemon
