#pragma once
// Two daemons on loopback QUIC, each a broker with its own network host and data home: the
// puller pulls from the server over a real connection. The test plays the dispatcher on the
// server's side, finding the puller's stream and handing it to the serving side, or plays a
// peer of its own making on either side.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "qel/base/base64.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/release/pull.hpp"
#include "qel/daemon/release/serve.hpp"
#include "qel/daemon/testing/await_inbound.hpp"
#include "qel/daemon/testing/loopback_broker.hpp"
#include "qel/daemon/testing/release_signer.hpp"
#include "qel/net/records/update.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon::release_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::UpdRecord;

inline std::string text_of(const IoResult<PullOutcome>& r) {
  return r.ok() ? r->debug_form() : "error: " + r.error().message;
}
inline std::string text_of(const IoResult<ServeOutcome>& r) {
  return r.ok() ? r->debug_form() : "error: " + r.error().message;
}

using testing::await_inbound;

class Propagation : public ::testing::Test {
 protected:
  fs::path server_home() const { return dir_.path() / "server"; }
  fs::path puller_home() const { return dir_.path() / "puller"; }
  ReleaseCache server_cache() const { return ReleaseCache::at(server_home() / "releases"); }
  ReleaseCache puller_cache() const { return ReleaseCache::at(puller_home() / "releases"); }
  fs::path scratch() const { return puller_home() / "scratch"; }

  void admit_puller() {
    roster_.put_member("home", puller_.node_id(), "puller", "machine", std::nullopt, "0", 1);
  }
  ReleaseTrust trust() const {
    ReleaseTrust t;
    t.keys[signer_.key_id] = signer_.secret.public_key();
    t.now_ms = kNowMs;
    return t;
  }
  void stage_on_server(uint64_t version, const std::string& artifact) {
    ASSERT_TRUE(server_cache()
                    .stage(signer_.release(signer_.metadata(artifact, version)), span_of(artifact))
                    .ok());
  }

  // The server's side as the dispatcher runs it: the next stream from the puller, served on a
  // link of its own.
  std::future<IoResult<ServeOutcome>> serve_next() {
    return std::async(std::launch::async, [this]() -> IoResult<ServeOutcome> {
      BrainConn link = server_.connect();
      const uint64_t stream = QEL_TRY(await_inbound(link, puller_.node_id(), seen_));
      const ReleaseCache cache = server_cache();
      const ReleaseServeContext context{cache, roster_,
                                        server_home() / "identity" / "release-keys.json", log_};
      return serve_release(link, stream, puller_.node_id(), 0, context);
    });
  }

  // A server of the test's making: it reads the query and then does what `script` says.
  using Script = std::function<IoStatus(InboundStream&, const UpdRecord::Query&)>;
  std::future<IoStatus> fake_server(Script script) {
    return std::async(std::launch::async, [this, script]() -> IoStatus {
      BrainConn link = server_.connect();
      const uint64_t id = QEL_TRY(await_inbound(link, puller_.node_id(), seen_));
      InboundStream stream = QEL_TRY(InboundStream::open(link, id));
      auto query = QEL_TRY(stream.next_record<UpdRecord>());
      if (!query || !std::holds_alternative<UpdRecord::Query>(query->value))
        return Err{IoError::make(IoKind::InvalidData, "no query")};
      return script(stream, std::get<UpdRecord::Query>(query->value));
    });
  }

  // The puller's link to its broker, dialled to the server.
  struct Dialled {
    BrainConn link;
    uint64_t conn = 0;
  };
  Dialled dial(std::chrono::milliseconds read_timeout) {
    auto link = connect_broker_with_reader(puller_.socket(), read_timeout);
    if (!link) throw std::runtime_error(link.error().message);
    auto dialled = link->net_dial(server_.host().addr_json(), next_op_++);
    if (!dialled) throw std::runtime_error(dialled.error().message);
    return {std::move(*link), dialled->conn_id};
  }

  // The connection is dialled on a link of its own, so that a short read timeout given here
  // bounds only what the pull waits for.
  IoResult<PullOutcome> pull(std::chrono::milliseconds read_timeout = 20s,
                             std::optional<ReleaseTrust> with = std::nullopt) {
    const uint64_t conn = dial(20s).conn;
    auto link = connect_broker_with_reader(puller_.socket(), read_timeout);
    if (!link) return Err{std::move(link).error()};
    // Every pull is a new operation: the broker opens a stream at most once per op id.
    return pull_release(*link, conn, next_op_++, build_compat_levels(), with.value_or(trust()),
                        puller_cache(), scratch());
  }

  // The scratch directory holds nothing once a pull has ended.
  bool scratch_is_empty() const {
    std::error_code ec;
    return !fs::exists(scratch(), ec) || fs::is_empty(scratch(), ec);
  }

  test_support::ScratchDir dir_;
  testing::LoopbackBroker server_{server_home()};
  testing::LoopbackBroker puller_{puller_home()};
  ReleaseSigner signer_;
  MemoryLogger log_;
  store::RosterStore roster_;  // the server's
  std::set<uint64_t> seen_;    // streams already handed out
  uint64_t next_op_ = 1;
};

}  // namespace qel::daemon::release_test
