// The QUIC endpoint against TLS 1.3 over TCP on loopback, in one run: time from dial to a
// confirmed handshake, one stream carrying 256 MiB, and the memory an idle connection holds.
// The reference is OpenSSL, what a user would reach for instead (curl against an https
// server); GnuTLS with the same certificates and checks as the endpoint is timed beside it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/spread.hpp"
#include "qel/net/quic/alpn.hpp"
#include "qel/net/quic/peer_id_cache.hpp"
#include "qel/net/quic/quic_endpoint.hpp"
#include "qel/net/quic/tls_identity.hpp"

namespace {

using namespace qel::net;
using Clock = std::chrono::steady_clock;

constexpr size_t kTransferBytes = 256u << 20;
constexpr size_t kChunk = 1u << 20;
constexpr int kDials = 100;
constexpr int kIdleConnections = 200;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "quic_bench: %s\n", what.c_str());
  std::abort();
}

NodeSeed random_seed() {
  if (sodium_init() < 0) die("libsodium");
  NodeSeed seed;
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

std::chrono::steady_clock::time_point generous() {
  return Clock::now() + std::chrono::seconds(30);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Median, fastest and slowest of wall times in milliseconds.
void report_ms(benchmark::State& state, const std::string& name, const std::vector<double>& ms) {
  state.counters[name + "_median_ms"] = median(ms);
  state.counters[name + "_fastest_ms"] = *std::min_element(ms.begin(), ms.end());
  state.counters[name + "_slowest_ms"] = *std::max_element(ms.begin(), ms.end());
}

std::unique_ptr<QuicEndpoint> quic_endpoint() {
  EndpointSpec spec;
  spec.secret_key = random_seed();
  spec.alpns = {std::string(kAlpnNet)};
  spec.bind_mode = kBindLoopback;
  auto ep = QuicEndpoint::bind(spec);
  if (!ep.ok()) die("bind: " + ep.error().to_string());
  return std::move(*ep);
}

NetAddr v4_only(const NetAddr& addr) {
  NetAddr out{addr.id, {}};
  for (const auto& ip : addr.ip_addrs())
    if (!ip.v6) out.addrs.push_back(ip);
  return out;
}

std::shared_ptr<QuicConnection> quic_dial(QuicEndpoint& from, const NetAddr& to) {
  auto conn = from.connect(to, std::string(kAlpnNet), generous());
  if (!conn.ok()) die("connect: " + conn.error().to_string());
  return *conn;
}

// --- TLS 1.3 over TCP, holding the same identities and checks as the QUIC endpoint ---

struct TcpListener {
  int fd = -1;
  uint16_t port = 0;
  TcpListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd, 256) != 0)
      die("tcp listen");
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~TcpListener() { close(fd); }
};

int tcp_connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("tcp connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The peer's key is read as the QUIC endpoint reads it: through a cache of the certificates
// this side has seen.
int verify_peer_key(gnutls_session_t session) {
  auto* seen = static_cast<PeerIdCache*>(gnutls_session_get_ptr(session));
  return seen->peer_id(session) ? 0 : -1;
}

struct TlsSession {
  gnutls_session_t s = nullptr;
  int fd = -1;
  // `seen` belongs to this side and outlives the session.
  TlsSession(int fd_, bool server, const TlsIdentity& id, PeerIdCache& seen) : fd(fd_) {
    // Like the QUIC dialer, the client offers one key share (X25519, the group both ends
    // prefer) rather than GnuTLS's default of one for each of the two first groups, which
    // would cost it a P-256 key generation per connect that the QUIC dialer does not make.
    gnutls_init(&s, server ? GNUTLS_SERVER : (GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP));
    gnutls_priority_set_direct(s, kTlsPriority, nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, id.credentials());
    if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_ptr(s, &seen);
    gnutls_session_set_verify_function(s, verify_peer_key);
    gnutls_transport_set_int(s, fd);
  }
  ~TlsSession() {
    gnutls_deinit(s);
    close(fd);
  }
  void handshake() {
    int rv;
    do rv = gnutls_handshake(s);
    while (rv < 0 && !gnutls_error_is_fatal(rv));
    if (rv < 0) die(std::string("TLS handshake: ") + gnutls_strerror(rv));
  }
};

std::shared_ptr<TlsIdentity> tls_identity() {
  auto id = TlsIdentity::create(random_seed());
  if (!id.ok()) die(id.error());
  return *id;
}

// --- TLS 1.3 over TCP with OpenSSL: a self-signed Ed25519 certificate made at start, which
// the client verifies (chain and host name) as curl would verify a server's ---

[[noreturn]] void die_ssl(const std::string& what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  die(what + ": " + text);
}

constexpr const char* kOpensslHost = "qel-bench.localhost";

struct OpensslPair {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
  OpensslPair() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) die_ssl("Ed25519 key");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(kOpensslHost), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    if (X509_sign(cert, key, nullptr) <= 0) die_ssl("self-signed certificate");

    server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(server, TLS1_3_VERSION);
    if (SSL_CTX_use_certificate(server, cert) != 1 || SSL_CTX_use_PrivateKey(server, key) != 1)
      die_ssl("server certificate");

    client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION);
    if (X509_STORE_add_cert(SSL_CTX_get_cert_store(client), cert) != 1) die_ssl("trust store");
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~OpensslPair() {
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
};

struct OpensslSession {
  SSL* ssl = nullptr;
  int fd = -1;
  OpensslSession(int fd_, SSL_CTX* ctx, bool server) : ssl(SSL_new(ctx)), fd(fd_) {
    SSL_set_fd(ssl, fd);
    if (!server && SSL_set1_host(ssl, kOpensslHost) != 1) die_ssl("host name");
  }
  ~OpensslSession() {
    SSL_free(ssl);
    close(fd);
  }
  void connect() {
    if (SSL_connect(ssl) != 1) die_ssl("OpenSSL connect");
    if (SSL_get_verify_result(ssl) != X509_V_OK) die("OpenSSL: server certificate not verified");
  }
  void accept() {
    if (SSL_accept(ssl) != 1) die_ssl("OpenSSL accept");
  }
};

// A transfer's bytes: a random block, each copy stamped with its index, so that a lost,
// repeated or reordered piece anywhere shows. The receiver checks every byte as it arrives
// against what was sent: a comparison runs several times faster than a hash of the stream,
// which at these rates would set the pace of both transfers instead of measuring them.
class Payload {
 public:
  explicit Payload(size_t block) : block_(block) { randombytes_buf(block_.data(), block_.size()); }
  size_t block_size() const { return block_.size(); }
  // The `index`th block as the sender writes it.
  const std::vector<uint8_t>& block(size_t index) {
    std::memcpy(block_.data(), &index, sizeof index);
    return block_;
  }
  // Checks `len` received bytes that belong at `offset` of the stream.
  class Check {
   public:
    explicit Check(const Payload& p) : p_(p) {}
    void add(const uint8_t* data, size_t len) {
      const size_t block = p_.block_.size();
      while (len > 0) {
        size_t index = offset_ / block, within = offset_ % block;
        size_t n = std::min(len, block - within);
        size_t from = within;
        if (within < sizeof index) {  // the stamp
          size_t stamp_n = std::min(n, sizeof index - within);
          if (std::memcmp(data, reinterpret_cast<const uint8_t*>(&index) + within, stamp_n) != 0)
            ok_ = false;
          from += stamp_n;
        }
        if (std::memcmp(data + (from - within), p_.block_.data() + from, n - (from - within)) != 0)
          ok_ = false;
        data += n;
        len -= n;
        offset_ += n;
      }
    }
    size_t received() const { return offset_; }
    bool ok() const { return ok_; }

   private:
    const Payload& p_;
    size_t offset_ = 0;
    bool ok_ = true;
  };

 private:
  std::vector<uint8_t> block_;
};

// --- dial to a confirmed handshake ---

// quic: dial until the handshake is confirmed. openssl: TCP connect and an OpenSSL TLS 1.3
// handshake until the client's own handshake ends (server certificate verified).
// openssl_confirmed: the same, plus the server's first byte, sent once its side of the
// handshake has ended, which is what a confirmed QUIC handshake tells the dialer. tls_tcp and
// tls_tcp_confirmed: the same two with GnuTLS and the endpoint's own mutual certificate checks.
void BM_DialToConfirmed(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  auto server = quic_endpoint();
  auto client = quic_endpoint();
  NetAddr target = v4_only(server->addr());
  auto server_id = tls_identity();
  auto client_id = tls_identity();
  TcpListener listener;
  PeerIdCache server_seen, client_seen;  // each side's own, as each QUIC endpoint has
  OpensslPair openssl;
  TcpListener openssl_listener;

  std::atomic<bool> stop{false};
  std::thread quic_acceptor([&] {
    while (!stop) server->accept(Clock::now() + std::chrono::milliseconds(50));
  });
  std::thread tls_acceptor([&] {
    for (;;) {
      int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stop) {
        if (fd >= 0) close(fd);
        return;
      }
      TlsSession session(fd, true, *server_id, server_seen);
      session.handshake();
      // One byte tells the client that its certificate was accepted, which is what a
      // confirmed QUIC handshake also tells the dialer.
      uint8_t byte = 1;
      gnutls_record_send(session.s, &byte, 1);
    }
  });

  std::thread openssl_acceptor([&] {
    for (;;) {
      int fd = accept4(openssl_listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stop) {
        if (fd >= 0) close(fd);
        return;
      }
      int one = 1;  // as a web server does; Nagle would hold the byte behind the tickets
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      OpensslSession session(fd, openssl.server, true);
      session.accept();
      // A client timing its own handshake only has gone already: the byte may find no one.
      uint8_t byte = 1;
      if (SSL_write(session.ssl, &byte, 1) == 1) SSL_read(session.ssl, &byte, 1);
      ERR_clear_error();
    }
  });
  auto openssl_dial = [&](bool confirmed) {
    auto start = Clock::now();
    OpensslSession session(tcp_connect(openssl_listener.port), openssl.client, false);
    session.connect();
    uint8_t byte = 0;
    if (confirmed && SSL_read(session.ssl, &byte, 1) != 1) die_ssl("OpenSSL confirmation byte");
    return seconds_since(start) * 1e3;
  };

  std::vector<double> quic_ms, tls_ms, tls_confirmed_ms, openssl_ms, openssl_confirmed_ms;
  quic_dial(*client, target)->close();  // warm-up
  openssl_dial(true);
  for (auto _ : state) {
    for (int i = 0; i < kDials; ++i) {
      auto start = Clock::now();
      auto conn = quic_dial(*client, target);
      quic_ms.push_back(seconds_since(start) * 1e3);
      conn->close();

      openssl_ms.push_back(openssl_dial(false));
      openssl_confirmed_ms.push_back(openssl_dial(true));

      start = Clock::now();
      {
        TlsSession session(tcp_connect(listener.port), false, *client_id, client_seen);
        session.handshake();
        tls_ms.push_back(seconds_since(start) * 1e3);
      }

      start = Clock::now();
      TlsSession session(tcp_connect(listener.port), false, *client_id, client_seen);
      session.handshake();
      uint8_t byte = 0;
      if (gnutls_record_recv(session.s, &byte, 1) != 1) die("TLS confirmation byte");
      tls_confirmed_ms.push_back(seconds_since(start) * 1e3);
    }
  }
  stop = true;
  close(tcp_connect(listener.port));
  close(tcp_connect(openssl_listener.port));
  quic_acceptor.join();
  tls_acceptor.join();
  openssl_acceptor.join();
  report_ms(state, "quic", quic_ms);
  report_ms(state, "openssl", openssl_ms);
  report_ms(state, "openssl_confirmed", openssl_confirmed_ms);
  report_ms(state, "tls_tcp", tls_ms);
  report_ms(state, "tls_tcp_confirmed", tls_confirmed_ms);
  state.counters["quic_over_openssl"] = median(quic_ms) / median(openssl_ms);
  // The fair pair: both end once the server has finished its side of the handshake.
  state.counters["quic_over_openssl_confirmed"] = median(quic_ms) / median(openssl_confirmed_ms);
  state.counters["quic_over_tls"] = median(quic_ms) / median(tls_ms);
  state.counters["quic_over_tls_confirmed"] = median(quic_ms) / median(tls_confirmed_ms);
}
BENCHMARK(BM_DialToConfirmed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- one stream carrying 256 MiB ---

double quic_transfer_seconds(QuicEndpoint& a, QuicEndpoint& b, Payload& payload) {
  auto dialer = quic_dial(a, v4_only(b.addr()));
  auto acceptor = b.accept(generous());
  if (!acceptor) die("accept");
  auto start = Clock::now();
  std::promise<void> received;
  std::thread sender([&] {
    auto stream = dialer->open_stream(generous());
    if (!stream.ok()) die("open stream: " + stream.error().message);
    for (size_t i = 0; i < kTransferBytes / payload.block_size(); ++i)
      if (!(*stream)->write(payload.block(i), generous()).ok()) die("write");
    if (!(*stream)->finish(generous()).ok()) die("finish");
    // Hold the stream until the reader has it all: dropping it early would abandon the tail.
    received.get_future().wait();
  });
  auto in = (*acceptor)->accept_stream(generous());
  if (!in.ok()) die("accept stream: " + in.error().message);
  Payload::Check check(payload);
  for (;;) {
    auto piece = (*in)->read(kChunk, generous());
    if (!piece.ok()) die("read: " + piece.error().message);
    if (piece->empty()) break;
    check.add(piece->data(), piece->size());
  }
  double elapsed = seconds_since(start);
  received.set_value();
  sender.join();
  if (check.received() != kTransferBytes || !check.ok()) die("QUIC transfer: bytes differ");
  return elapsed;
}

double tls_transfer_seconds(const TlsIdentity& server_id, const TlsIdentity& client_id,
                            Payload& payload) {
  TcpListener listener;
  std::thread sender([&] {
    PeerIdCache seen;
    TlsSession session(tcp_connect(listener.port), false, client_id, seen);
    session.handshake();
    for (size_t i = 0; i < kTransferBytes / payload.block_size(); ++i) {
      const auto& chunk = payload.block(i);
      size_t off = 0;
      while (off < chunk.size()) {
        ssize_t n = gnutls_record_send(session.s, chunk.data() + off, chunk.size() - off);
        if (n < 0 && gnutls_error_is_fatal(static_cast<int>(n))) die("TLS send");
        if (n > 0) off += static_cast<size_t>(n);
      }
    }
    gnutls_bye(session.s, GNUTLS_SHUT_WR);
  });
  PeerIdCache seen;
  TlsSession session(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC), true, server_id, seen);
  session.handshake();
  auto start = Clock::now();
  std::vector<uint8_t> buf(kChunk);
  Payload::Check check(payload);
  for (;;) {
    ssize_t n = gnutls_record_recv(session.s, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0 && gnutls_error_is_fatal(static_cast<int>(n))) die("TLS recv");
    if (n > 0) check.add(buf.data(), static_cast<size_t>(n));
  }
  double elapsed = seconds_since(start);
  sender.join();
  if (check.received() != kTransferBytes || !check.ok()) die("TLS transfer: bytes differ");
  return elapsed;
}

double openssl_transfer_seconds(const OpensslPair& openssl, Payload& payload) {
  TcpListener listener;
  std::thread sender([&] {
    OpensslSession session(tcp_connect(listener.port), openssl.client, false);
    session.connect();
    for (size_t i = 0; i < kTransferBytes / payload.block_size(); ++i) {
      const auto& chunk = payload.block(i);
      size_t written = 0;
      if (SSL_write_ex(session.ssl, chunk.data(), chunk.size(), &written) != 1 ||
          written != chunk.size())
        die_ssl("OpenSSL write");
    }
    // Both ends close in turn: closing the socket with the server's session tickets still
    // unread would reset the connection and could drop the tail before the server reads it.
    if (SSL_shutdown(session.ssl) == 0) {
      uint8_t byte;
      SSL_read(session.ssl, &byte, 1);
    }
  });
  int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  OpensslSession session(fd, openssl.server, true);
  session.accept();
  auto start = Clock::now();
  std::vector<uint8_t> buf(kChunk);
  Payload::Check check(payload);
  for (;;) {
    size_t n = 0;
    if (SSL_read_ex(session.ssl, buf.data(), buf.size(), &n) != 1) {
      if (SSL_get_error(session.ssl, 0) != SSL_ERROR_ZERO_RETURN) die_ssl("OpenSSL read");
      SSL_shutdown(session.ssl);
      break;
    }
    check.add(buf.data(), n);
  }
  double elapsed = seconds_since(start);
  sender.join();
  if (check.received() != kTransferBytes || !check.ok()) die("OpenSSL transfer: bytes differ");
  return elapsed;
}

// Rates in MiB/s: the median and the slowest run, and the spread of the times behind them.
void report_rate(benchmark::State& state, const std::string& name,
                 const std::vector<double>& seconds) {
  constexpr double kMiB = kTransferBytes / double(1u << 20);
  const auto s = qel::bench::report_spread_ms(state, name, seconds);
  state.counters[name + "_MiB_per_s"] = kMiB / s.median;
  state.counters[name + "_MiB_per_s_slowest"] = kMiB / s.max;
}

// CPU seconds (user and system, every thread) this process has used so far. On a loaded
// machine wall time mostly measures the neighbours; the CPU a transfer costs does not.
double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Runs `transfer` and adds the CPU it cost to `cpu_s`; returns its wall time.
template <typename F>
double with_cpu(std::vector<double>& cpu_s, F&& transfer) {
  double before = process_cpu_seconds();
  double wall = transfer();
  cpu_s.push_back(process_cpu_seconds() - before);
  return wall;
}

// The three transfers run in turn, each once per iteration, so all meet the machine alike.
void BM_Stream256MiB(benchmark::State& state) {
  auto a = quic_endpoint();
  auto b = quic_endpoint();
  auto server_id = tls_identity();
  auto client_id = tls_identity();
  OpensslPair openssl;
  Payload payload(kChunk);
  std::vector<double> quic_s, openssl_s, tls_s, over_openssl, over_tls;
  std::vector<double> quic_cpu, openssl_cpu;
  for (auto _ : state) {
    double q = with_cpu(quic_cpu, [&] { return quic_transfer_seconds(*a, *b, payload); });
    double o = with_cpu(openssl_cpu, [&] { return openssl_transfer_seconds(openssl, payload); });
    double t = tls_transfer_seconds(*server_id, *client_id, payload);
    quic_s.push_back(q);
    openssl_s.push_back(o);
    tls_s.push_back(t);
    over_openssl.push_back(o / q);  // rate over rate
    over_tls.push_back(t / q);
  }
  report_rate(state, "quic", quic_s);
  report_rate(state, "openssl", openssl_s);
  report_rate(state, "tls_tcp", tls_s);
  state.counters["quic_cpu_ms_median"] = median(quic_cpu) * 1e3;
  state.counters["openssl_cpu_ms_median"] = median(openssl_cpu) * 1e3;
  state.counters["quic_over_openssl"] = median(over_openssl);
  state.counters["quic_over_openssl_worst"] =
      *std::min_element(over_openssl.begin(), over_openssl.end());
  state.counters["quic_over_tls"] = median(over_tls);
  state.counters["quic_over_tls_worst"] = *std::min_element(over_tls.begin(), over_tls.end());
}
BENCHMARK(BM_Stream256MiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- memory per idle connection ---

size_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (!f || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) die("statm");
  std::fclose(f);
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Both ends live in this process, so one connection here counts its dialer and its acceptor.
void BM_IdleConnectionMemory(benchmark::State& state) {
  auto server = quic_endpoint();
  auto client = quic_endpoint();
  NetAddr target = v4_only(server->addr());
  quic_dial(*client, target)->close();  // warm-up: first-use allocations are not per connection
  double per_connection = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<QuicConnection>> held;
    size_t before = resident_bytes();
    for (int i = 0; i < kIdleConnections; ++i) {
      held.push_back(quic_dial(*client, target));
      auto accepted = server->accept(generous());
      if (!accepted) die("accept");
      held.push_back(*accepted);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the handshakes settle
    per_connection = double(resident_bytes() - before) / kIdleConnections;
  }
  state.counters["bytes_per_idle_connection"] = per_connection;
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
