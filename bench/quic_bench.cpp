// The QUIC endpoint against TLS 1.3 over TCP (GnuTLS, the same certificates and checks) on
// loopback, in one run: time from dial to a confirmed handshake, one stream carrying 256 MiB,
// and the memory an idle connection holds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// --- dial to a confirmed handshake ---

// quic: dial until the handshake is confirmed. tls_tcp: TCP connect and a TLS 1.3 handshake
// until the client's own handshake ends. tls_tcp_confirmed: the same, plus the server's first
// byte, sent once it has accepted the client's certificate.
void BM_DialToConfirmed(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  auto server = quic_endpoint();
  auto client = quic_endpoint();
  NetAddr target = v4_only(server->addr());
  auto server_id = tls_identity();
  auto client_id = tls_identity();
  TcpListener listener;
  PeerIdCache server_seen, client_seen;  // each side's own, as each QUIC endpoint has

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

  std::vector<double> quic_ms, tls_ms, tls_confirmed_ms;
  quic_dial(*client, target)->close();  // warm-up
  for (auto _ : state) {
    for (int i = 0; i < kDials; ++i) {
      auto start = Clock::now();
      auto conn = quic_dial(*client, target);
      quic_ms.push_back(seconds_since(start) * 1e3);
      conn->close();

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
  quic_acceptor.join();
  tls_acceptor.join();
  report_ms(state, "quic", quic_ms);
  report_ms(state, "tls_tcp", tls_ms);
  report_ms(state, "tls_tcp_confirmed", tls_confirmed_ms);
  state.counters["quic_over_tls"] = median(quic_ms) / median(tls_ms);
  // The fair pair: both end once the server has accepted the client's certificate.
  state.counters["quic_over_tls_confirmed"] = median(quic_ms) / median(tls_confirmed_ms);
}
BENCHMARK(BM_DialToConfirmed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- one stream carrying 256 MiB ---

double quic_transfer_seconds(QuicEndpoint& a, QuicEndpoint& b, const std::vector<uint8_t>& chunk) {
  auto dialer = quic_dial(a, v4_only(b.addr()));
  auto acceptor = b.accept(generous());
  if (!acceptor) die("accept");
  auto start = Clock::now();
  std::promise<void> received;
  std::thread sender([&] {
    auto stream = dialer->open_stream(generous());
    if (!stream.ok()) die("open stream: " + stream.error().message);
    for (size_t sent = 0; sent < kTransferBytes; sent += chunk.size())
      if (!(*stream)->write(chunk, generous()).ok()) die("write");
    if (!(*stream)->finish(generous()).ok()) die("finish");
    // Hold the stream until the reader has it all: dropping it early would abandon the tail.
    received.get_future().wait();
  });
  auto in = (*acceptor)->accept_stream(generous());
  if (!in.ok()) die("accept stream: " + in.error().message);
  size_t got = 0;
  for (;;) {
    auto piece = (*in)->read(kChunk, generous());
    if (!piece.ok()) die("read: " + piece.error().message);
    if (piece->empty()) break;
    got += piece->size();
  }
  double elapsed = seconds_since(start);
  received.set_value();
  sender.join();
  if (got != kTransferBytes) die("short QUIC transfer");
  return elapsed;
}

double tls_transfer_seconds(const TlsIdentity& server_id, const TlsIdentity& client_id,
                            const std::vector<uint8_t>& chunk) {
  TcpListener listener;
  std::thread sender([&] {
    PeerIdCache seen;
    TlsSession session(tcp_connect(listener.port), false, client_id, seen);
    session.handshake();
    for (size_t sent = 0; sent < kTransferBytes; sent += chunk.size()) {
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
  size_t got = 0;
  for (;;) {
    ssize_t n = gnutls_record_recv(session.s, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0 && gnutls_error_is_fatal(static_cast<int>(n))) die("TLS recv");
    if (n > 0) got += static_cast<size_t>(n);
  }
  double elapsed = seconds_since(start);
  sender.join();
  if (got != kTransferBytes) die("short TLS transfer");
  return elapsed;
}

void BM_Stream256MiB(benchmark::State& state) {
  auto a = quic_endpoint();
  auto b = quic_endpoint();
  auto server_id = tls_identity();
  auto client_id = tls_identity();
  std::vector<uint8_t> chunk(kChunk);
  randombytes_buf(chunk.data(), chunk.size());
  std::vector<double> quic_mibs, tls_mibs, ratios;
  constexpr double kMiB = kTransferBytes / double(1u << 20);
  for (auto _ : state) {
    double q = kMiB / quic_transfer_seconds(*a, *b, chunk);
    double t = kMiB / tls_transfer_seconds(*server_id, *client_id, chunk);
    quic_mibs.push_back(q);
    tls_mibs.push_back(t);
    ratios.push_back(q / t);
  }
  state.counters["quic_MiB_per_s"] = median(quic_mibs);
  state.counters["quic_MiB_per_s_slowest"] = *std::min_element(quic_mibs.begin(), quic_mibs.end());
  state.counters["tls_tcp_MiB_per_s"] = median(tls_mibs);
  state.counters["tls_tcp_MiB_per_s_slowest"] = *std::min_element(tls_mibs.begin(), tls_mibs.end());
  state.counters["quic_over_tls"] = median(ratios);
  state.counters["quic_over_tls_worst"] = *std::min_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_Stream256MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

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
