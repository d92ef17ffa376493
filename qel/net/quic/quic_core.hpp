#pragma once
// Inside of a QUIC endpoint. One network thread owns the sockets, the epoll set, the timer and
// every ngtcp2 call that receives; other threads change the shared state below only while
// holding `EndpointCore::mu` (which the network thread also holds while it works) and wake the
// thread through an eventfd. The one write made elsewhere is a dial's first flight, sent by
// the dialing thread under the lock, which also arms the timer for it. A stream's reader and
// writer sleep on the stream's own `StreamState::cv`, woken only when that stream changes;
// waits on connections and the endpoint (accept, stream credit, close) sleep on
// `EndpointCore::cv`, woken when some connection changes. Both are used with
// `EndpointCore::mu`. A dialer sleeps on its connection's own `ConnState::dial_cv`.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <signal.h>
#include <sys/epoll.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qel/base/logger.hpp"
#include "qel/base/mutex.hpp"
#include "qel/net/quic/endpoint_error.hpp"
#include "qel/net/quic/endpoint_spec.hpp"
#include "qel/net/quic/peer_id_cache.hpp"
#include "qel/net/quic/quic_udp.hpp"
#include "qel/net/quic/tls_identity.hpp"
#include "qel/net/records/node_id.hpp"
#include "qel/net/records/socket_addr.hpp"

namespace qel::net::detail {

class EndpointCore;
struct ConnState;

uint64_t monotonic_ns();

struct StreamState {
  // How much a writer may have queued but not yet acknowledged before it waits, and how much
  // room acknowledgements must make before it is woken: a writer that is woken for every
  // acknowledgement adds a little and sleeps again, thousands of times a second.
  static constexpr uint64_t kSendBufferLimit = 8 * 1024 * 1024;
  static constexpr uint64_t kSendWakeRoom = kSendBufferLimit / 4;

  int64_t id = 0;
  bool local = false;

  // Send side. Bytes stay here until the peer acknowledges them.
  std::deque<std::vector<uint8_t>> send_chunks;
  uint64_t acked = 0;   // offset of send_chunks.front()[0]
  uint64_t sent = 0;    // handed to ngtcp2
  uint64_t queued = 0;  // written by the application
  bool fin_requested = false;
  bool fin_sent = false;
  bool in_send_queue = false;
  std::string send_error;  // non-empty: later writes fail with it

  // Receive side.
  std::deque<std::vector<uint8_t>> recv_chunks;
  size_t recv_front_used = 0;
  uint64_t recv_buffered = 0;
  bool recv_eof = false;
  std::string recv_error;  // reset by the peer or connection lost

  bool transport_closed = false;
  bool released = false;       // the application dropped its handle
  std::condition_variable cv;  // this stream's waiters, with EndpointCore::mu
  bool wake_queued = false;    // already in EndpointCore::stream_wakes
  std::function<void()> on_readable;
  bool readable_pending = false;

  bool has_pending_send() const { return queued > sent || (fin_requested && !fin_sent); }
  uint64_t unacked() const { return queued - acked; }
  void append_send(const uint8_t* data, size_t len);
  size_t gather(ngtcp2_vec* vec, size_t max_vec, bool& reaches_end) const;
  void mark_acked(uint64_t end);
  // Nothing more is sent; what ngtcp2 was given stays until acknowledged or the stream closes.
  void stop_sending();
  // Every byte let go: only once ngtcp2 is done with the stream (closed, or the connection gone).
  void drop_send_buffer();
  void append_received(const uint8_t* data, size_t len);
  // Moves up to `max` received bytes into `out`; returns how many.
  size_t take_received(std::vector<uint8_t>& out, size_t max);
  // Up to `max` received bytes, often fewer than are buffered: a whole chunk is handed over
  // without copying when it fits.
  std::vector<uint8_t> take_received(size_t max);
};

struct ConnState : std::enable_shared_from_this<ConnState> {
  enum class Phase { Handshaking, Established, Closed };

  EndpointCore* core = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  bool is_server = false;
  int socket_index = 0;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  sockaddr_storage remote_sa{};
  socklen_t remote_len = 0;

  std::optional<NodeId> expected_peer;  // the dialed id, pinned in the verify callback
  std::optional<NodeId> peer_id;
  std::string alpn;
  Phase phase = Phase::Handshaking;
  // The handshake was confirmed, even if the connection has closed since: a peer that closes
  // straight after accepting has still been dialed.
  bool confirmed = false;
  std::string close_reason;
  bool close_requested = false;
  bool in_accept_queue = false;
  // How much read credit makes a reader wake the network thread to announce it. Waking it on
  // every read costs two syscalls a read, while the thread, busy receiving, writes the credit
  // out on its next turn anyway. A reader that empties its stream's buffer always wakes it: the
  // peer may be waiting for exactly that credit and send nothing until it comes.
  static constexpr uint64_t kCreditWakeBytes = 256 * 1024;
  uint64_t credit_unannounced = 0;  // read credit given since a reader last woke the thread

  // The dialer waits on a lock and condition of its own, not on EndpointCore's: the network
  // thread wakes it the moment the handshake is confirmed or fails, in the middle of a turn,
  // and the dialer returns without waiting for EndpointCore::mu, which that turn still holds.
  Mutex dial_mu;
  std::condition_variable dial_cv;
  bool dial_settled GUARDED_BY(dial_mu) = false;  // set once `confirmed` or the close is final

  std::vector<std::string> cids;
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming_streams;
  std::deque<int64_t> send_queue;
  std::function<void(std::shared_ptr<StreamState>)> on_stream;
  std::function<void()> on_closed;

  ~ConnState();

  // Called with core->mu held, on any thread.
  void queue_send(StreamState& st);
  // The application has read `n` bytes of `st`: hands their credit to ngtcp2. True when the
  // network thread should be woken to announce it now (see kCreditWakeBytes).
  bool consumed(StreamState& st, size_t n);
  std::string closed_text() const;

  // Network thread only (write_packets also for a dial's first flight, under the lock).
  void read_packet(const ngtcp2_path& path, const uint8_t* data, size_t len, uint64_t ts);
  void write_packets(uint64_t ts);
  void handle_expiry(uint64_t ts);
  void send_close(int liberr, uint64_t ts);
  void finalize(std::string reason);
  // Wakes a dialer waiting for this connection's handshake (any thread; takes dial_mu).
  void settle_dial();
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  static Result<std::shared_ptr<EndpointCore>, EndpointError> bind(const EndpointSpec& spec);
  ~EndpointCore();

  // Closes every connection, stops the network thread and closes the sockets.
  void shutdown();
  void kick();

  Result<std::shared_ptr<ConnState>, EndpointError> start_connect(const NodeId& peer,
                                                                  const SocketAddr& addr,
                                                                  const std::string& alpn);

  Mutex mu;
  std::condition_variable cv;
  std::shared_ptr<TlsIdentity> identity;
  PeerIdCache peer_ids;                  // the ids of peers' certificates; used with mu held
  gnutls_priority_t priority = nullptr;  // parsed once, shared by every TLS session
  std::vector<std::string> alpns;
  bool present_client_certificate = true;
  std::chrono::nanoseconds idle_timeout{0};  // fixed once bound
  std::chrono::nanoseconds keep_alive{0};
  std::vector<SocketAddr> bound;  // one per socket
  std::deque<std::shared_ptr<ConnState>> accept_queue;
  bool closed = false;
  // Why the network thread stopped by itself (its wait failed); empty while it runs and after
  // a shutdown. Dials then fail with it, and every connection was closed with it.
  std::string failure;
  std::vector<std::function<void()>> deferred;  // run on the network thread, unlocked
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::vector<std::shared_ptr<ConnState>> conns;
  std::vector<std::shared_ptr<ConnState>> dirty;
  // Streams whose waiters are woken once this turn's lock is released.
  std::vector<std::shared_ptr<StreamState>> stream_wakes;
  // Some connection changed in a way a waiter on `cv` looks for (handshake done, a stream or
  // stream credit from the peer, a close).
  bool conn_waiters_due = false;
  uint8_t reset_secret[32] = {};

  void mark_dirty(ConnState& cs);
  void wake_stream(const std::shared_ptr<StreamState>& st);
  void send_packet(ConnState& cs, const uint8_t* data, size_t len);
  // Datagrams of `segment` bytes (the last may be shorter) laid end to end, sent together.
  void send_packets(ConnState& cs, const uint8_t* data, size_t len, size_t segment);
  void forget(ConnState& cs);
  // Sets the timer to the earliest connection deadline, for a thread other than the network
  // thread that has moved it (the network thread sleeps until that deadline on its own).
  void arm_timer() REQUIRES(mu);
  uint64_t earliest_expiry() const REQUIRES(mu);
  // Where write_packets lays out one batch of datagrams (used with mu held).
  std::vector<uint8_t> tx_batch;

 private:
  EndpointCore() = default;
  void run();
  // The network thread's wait for events until `wake_at` (monotonic ns; UINT64_MAX: none).
  // -1 and errno on failure, as epoll_pwait2.
  int wait_events(epoll_event* events, int max_events, uint64_t wake_at);
  void on_socket_readable(int index, uint64_t ts);
  void accept_initial(int index, const sockaddr_storage& from, socklen_t from_len,
                      const uint8_t* data, size_t len, uint64_t ts);
  void run_deferred();
  void route_datagram(int index, const sockaddr_storage& from, socklen_t from_len,
                      const uint8_t* data, size_t len, uint64_t ts);

  std::vector<int> sockets_;
  int epoll_fd_ = -1;
  int event_fd_ = -1;
  int timer_fd_ = -1;
  uint64_t armed_expiry_ GUARDED_BY(mu) = UINT64_MAX;  // what timer_fd_ is set to
  // Set while a wake-up is on its way, so a burst of commands writes the eventfd once.
  std::atomic<bool> wake_pending_{false};
  LoggerPtr logger_;
  // The wait with a timeout in nanoseconds; after it once answered ENOSYS, epoll_wait's
  // milliseconds serve for good (both network thread only).
  int (*epoll_pwait2_)(int, epoll_event*, int, const timespec*, const sigset_t*) = nullptr;
  bool pwait2_missing_ = false;
  UdpSender sender_;
  UdpReceiver receiver_;
  bool stopping_ = false;
  std::thread thread_;
};

// Builds an ngtcp2 connection (client or server) with its TLS session for `cs`.
Result<void, std::string> init_client(ConnState& cs, const ngtcp2_path& path,
                                      const ngtcp2_cid& dcid, const ngtcp2_cid& scid, uint64_t ts);
Result<void, std::string> init_server(ConnState& cs, const ngtcp2_path& path,
                                      const ngtcp2_pkt_hd& hd, const ngtcp2_cid& scid, uint64_t ts);
void random_cid(ngtcp2_cid& cid, size_t len);

}  // namespace qel::net::detail
