#pragma once
// A network host for pump tests, behind a real broker: peers are named by the "id" of the
// address dialled; some never answer a dial, some take the connection and then let every stream
// open run into the operation bound. Every dial and every stream sent is recorded.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/mutex.hpp"
#include "qel/daemon/broker/broker.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/protocol/msg_net_stream.hpp"
#include "qel/daemon/pump/peer_dial.hpp"
#include "qel/daemon/testing/fake_host_base.hpp"
#include "qel/store/data_home.hpp"
#include "testing/eventually.hpp"

namespace qel::daemon::testing {

class PumpNetHost final : public FakeHostBase {
 public:
  struct Sent {
    std::string peer;
    std::string bytes;
    bool finish = false;
    bool followed = false;  // subscribed to before the send (the broker serves a link in order)
  };

  // Dials of these ids fail as an unreachable peer's.
  void set_dead(const std::string& id) {
    MutexLock lock(mu_);
    dead_.insert(id);
  }
  // Connections to these ids accept no stream: every open fails at the operation bound.
  void set_stalled(const std::string& id) {
    MutexLock lock(mu_);
    stalled_.insert(id);
  }
  int dials(const std::string& id) const {
    MutexLock lock(mu_);
    auto it = dials_.find(id);
    return it == dials_.end() ? 0 : it->second;
  }
  // Sends carry no operation id: the broker may still be handing the last ones on when the
  // pump has already returned. Waits (bounded) until `count` streams have been sent.
  std::vector<Sent> sent_when(size_t count) const {
    (void)test_support::eventually([&] { return sent().size() >= count; },
                                   std::chrono::seconds(10));
    return sent();
  }
  std::vector<Sent> sent() const {
    MutexLock lock(mu_);
    std::vector<Sent> out;
    for (const auto& [id, s] : streams_)
      if (s.sent) out.push_back({s.peer, s.bytes, s.finished, s.followed});
    return out;
  }

  json::Value addr_json() const override {
    json::Value v = json::Value::object();
    v.set("id", node_id_hex());
    return v;
  }
  // Any text serves as an id here: it is kept by the node id made from it.
  Result<net::NetAddr, std::string> read_addr(const json::Value& addr) const override {
    const json::Value* id = addr.find("id");
    if (!id || !id->is_string()) return Err{std::string("missing field `id`")};
    return fake_addr(id->as_string());
  }
  Result<DialResult, std::string> dial(const net::NetAddr& addr) override {
    const std::string id = peer_name(addr.id);
    {
      MutexLock lock(mu_);
      ++dials_[id];
      if (dead_.count(id)) return Err{std::string(kBoundText)};
    }
    return DialResult{add_conn(id), id};
  }
  DialResult dial_loopback() override { return {0, node_id_hex()}; }
  json::Value remote_addr_json(uint64_t conn) const override {
    const auto peer = conn_remote_id_hex(conn);
    if (!peer) return nullptr;
    json::Value v = json::Value::object();
    v.set("id", *peer);
    v.set("addrs", json::Value(json::Array{json::Value("127.0.0.1:" + std::to_string(conn))}));
    return v;
  }
  Result<uint64_t, std::string> open_stream(uint64_t conn) override {
    const auto peer = conn_remote_id_hex(conn);
    if (!peer) return Err{"no such conn " + std::to_string(conn)};
    MutexLock lock(mu_);
    if (stalled_.count(*peer)) return Err{std::string(kBoundText)};
    const uint64_t id = next_stream_++;
    streams_[id].peer = *peer;
    return id;
  }
  Status<std::string> send_on_stream(uint64_t stream, const std::vector<uint8_t>& bytes,
                                     bool finish) override {
    MutexLock lock(mu_);
    auto it = streams_.find(stream);
    if (it == streams_.end()) return Err{"no such stream " + std::to_string(stream)};
    it->second.bytes.append(bytes.begin(), bytes.end());
    it->second.sent = true;
    it->second.finished = it->second.finished || finish;
    return {};
  }
  // No peer of this host opens streams.
  net::NetStreamsSince list_streams_since(uint64_t after, size_t) const override {
    return {{}, after};
  }
  std::vector<NetStreamInfo> list_streams() const override { return {}; }
  // Every peer here ends each stream without a word: a subscriber is handed the end at once.
  Status<std::string> subscribe_stream(uint64_t stream, ConnWriterRef writer, uint64_t) override {
    {
      MutexLock lock(mu_);
      if (!streams_.count(stream)) return Err{"no such stream " + std::to_string(stream)};
      streams_[stream].followed = true;
    }
    (void)writer->write(net_stream_eof_envelope(stream, 0));
    return {};
  }

  void unsubscribe_stream(uint64_t, const ConnWriter*) override {}
  void subscribe_presence(ConnWriterRef, uint64_t) override {}
  void unsubscribe_presence(const ConnWriter*) override {}
  Result<std::string, PairJoinFailure> pair_join(const std::string&, const std::string&,
                                                 const std::optional<net::NetAddr>&) override {
    return Err{PairJoinFailure{PairJoinFailure::Kind::WrongCode, {}, {}}};
  }

  static constexpr const char* kBoundText =
      "broker QUIC op exceeded the 500ms bound (peer unresponsive) — failing as an ordinary "
      "per-peer error";

 private:
  struct Stream {
    std::string peer;
    std::string bytes;
    bool sent = false;
    bool finished = false;
    bool followed = false;
  };
  mutable Mutex mu_;
  std::set<std::string> dead_ GUARDED_BY(mu_);
  std::set<std::string> stalled_ GUARDED_BY(mu_);
  std::map<std::string, int> dials_ GUARDED_BY(mu_);
  std::map<uint64_t, Stream> streams_ GUARDED_BY(mu_);
  uint64_t next_stream_ GUARDED_BY(mu_) = 1;
};

// Every peer answers at an address naming it, as a PumpNetHost dials it.
inline PeerAddrResolver addr_naming_each_peer() {
  return [](const std::string& node) -> std::optional<json::Value> {
    json::Value addr = json::Value::object();
    addr.set("id", node);
    return addr;
  };
}

// A broker over a PumpNetHost, serving on its own thread, its socket in `dir`.
class PumpBroker {
 public:
  explicit PumpBroker(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "sock");
    std::filesystem::permissions(dir_ / "sock", std::filesystem::perms::owner_all);
    BrokerOptions o;
    o.socket_name = "broker.sock";
    o.socket_dir = (dir_ / "sock").string();
    o.journal_path = dir_ / "effects.log";
    o.net_host = net_;
    o.info_mirror = store_info_mirror(store::DataHome::of_process());
    auto broker = Broker::bind_with(std::move(o));
    if (!broker) throw std::runtime_error("broker: " + broker.error().message);
    broker_ = *broker;
    serve_ = std::thread([b = broker_] { (void)b->serve(); });
  }
  ~PumpBroker() {
    broker_->shutdown();
    serve_.join();
  }
  PumpBroker(const PumpBroker&) = delete;
  PumpBroker& operator=(const PumpBroker&) = delete;

  BrokerSocket socket() const { return {"broker.sock", (dir_ / "sock").string()}; }
  PumpNetHost& net() { return *net_; }
  // Ends every brain connection, the pump's included.
  void shutdown() { broker_->shutdown(); }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<PumpNetHost> net_ = std::make_shared<PumpNetHost>();
  std::shared_ptr<Broker> broker_;
  std::thread serve_;
};

}  // namespace qel::daemon::testing
