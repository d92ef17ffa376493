#pragma once
// The broker: owns the terminal sessions, the effects journal and (optionally) the network
// host, and serves brain connections on a local socket, one thread per connection. Each
// connection sends a Hello, then requests; a table maps each request kind to its handler, which
// writes its own replies, notes in the connection's state what its end must undo, and returns
// nothing or an error text sent back as an "error" event.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"
#include "qel/base/logger.hpp"
#include "qel/base/mutex.hpp"
#include "qel/base/thread_group.hpp"
#include "qel/daemon/broker/broker_session.hpp"
#include "qel/daemon/broker/effect.hpp"
#include "qel/daemon/broker/info_mirror_writer.hpp"
#include "qel/daemon/nethost/net_host.hpp"
#include "qel/daemon/protocol/conn_writer.hpp"
#include "qel/daemon/translation/info_mirror.hpp"
#include "qel/daemon/translation/input_queue.hpp"
#include "qel/daemon/translation/translation.hpp"
#include "qel/platform/local_socket_listener.hpp"
#include "qel/term/pty.hpp"

namespace qel::daemon {

inline constexpr uint64_t kDefaultRingCap = 4096;
// Brain connections served at once: the daemon's own clients (pump, dispatcher and its stream
// hosts, shell hosts) need far fewer. One more is closed as soon as it is accepted.
inline constexpr std::size_t kMaxBrainConnections = 128;
// A connection's Hello must arrive within this after it is accepted.
inline constexpr std::chrono::milliseconds kHelloTimeout{10000};
// Once a frame's first byte has arrived, the whole frame must arrive within this.
inline constexpr std::chrono::milliseconds kFrameTimeout{30000};

struct SessionEntry {
  std::string endpoint;
  std::shared_ptr<term::Surface> surface;
  std::shared_ptr<InputQueue> input;
  std::optional<term::OutputReader> reader;
  std::shared_ptr<BrokerSession> session;
  std::shared_ptr<TranslationState> translation;
};

struct SessionTable {
  Mutex mu;
  std::map<uint64_t, std::shared_ptr<SessionEntry>> entries GUARDED_BY(mu);

  std::shared_ptr<SessionEntry> find(uint64_t id);
  // Takes the entry out under the lock; its parts are released by the caller, after the lock.
  std::shared_ptr<SessionEntry> take(uint64_t id);
};

struct BrokerOptions {
  std::string socket_name;
  std::optional<std::string> socket_dir;  // the per-user default when absent
  std::filesystem::path journal_path;
  std::shared_ptr<NetHost> net_host;
  uint64_t ring_cap = kDefaultRingCap;
  // Receives the info.json mirrors of endpoints that pass the endpoint-id rules (required:
  // store_info_mirror for the daemon's data home).
  std::shared_ptr<InfoMirror> info_mirror;
  std::shared_ptr<const Clock> monotonic_clock;
  // Its commit deadline is read once from QEL_INJECT_COMMIT_DEADLINE_MS at bind when absent.
  TranslationOptions translation;
  // Chunks a session's input queue holds; read once from QEL_INPUT_QUEUE_DEPTH at bind when
  // absent.
  std::optional<std::size_t> input_queue_depth;
  // Status and diagnostic lines ("ENDPOINT_INJECT:…"); standard error when none. Translation
  // writes through the same logger unless given its own.
  LoggerPtr logger;
  // What one local client can hold: connections served at once, the wait for a Hello, and the
  // time a frame that has begun may take.
  std::size_t max_connections = kMaxBrainConnections;
  std::chrono::milliseconds hello_timeout = kHelloTimeout;
  std::chrono::milliseconds frame_timeout = kFrameTimeout;
  // How long a session's exit event waits, after its program ended, for the output still in
  // the terminal to be read: it is sent behind that output. Only a terminal that something
  // else keeps open takes the whole time.
  std::chrono::milliseconds exit_output_grace{2000};
  // A write of a session's output or exit to a subscriber that has not completed in this time
  // ends the connection, so a subscriber that stopped reading holds no thread of its sessions
  // for good. Network events are not bounded: the brain takes them at its pace.
  std::chrono::milliseconds write_limit{10000};
  // The same for the replies (and errors) the connection's own reader writes, so a brain that
  // sends requests and never reads their answers cannot hold its reader for good.
  std::chrono::milliseconds reply_limit{10000};
};

// What a brain connection has taken on, for its end to undo: the sessions it spawned or
// subscribed to, the network streams it follows, and whether it follows presence.
struct ConnectionState {
  std::set<uint64_t> touched_sessions;
  // Streams that have left the host's table since are let go of once the set has doubled, so a
  // long-lived connection that follows stream after stream keeps only those still listed.
  static constexpr std::size_t kMinStreamsPruneMark = 64;
  std::set<uint64_t> subscribed_streams;
  std::size_t streams_prune_mark = kMinStreamsPruneMark;
  bool presence_subscribed = false;
};

// One request as its handler sees it.
struct Request {
  const json::Value& payload;
  const ConnWriterRef& writer;
  ConnectionState& conn;
};

// Nothing, or the error text for an "error" event.
using HandlerResult = Status<std::string>;

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  static IoResult<std::shared_ptr<Broker>> bind_with(BrokerOptions options);

  // Ends the broker (see shutdown()).
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The accept loop; returns the error that stopped it (stop() makes it return). A connection
  // beyond max_connections, or one that gets no thread, is closed; no other is affected.
  IoStatus serve();
  // Stops accepting; connections already made go on until they end.
  void stop();
  // Ends everything the broker started: stops accepting, ends every connection, kills every
  // session and its translator, and joins every thread of the broker. Nothing of the broker
  // runs once it returns; later requests are refused. The destructor calls it.
  void shutdown();
  // The body of one connection's thread.
  IoStatus handle_connection(platform::LocalStream stream);
  // Threads the broker has started and not yet joined.
  std::size_t thread_count() const { return threads_->size(); }
  // Connections accepted whose thread has not ended.
  std::size_t connection_count() const { return live_connections_.load(); }

  // Attaches the flag that "brain-restart" raises; only the first attach counts.
  void attach_restart_flag(std::shared_ptr<std::atomic<bool>> flag);

  // Runs the handler of the request's kind; "unknown command kind" for a kind without one.
  HandlerResult dispatch(const Envelope& envelope, const ConnWriterRef& writer,
                         ConnectionState& conn);

  const std::shared_ptr<SessionTable>& sessions() const { return sessions_; }
  EffectJournal& journal() { return *journal_; }
  const std::string& socket_path() const { return listener_.path(); }

 private:
  Broker(platform::LocalListener listener, std::unique_ptr<EffectJournal> journal,
         BrokerOptions options);

  using Handler = HandlerResult (Broker::*)(const Request& request);
  // Request kind to handler, for every kind the broker serves.
  static const std::map<std::string_view, Handler>& handlers();

  HandlerResult handle_spawn(const Request& r);
  HandlerResult handle_kill(const Request& r);
  HandlerResult handle_sessions(const Request& r);
  HandlerResult handle_subscribe(const Request& r);
  HandlerResult handle_unsubscribe(const Request& r);
  HandlerResult handle_resize(const Request& r);
  HandlerResult handle_input(const Request& r);
  HandlerResult handle_endpoint_input(const Request& r);
  HandlerResult handle_brain_restart(const Request& r);

  HandlerResult handle_net_status(const Request& r);
  HandlerResult handle_net_dial(const Request& r);
  HandlerResult handle_net_dial_loopback(const Request& r);
  HandlerResult handle_pair_join(const Request& r);
  HandlerResult handle_net_stream_open(const Request& r);
  HandlerResult handle_net_stream_send(const Request& r);
  HandlerResult handle_net_streams(const Request& r);
  HandlerResult handle_net_streams_since(const Request& r);
  HandlerResult handle_net_stream_subscribe(const Request& r);
  HandlerResult handle_net_presence_subscribe(const Request& r);

  void start_exit_watcher(uint64_t id, std::shared_ptr<term::Surface> surface,
                          std::shared_ptr<BrokerSession> session,
                          std::optional<term::OutputReader> reader);
  // Kills every session's program and ends its translator (the exit watchers then remove it).
  void end_sessions();
  std::shared_ptr<InfoMirror> session_mirror() const;

  // Every thread the broker starts: connections, exit watchers, subscriber forwarders, input
  // writers, output readers and translation. Shared with the sessions' programs, which reap in
  // it a program that outlives its surface.
  const std::shared_ptr<ThreadGroup> threads_ = std::make_shared<ThreadGroup>();
  // Set once by shutdown(); a spawn that finds it set ends its own session.
  std::atomic<bool> stopping_{false};
  // Connections handed to a thread that has not ended; only serve() adds to it.
  std::atomic<std::size_t> live_connections_{0};
  Mutex conns_mu_;
  uint64_t next_conn_id_ GUARDED_BY(conns_mu_) = 0;
  std::map<uint64_t, platform::LocalStream> conns_ GUARDED_BY(conns_mu_);
  platform::LocalListener listener_;
  std::unique_ptr<EffectJournal> journal_;
  BrokerOptions options_;
  std::shared_ptr<SessionTable> sessions_;
  // The sessions write their info.json fields through it, off their output path.
  std::shared_ptr<InfoMirrorWriter> session_mirror_;
  std::atomic<uint64_t> next_session_id_{1};
  Mutex restart_mu_;
  std::shared_ptr<std::atomic<bool>> restart_flag_ GUARDED_BY(restart_mu_);
};

// The kind as a quoted string for "unknown command kind {}": quotes and backslashes escaped,
// NUL, LF, CR and TAB as \0 \n \r \t, other unprintable characters as \u{hex}.
std::string quote_kind(std::string_view kind);

}  // namespace qel::daemon
