#pragma once
// What the in-memory network hosts of tests share: peers named by any text (kept by the node id
// made from it, so that a test dials "peer" or "dead"), connections numbered from 1, and the
// dials and stream opens already applied, by operation id, that a broker looks up when a brain
// repeats an operation.

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "qel/base/crypto.hpp"
#include "qel/base/mutex.hpp"
#include "qel/daemon/nethost/net_host.hpp"

namespace qel::daemon::testing {

class FakeHostBase : public NetHost {
 public:
  std::string node_id_hex() const override { return std::string(64, 'a'); }
  uint64_t conn_count() const override {
    MutexLock lock(mu_);
    return conns_.size();
  }
  std::optional<std::string> conn_remote_id_hex(uint64_t conn) const override {
    MutexLock lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return std::nullopt;
    return it->second;
  }
  void record_applied_dial(uint64_t op, uint64_t conn) override {
    MutexLock lock(mu_);
    record(applied_dials_, op, conn);
  }
  std::optional<uint64_t> applied_dial(uint64_t op) const override {
    MutexLock lock(mu_);
    return lookup(applied_dials_, op);
  }
  void record_applied_stream_open(uint64_t op, uint64_t stream) override {
    MutexLock lock(mu_);
    record(applied_opens_, op, stream);
  }
  std::optional<uint64_t> applied_stream_open(uint64_t op) const override {
    MutexLock lock(mu_);
    return lookup(applied_opens_, op);
  }

  // The address of the peer named `name`.
  net::NetAddr fake_addr(const std::string& name) const {
    net::NetAddr out;
    const auto digest = sha256(name);
    std::copy(digest.begin(), digest.end(), out.id.begin());
    MutexLock lock(mu_);
    names_[out.id] = name;
    return out;
  }

 protected:
  // The name the dialled id was made from; the id itself in hex for an address never named.
  std::string peer_name(const net::NodeId& id) const {
    MutexLock lock(mu_);
    auto it = names_.find(id);
    return it != names_.end() ? it->second : net::node_id_hex(id);
  }
  // A new connection to `peer`; its number.
  uint64_t add_conn(const std::string& peer) {
    MutexLock lock(mu_);
    const uint64_t conn = next_conn_++;
    conns_[conn] = peer;
    return conn;
  }

 private:
  // `applied` is one of the maps guarded by mu_.
  void record(std::map<uint64_t, uint64_t>& applied, uint64_t op, uint64_t result) REQUIRES(mu_) {
    applied[op] = result;
  }
  std::optional<uint64_t> lookup(const std::map<uint64_t, uint64_t>& applied, uint64_t op) const
      REQUIRES(mu_) {
    auto it = applied.find(op);
    if (it == applied.end()) return std::nullopt;
    return it->second;
  }

  mutable Mutex mu_;
  mutable std::map<net::NodeId, std::string> names_ GUARDED_BY(mu_);
  std::map<uint64_t, std::string> conns_ GUARDED_BY(mu_);
  std::map<uint64_t, uint64_t> applied_dials_ GUARDED_BY(mu_);
  std::map<uint64_t, uint64_t> applied_opens_ GUARDED_BY(mu_);
  uint64_t next_conn_ GUARDED_BY(mu_) = 1;
};

}  // namespace qel::daemon::testing
