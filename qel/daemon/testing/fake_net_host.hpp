/*
 * Stands in for the network below a broker and keeps what tests want to look at. The base class
 * holds connections and peer names under its own private mutex, while streams, subscribers and
 * sent bytes live here under another. Methods here call the base with their own lock held, so the
 * order is this mutex first, then the base's, and must stay so. A stream needs a connection from
 * dial() or dial_loopback(), and sending or subscribing needs a stream from open_stream().
 */
#pragma once
// A network host for broker tests: numbered connections and streams in memory, sends recorded
// (and optionally appended to a file, so another process can count them), pairing that knows
// one code.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "qel/daemon/protocol/msg_net_stream.hpp"
#include "qel/daemon/testing/fake_host_base.hpp"

namespace qel::daemon::broker_test {

class FakeNetHost final : public testing::FakeHostBase {
 public:
  // When set, each send is also appended here; the file is created if it is not there.
  std::optional<std::filesystem::path> sink_file;
  std::string pairing_code = "111111";

  json::Value addr_json() const override {
    json::Value v = json::Value::object();
    v.set("id", node_id_hex());
    v.set("addrs", json::Value::array());
    return v;
  }
  // Any text serves as an id here ("peer", "dead"): it is kept by the node id made from it.
  Result<net::NetAddr, std::string> read_addr(const json::Value& addr) const override {
    if (!addr.is_object()) return Err{std::string("invalid type: expected struct NetAddr")};
    const auto* id = addr.find("id");
    if (!id || !id->is_string()) return Err{std::string("missing field `id`")};
    // Also records the name, which is how dial() gets "peer" back from a bare node id.
    return fake_addr(id->as_string());
  }
  Result<DialResult, std::string> dial(const net::NetAddr& addr) override {
    std::lock_guard lock(mu_);
    // Counted before the outcome is known, so a refused dial to "dead" counts too.
    ++dials;
    const std::string id = peer_name(addr.id);
    if (id == "dead") return Err{std::string("connect failed: peer unreachable")};
    return DialResult{add_conn(id), id};
  }
  DialResult dial_loopback() override {
    std::lock_guard lock(mu_);
    // The first call makes the connection and later ones return the same number.
    if (!loopback_) loopback_ = add_conn(node_id_hex());
    return {*loopback_, node_id_hex()};
  }
  json::Value remote_addr_json(uint64_t) const override { return nullptr; }
  Result<uint64_t, std::string> open_stream(uint64_t conn) override {
    std::lock_guard lock(mu_);
    if (!conn_remote_id_hex(conn)) return Err{"no such conn " + std::to_string(conn)};
    uint64_t id = next_stream_++;
    // The connection's number, and the bytes sent so far, none yet.
    streams_[id] = {conn, ""};
    return id;
  }
  Status<std::string> send_on_stream(uint64_t stream, const std::vector<uint8_t>& bytes,
                                     bool) override {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream);
    if (it == streams_.end()) return Err{"no such stream " + std::to_string(stream)};
    it->second.second.append(bytes.begin(), bytes.end());
    if (sink_file) {
      // Append mode puts each write at the file's current end, so sends add up across processes.
      int fd = ::open(sink_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      (void)!::write(fd, bytes.data(), bytes.size());
      ::fsync(fd);
      ::close(fd);
    }
    return {};
  }
  // Listed after the streams opened here, as many as a test needs.
  std::vector<NetStreamInfo> also_listed;

  // The streams `also_listed` names, as if their first data came in that order (the first's
  // mark is 1).
  net::NetStreamsSince list_streams_since(uint64_t after, size_t max) const override {
    std::lock_guard lock(mu_);
    net::NetStreamsSince out{{}, after};
    // A mark is a position in also_listed counted from 1. With three listed, `after` 1 and `max`
    // 1, mark 2 is taken, the result is also_listed[1] and `last` is 2. With nothing new, `last`
    // stays at `after`.
    for (uint64_t mark = after + 1; mark <= also_listed.size() && out.streams.size() < max;
         ++mark) {
      out.streams.push_back(also_listed[mark - 1]);
      out.last = mark;
    }
    return out;
  }
  std::vector<NetStreamInfo> list_streams() const override {
    std::lock_guard lock(mu_);
    std::vector<NetStreamInfo> out = also_listed;
    // The peer lookup cannot come back empty: open_stream() checked the connection, and
    // connections are not removed.
    for (const auto& [id, s] : streams_)
      out.push_back({id, s.first, conn_remote_id_hex(s.first).value(), 0, false, true});
    return out;
  }
  Status<std::string> subscribe_stream(uint64_t stream, ConnWriterRef writer, uint64_t) override {
    std::lock_guard lock(mu_);
    if (!streams_.count(stream)) return Err{"no such stream " + std::to_string(stream)};
    // A new subscriber replaces the earlier one, and is told at once that the stream has ended.
    stream_subscribers_[stream] = writer;
    (void)writer->write(net_stream_eof_envelope(stream, 0));
    return {};
  }
  void unsubscribe_stream(uint64_t stream, const ConnWriter* writer) override {
    std::lock_guard lock(mu_);
    // Counts each call, even one that removes nothing.
    ++unsubscribe_calls_;
    auto it = stream_subscribers_.find(stream);
    // Only the writer now subscribed is removed, so a late call for a replaced one leaves its
    // successor in place.
    if (it != stream_subscribers_.end() && it->second.get() == writer)
      stream_subscribers_.erase(it);
  }
  void subscribe_presence(ConnWriterRef writer, uint64_t) override {
    std::lock_guard lock(mu_);
    presence_ = writer;
  }
  void unsubscribe_presence(const ConnWriter* writer) override {
    std::lock_guard lock(mu_);
    if (presence_.get() == writer) presence_.reset();
  }
  Result<std::string, PairJoinFailure> pair_join(const std::string& subnet, const std::string& code,
                                                 const std::optional<net::NetAddr>&) override {
    // The address is ignored, and a success returns only the text, with no membership kept.
    if (code != pairing_code) return Err{PairJoinFailure{PairJoinFailure::Kind::WrongCode, {}, {}}};
    return "joined subnet '" + subnet + "'";
  }

  std::string sent(uint64_t stream) const {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream);
    // An unknown stream and one with nothing sent both give an empty string.
    return it == streams_.end() ? "" : it->second.second;
  }
  bool stream_subscribed(uint64_t stream) const {
    std::lock_guard lock(mu_);
    return stream_subscribers_.count(stream) != 0;
  }
  // The stream has ended and leaves the table, as the real host lets ended streams go.
  void end_stream(uint64_t stream) {
    std::lock_guard lock(mu_);
    // Later sends and subscriptions fail with "no such stream", and the number is not given out
    // again.
    streams_.erase(stream);
    stream_subscribers_.erase(stream);
  }
  size_t unsubscribe_calls() const {
    std::lock_guard lock(mu_);
    return unsubscribe_calls_;
  }
  bool presence_subscribed() const {
    std::lock_guard lock(mu_);
    return presence_ != nullptr;
  }

  int dials = 0;

 private:
  mutable std::mutex mu_;
  uint64_t next_stream_ = 1;
  std::optional<uint64_t> loopback_;
  // By stream number: the connection it runs on and all bytes sent.
  std::map<uint64_t, std::pair<uint64_t, std::string>> streams_;
  std::map<uint64_t, ConnWriterRef> stream_subscribers_;
  size_t unsubscribe_calls_ = 0;
  ConnWriterRef presence_;
};

}  // namespace qel::daemon::broker_test
