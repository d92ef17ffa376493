#pragma once
// Two daemons in one process for the benchmarks of peer exchanges: each a broker serving on its
// own thread with a QUIC host bound to loopback, in a temporary directory removed at the end; and
// the raw copy over a stream between them that the peer hosts are measured against.

#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/spread.hpp"
#include "qel/base/crypto.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/testing/loopback_setup.hpp"
#include "qel/store/roster.hpp"
#include "testing/scoped_env.hpp"

namespace qel::bench {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::abort();
}

template <class T, class E>
T must(Result<T, E> r, const char* what) {
  if (!r) {
    if constexpr (std::is_same_v<E, IoError>)
      die(std::string(what) + ": " + r.error().message);
    else
      die(std::string(what) + ": " + r.error().to_string());
  }
  return std::move(*r);
}

template <class E>
void must(const Result<void, E>& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message);
}

inline double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// One daemon of the two: network host and broker, its files under `root`.
struct Daemon {
  fs::path root;
  std::unique_ptr<daemon::Daemon> running;

  explicit Daemon(fs::path dir) : root(std::move(dir)) {
    daemon::DaemonSetup setup = daemon::testing::loopback_setup(root);
    setup.logger = std::make_shared<NullLogger>();  // a benchmark's output is its figures only
    running = must(daemon::Daemon::start(std::move(setup)), "daemon");
  }
  const daemon::BrokerSocket& socket() const { return running->socket(); }
  std::string id() const { return running->node_id(); }
  json::Value addr_json() const { return running->host().addr_json(); }
};

// The next stream from `from` after `after` that the broker lists with data, as a dispatcher
// finds it.
inline uint64_t await_inbound(daemon::BrainConn& link, const std::string& from, uint64_t after) {
  for (;;) {
    for (const auto& s : must(link.net_streams(), "net-streams"))
      if (!s.initiated_locally && s.next_seq > 0 && s.remote_id_hex == from && s.stream_id > after)
        return s.stream_id;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Where QEL_HOME points while the daemons run: left as it is, or at the server's directory for
// hosts that read their stores from the data home.
enum class DataHome { Unchanged, Server };

// A temporary directory holding a server and a client daemon.
struct TwoDaemons {
  fs::path dir;
  // Put back once the daemons are gone (the destructor ends them first).
  std::optional<test_support::ScopedEnv> runtime_env, home_env;
  std::unique_ptr<Daemon> server, client;
  uint64_t next_op = 1;
  uint64_t last_inbound = 0;
  std::chrono::seconds reply_wait{30};  // how long the client's link waits for each answer

  explicit TwoDaemons(const char* name, DataHome home = DataHome::Unchanged) {
    if (sodium_init() < 0) die("libsodium");
    std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    runtime_env.emplace("XDG_RUNTIME_DIR", (dir / "run").string());
    // Set before the daemons start: the environment is not written while their threads run.
    if (home == DataHome::Server) home_env.emplace("QEL_HOME", (dir / "server").string());
    server = std::make_unique<Daemon>(dir / "server");
    client = std::make_unique<Daemon>(dir / "client");
    // The client is one of the user's own machines: a member in the server's roster before it
    // dials, so the server gives its connections and streams a member's quotas, not a
    // stranger's.
    const fs::path roster_path = server->running->home().roster_path();
    store::RosterStore roster = store::RosterStore::load(roster_path);
    roster.put_member("home", client->id(), "client", "m", std::nullopt, "0", 1);
    if (!roster.save(roster_path)) die("server roster");
  }
  ~TwoDaemons() {
    server.reset();
    client.reset();
    fs::remove_all(dir);
  }

  // The client's link with a reader, dialled to the server.
  std::pair<daemon::BrainConn, uint64_t> dial() {
    auto link = must(daemon::connect_broker_with_reader(client->socket(), reply_wait,
                                                        std::make_shared<NullLogger>()),
                     "link");
    auto dialled = must(link.net_dial(server->addr_json(), next_op++), "dial");
    return {std::move(link), dialled.conn_id};
  }

  // The next stream from the client that the server's broker lists with data.
  uint64_t await_inbound(daemon::BrainConn& link) {
    return last_inbound = bench::await_inbound(link, client->id(), last_inbound);
  }

  // The server's side, as its dispatcher runs a host: the next stream from the client, handed
  // with a link of its own to `host`, on a thread of its own.
  template <class Host>
  auto on_server(Host host) {
    return std::async(std::launch::async, [this, host] {
      daemon::BrainConn link = must(daemon::connect_broker(server->socket()), "server link");
      const uint64_t stream = await_inbound(link);
      return host(link, stream);
    });
  }

  // `bytes` written raw on a stream from the client, 64 KiB at a time, and read whole on the
  // server, where they must arrive with `digest`; the seconds it took.
  double raw_copy(std::span<const uint8_t> bytes, const Sha256Digest& digest) {
    return raw_copy_from(bytes.size(), digest,
                         [&](size_t at, size_t n) { return bytes.subspan(at, n); });
  }

  // The same with the bytes read from `file` (of `size` bytes) as they are sent, so that the
  // sender holds no more than a piece of them.
  double raw_copy_file(const fs::path& file, size_t size, const Sha256Digest& digest) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> piece;
    return raw_copy_from(size, digest, [&](size_t, size_t n) {
      piece.resize(n);
      in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(n));
      if (in.gcount() != static_cast<std::streamsize>(n)) die("short read of " + file.string());
      return std::span<const uint8_t>(piece);
    });
  }

  // `size` bytes, piece by piece from `next(at, n)`, written raw on a stream from the client
  // 64 KiB at a time and read whole on the server, where they must arrive with `digest`; the
  // seconds it took.
  template <class Next>
  double raw_copy_from(size_t size, const Sha256Digest& digest, Next next) {
    constexpr size_t kPiece = 64u << 10;
    auto [link, conn] = dial();
    const auto start = Steady::now();
    auto received = on_server([&](daemon::BrainConn& server_link, uint64_t stream_id) {
      daemon::InboundStream stream =
          must(daemon::InboundStream::open(server_link, stream_id), "subscribe");
      Sha256Stream d;
      size_t got = 0;
      for (;;) {
        auto piece = must(stream.next_bytes(), "read");
        if (!piece) break;
        d.update(*piece);
        got += piece->size();
      }
      return got == size && d.finish() == digest;
    });
    const uint64_t stream = must(link.net_stream_open(conn, next_op++), "open").stream_id;
    for (size_t at = 0; at < size; at += kPiece) {
      const size_t n = std::min(kPiece, size - at);
      must(link.net_stream_send(stream, next(at, n), std::nullopt, at + n == size), "send");
    }
    if (!received.get()) die("raw copy arrived damaged");
    return seconds_since(start);
  }
};

}  // namespace qel::bench
