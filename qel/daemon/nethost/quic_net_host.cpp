/*
 * Builds a broker's network host from one configuration and then passes the broker's calls on to
 * it. The start step works in order of dependence: the ceremony clock, the join settings that read
 * it, the seed-proof gate and pairing responder that go into the host's configuration, the host
 * itself, and last the meet host on that host's endpoint. After that, calls are forwarded to the
 * running host, and its error objects are cut down to their message text. Subscriptions take one
 * more step: the subscriber table turns a brain's writer into its queue, and the host is given
 * that queue.
 */
#include "qel/daemon/nethost/quic_net_host.hpp"

#include "qel/identity/machineid.hpp"
#include "qel/platform/machine_id_source.hpp"
#include "qel/platform/process_settings.hpp"

namespace qel::daemon {

void fill_machine_identity(QuicNetHostConfig& config,
                           const std::filesystem::path& machine_id_file) {
  config.label = platform::computer_name();
  config.machine_id = identity::machine_guid_id(machine_id_file);
}

IoResult<std::shared_ptr<QuicNetHost>> QuicNetHost::start(QuicNetHostConfig config) {
  const net::NodeId own_key = net::node_id_from_seed(config.secret_key);
  LoggerPtr logger = or_stderr(config.logger);
  // If the host fails to start below, this half-built object is simply released: host_ and meet_
  // are still null then, and the destructor's resets do nothing on null.
  std::shared_ptr<QuicNetHost> self(new QuicNetHost(logger));

  // An empty list still counts as given: it is kept, and the process setting is not read.
  if (config.ntp_servers)
    self->ntp_servers_ = std::move(*config.ntp_servers);
  else if (config.bind_mode != net::kBindLoopback)
    self->ntp_servers_ =
        net::ntp_servers(net::ntp_server_variable(platform::read_process_settings()));
  if (config.now) {
    // With a clock from the caller no NTP cache is made, so ntp_ stays null and ntp_servers_ is
    // only a record.
    self->now_ = std::move(*config.now);
  } else {
    self->ntp_ = std::make_shared<net::NtpClockCache>(self->ntp_servers_, logger);
    // The lambda holds the cache and not `self`. Copies of this clock go to the join settings, the
    // responder and the meet host, and capturing `self` in its own member would keep the host
    // alive for good.
    self->now_ = [cache = self->ntp_] {
      return net::corrected_secs(net::system_unix_secs(), cache->offset());
    };
  }

  // The caller's settings are taken whole first and the shared fields set afterwards; the other
  // way round, this move would wipe them.
  self->join_ = std::move(config.join);
  self->join_.home = config.home;
  self->join_.label = config.label;
  self->join_.machine_id = config.machine_id;
  self->join_.now = self->now_;
  self->join_.logger = logger;

  net::NetHostConfig net_config;
  net_config.relay = config.relay;
  net_config.secret_key = config.secret_key;
  net_config.bind_mode = config.bind_mode;
  net_config.port = config.port;
  net_config.lan_lookup_off = config.lan_lookup_off;
  net_config.quotas = config.quotas;
  net_config.is_member = std::move(config.is_member);
  net_config.idle_timeout = config.idle_timeout;
  net_config.keep_alive = config.keep_alive;
  net_config.orphan_after = config.orphan_after;
  net_config.logger = logger;
  if (config.seed_source) {
    // The gate has to be in net_config before the host starts. Without a seed source seed_proof_
    // stays null, and set_seed_proof_hooks() does nothing.
    self->seed_proof_ =
        std::make_shared<net::SeedProofService>(own_key, std::move(*config.seed_source));
    net_config.seed_proof = self->seed_proof_->gate();
  }
  // The responder must be in place before the endpoint accepts its first connection.
  net::PairingHostSettings responder = std::move(config.responder);
  responder.home = config.home;
  responder.label = config.label;
  responder.machine_id = config.machine_id;
  responder.now = self->now_;
  responder.logger = logger;
  net_config.pairing_responder = net::make_pairing_responder(
      own_key, std::make_shared<net::PairingLock>(), std::move(responder));

  auto host = net::NetHost::start(std::move(net_config));
  if (!host.ok()) return Err{host.error()};
  self->host_ = std::move(*host);
  if (config.op_bound) self->host_->set_op_bound(*config.op_bound);

  if (config.meet_host) {
    net::MeetHostSettings meet;
    meet.home = config.home;
    meet.now = self->now_;
    meet.logger = logger;
    // These fields were copied into net_config above, so they still hold their values here;
    // seed_source, is_member, join, responder, now and ntp_servers may have been moved from by
    // this point.
    meet.bind =
        net::MeetBindSettings{config.relay, config.lan_lookup_off, config.bind_mode, config.port};
    self->meet_ = net::MeetHost::start(self->host_->endpoint(), std::move(meet));
  }
  return self;
}

QuicNetHost::~QuicNetHost() {
  meet_.reset();  // it serves on the host's endpoint
  // The host's subscriptions keep the writer queues alive, so the host must go before
  // subscribers_, whose destruction joins the queues' threads.
  host_.reset();
}

std::string QuicNetHost::node_id_hex() const {
  return host_->node_id_hex();
}

json::Value QuicNetHost::addr_json() const {
  return host_->addr_json();
}

uint64_t QuicNetHost::conn_count() const {
  return host_->conn_count();
}

Result<net::NetAddr, std::string> QuicNetHost::read_addr(const json::Value& addr) const {
  return net::dial_addr_from_value(addr);
}

Result<DialResult, std::string> QuicNetHost::dial(const net::NetAddr& addr) {
  auto dialed = host_->dial(addr);
  if (!dialed) return Err{dialed.error().message};
  return DialResult{dialed->conn_id, dialed->remote_id_hex};
}

DialResult QuicNetHost::dial_loopback() {
  auto dialed = host_->dial_loopback();
  return DialResult{dialed.conn_id, dialed.remote_id_hex};
}

json::Value QuicNetHost::remote_addr_json(uint64_t conn_id) const {
  return host_->remote_addr_json(conn_id);
}

std::optional<std::string> QuicNetHost::conn_remote_id_hex(uint64_t conn_id) const {
  return host_->conn_remote_id_hex(conn_id);
}

void QuicNetHost::record_applied_dial(uint64_t op_id, uint64_t conn_id) {
  host_->record_applied_dial(op_id, conn_id);
}

std::optional<uint64_t> QuicNetHost::applied_dial(uint64_t op_id) const {
  return host_->applied_dial(op_id);
}

void QuicNetHost::record_applied_stream_open(uint64_t op_id, uint64_t stream_id) {
  host_->record_applied_stream_open(op_id, stream_id);
}

std::optional<uint64_t> QuicNetHost::applied_stream_open(uint64_t op_id) const {
  return host_->applied_stream_open(op_id);
}

Result<uint64_t, std::string> QuicNetHost::open_stream(uint64_t conn_id) {
  auto opened = host_->open_stream(conn_id);
  if (!opened) return Err{opened.error().message};
  return *opened;
}

Status<std::string> QuicNetHost::send_on_stream(uint64_t stream_id,
                                                const std::vector<uint8_t>& bytes, bool finish) {
  auto sent = host_->send_on_stream(stream_id, bytes, finish);
  if (!sent) return Err{sent.error().message};
  return {};
}

std::vector<NetStreamInfo> QuicNetHost::list_streams() const {
  return host_->list_streams();
}

net::NetStreamsSince QuicNetHost::list_streams_since(uint64_t after, size_t max) const {
  return host_->list_streams_since(after, max);
}

// The table holds queues only weakly, so a queue made for this call lives on only if the host
// keeps the subscriber it is handed.
Status<std::string> QuicNetHost::subscribe_stream(uint64_t stream_id, ConnWriterRef writer,
                                                  uint64_t from_seq) {
  auto subscriber = subscribers_.for_writer(writer);
  if (!subscriber) return Err{std::string("no thread for the subscriber's queue")};
  auto subscribed = host_->subscribe_stream(stream_id, std::move(subscriber), from_seq);
  if (!subscribed) return Err{subscribed.error().message};
  return {};
}

// Looks the queue up without creating one: a writer that has no queue has nothing to unsubscribe,
// and no thread is started for it.
void QuicNetHost::unsubscribe_stream(uint64_t stream_id, const ConnWriter* writer) {
  if (auto subscriber = subscribers_.find(writer)) host_->unsubscribe_stream(stream_id, subscriber);
}

void QuicNetHost::subscribe_presence(ConnWriterRef writer, uint64_t from_seq) {
  if (auto subscriber = subscribers_.for_writer(writer))
    host_->subscribe_presence(std::move(subscriber), from_seq);
}

void QuicNetHost::unsubscribe_presence(const ConnWriter* writer) {
  if (auto subscriber = subscribers_.find(writer)) host_->unsubscribe_presence(subscriber);
}

// Runs on the host's own endpoint with the settings prepared in start(), so the joiner's clock is
// the one the responder and meet host read.
Result<std::string, PairJoinFailure> QuicNetHost::pair_join(
    const std::string& subnet, const std::string& code,
    const std::optional<net::NetAddr>& responder_addr) {
  return net::pair_join(host_->endpoint(), subnet, code, responder_addr, join_);
}

void QuicNetHost::set_seed_proof_hooks(std::optional<net::SeedProofHooks> hooks) {
  if (seed_proof_) seed_proof_->set_hooks(std::move(hooks));
}

}  // namespace qel::daemon
