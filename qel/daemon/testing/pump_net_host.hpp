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

#include "qel/base/crypto.hpp"
#include "qel/daemon/broker/broker.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/nethost/net_host.hpp"
#include "qel/daemon/protocol/msg_net_stream.hpp"

namespace qel::daemon::testing {

class PumpNetHost final : public NetHost {
 public:
  struct Sent {
    std::string peer;
    std::string bytes;
    bool finish = false;
    bool followed = false;  // subscribed to before the send (the broker serves a link in order)
  };

  // Dials of these ids fail as an unreachable peer's.
  void set_dead(const std::string& id) {
    std::lock_guard lock(mu_);
    dead_.insert(id);
  }
  // Connections to these ids accept no stream: every open fails at the operation bound.
  void set_stalled(const std::string& id) {
    std::lock_guard lock(mu_);
    stalled_.insert(id);
  }
  int dials(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = dials_.find(id);
    return it == dials_.end() ? 0 : it->second;
  }
  // Sends carry no operation id: the broker may still be handing the last ones on when the
  // pump has already returned. Waits (bounded) until `count` streams have been sent.
  std::vector<Sent> sent_when(size_t count) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sent().size() < count && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return sent();
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (const auto& [id, s] : streams_)
      if (s.sent) out.push_back({s.peer, s.bytes, s.finished, s.followed});
    return out;
  }

  std::string node_id_hex() const override { return std::string(64, 'a'); }
  json::Value addr_json() const override {
    json::Value v = json::Value::object();
    v.set("id", node_id_hex());
    return v;
  }
  uint64_t conn_count() const override {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  // Any text serves as an id here: it is kept by the node id made from it.
  Result<net::NetAddr, std::string> read_addr(const json::Value& addr) const override {
    const json::Value* id = addr.find("id");
    if (!id || !id->is_string()) return Err{std::string("missing field `id`")};
    net::NetAddr out;
    const auto digest = sha256(id->as_string());
    std::copy(digest.begin(), digest.end(), out.id.begin());
    std::lock_guard lock(mu_);
    names_[out.id] = id->as_string();
    return out;
  }
  Result<DialResult, std::string> dial(const net::NetAddr& addr) override {
    std::lock_guard lock(mu_);
    const std::string id = names_.count(addr.id) ? names_.at(addr.id) : net::node_id_hex(addr.id);
    ++dials_[id];
    if (dead_.count(id)) return Err{std::string(kBoundText)};
    const uint64_t conn = next_conn_++;
    conns_[conn] = id;
    return DialResult{conn, id};
  }
  DialResult dial_loopback() override { return {0, node_id_hex()}; }
  json::Value remote_addr_json(uint64_t conn) const override {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return nullptr;
    json::Value v = json::Value::object();
    v.set("id", it->second);
    v.set("addrs", json::Value(json::Array{json::Value("127.0.0.1:" + std::to_string(conn))}));
    return v;
  }
  std::optional<std::string> conn_remote_id_hex(uint64_t conn) const override {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return std::nullopt;
    return it->second;
  }
  void record_applied_dial(uint64_t op, uint64_t conn) override {
    std::lock_guard lock(mu_);
    applied_dials_[op] = conn;
  }
  std::optional<uint64_t> applied_dial(uint64_t op) const override {
    std::lock_guard lock(mu_);
    auto it = applied_dials_.find(op);
    if (it == applied_dials_.end()) return std::nullopt;
    return it->second;
  }
  void record_applied_stream_open(uint64_t op, uint64_t stream) override {
    std::lock_guard lock(mu_);
    applied_opens_[op] = stream;
  }
  std::optional<uint64_t> applied_stream_open(uint64_t op) const override {
    std::lock_guard lock(mu_);
    auto it = applied_opens_.find(op);
    if (it == applied_opens_.end()) return std::nullopt;
    return it->second;
  }
  Result<uint64_t, std::string> open_stream(uint64_t conn) override {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return Err{"no such conn " + std::to_string(conn)};
    if (stalled_.count(it->second)) return Err{std::string(kBoundText)};
    const uint64_t id = next_stream_++;
    streams_[id].peer = it->second;
    return id;
  }
  Status<std::string> send_on_stream(uint64_t stream, const std::vector<uint8_t>& bytes,
                                     bool finish) override {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream);
    if (it == streams_.end()) return Err{"no such stream " + std::to_string(stream)};
    it->second.bytes.append(bytes.begin(), bytes.end());
    it->second.sent = true;
    it->second.finished = it->second.finished || finish;
    return {};
  }
  std::vector<NetStreamInfo> list_streams() const override { return {}; }
  // Every peer here ends each stream without a word: a subscriber is handed the end at once.
  Status<std::string> subscribe_stream(uint64_t stream, ConnWriterRef writer, uint64_t) override {
    {
      std::lock_guard lock(mu_);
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
  mutable std::mutex mu_;
  std::set<std::string> dead_;                        // guarded by mu_
  std::set<std::string> stalled_;                     // guarded by mu_
  std::map<std::string, int> dials_;                  // guarded by mu_
  std::map<uint64_t, std::string> conns_;             // guarded by mu_
  mutable std::map<net::NodeId, std::string> names_;  // guarded by mu_
  std::map<uint64_t, Stream> streams_;                // guarded by mu_
  std::map<uint64_t, uint64_t> applied_dials_;        // guarded by mu_
  std::map<uint64_t, uint64_t> applied_opens_;        // guarded by mu_
  uint64_t next_conn_ = 1;                            // guarded by mu_
  uint64_t next_stream_ = 1;                          // guarded by mu_
};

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
