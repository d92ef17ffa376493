#pragma once
// A data home for tests of the peer-service hosts: QEL_HOME points at a fresh directory that
// also holds a loopback broker with a real QUIC network host, and a peer whose streams reach
// that broker as inbound streams. The peer's node id (the broker's own, as loopback streams
// arrive) is a member of subnet "home" in the home's roster, so it passes the hosts' membership
// gate; tests that need a stranger remove it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

#include "qel/daemon/inbound/inbound_stream.hpp"
#include "qel/daemon/testing/loopback_broker.hpp"
#include "qel/net/records/ndjson.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/roster.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon::testing {

class HostTestHome {
 public:
  // `registry`: the daemon keeps a registry for a dispatcher started later, its epoch and its
  // files in the home ("epoch", "registry").
  explicit HostTestHome(std::optional<RegistryHostOptions> registry = std::nullopt)
      : broker_(dir_.path(), kDefaultRingCap, registry_in_home(std::move(registry))),
        peer_(broker_) {
    admit_remote(true);
  }

  const std::filesystem::path& home() const { return dir_.path(); }
  store::DataHome data_home() const { return store::DataHome::at(dir_.path()); }
  const test_support::ScratchDir& dir() const { return dir_; }
  std::string remote() const { return broker_.node_id(); }
  LoopbackBroker& broker() { return broker_; }
  LoopbackPeer& peer() { return peer_; }

  // Puts the peer in the roster, or leaves the roster empty.
  void admit_remote(bool member) {
    store::RosterStore roster;
    if (member) roster.put_member("home", remote(), "peer", "m", std::nullopt, "0", 1);
    if (!roster.save(data_home().roster_path()).ok()) throw std::runtime_error("roster");
  }

  // Opens a stream, sends `bytes` on it (finishing when asked) and runs `host` on the inbound
  // end, subscribed on a link of its own as the dispatcher hands it over.
  template <class Host>
  auto serve(std::string_view bytes, bool finish, Host host) {
    const LoopbackPeer::Pair pair = peer_.open_with(bytes, finish);
    last_ = pair;
    BrainConn link = broker_.connect();
    auto stream = InboundStream::open(link, pair.inbound);
    if (!stream) throw std::runtime_error("subscribe: " + stream.error().message);
    return host(*stream);
  }
  // What the host sent back on the last stream, up to its finish.
  LoopbackPeer::Reply reply() { return peer_.read_reply(last_); }

  template <class Record>
  static std::string line(const Record& record) {
    return net::encode_ndjson_line(record);
  }

 private:
  std::optional<DaemonRegistry> registry_in_home(std::optional<RegistryHostOptions> options) const {
    if (!options) return std::nullopt;
    return DaemonRegistry{dir_.path() / "epoch", dir_.path() / "registry", std::move(*options)};
  }

  test_support::ScratchDir dir_;
  test_support::ScopedEnv home_{"QEL_HOME", dir_.path().c_str()};
  LoopbackBroker broker_;
  LoopbackPeer peer_;
  LoopbackPeer::Pair last_;
};

}  // namespace qel::daemon::testing
