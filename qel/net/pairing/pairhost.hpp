#pragma once
// The member's long-lived pairing roles. The responder host serves each incoming
// "qel-core/pair/0" connection: one ceremony per host at a time (others are refused at once),
// under a time bound, recording a successful joiner in the roster. The meet host binds, every
// 30-second step, a meet endpoint per attached subnet so that a joiner who knows only the
// subnet's name can find this node.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/net/host/net_host.hpp"
#include "qel/net/pairing/join.hpp"
#include "qel/net/pairing/ratelimit.hpp"
#include "qel/net/pairing/rendezvous.hpp"

namespace qel::net {

// Holding the lock is what admits a ceremony; the limiter is used only under it.
struct PairingLock {
  std::mutex mu;
  PairingRateLimiter limiter;
};

// Retires older keys of the joiner's machine from the subnet's registry (the registry host's
// work); called only when the joiner introduced itself.
using SupersedeRekeyed =
    std::function<void(store::RosterStore& roster, const std::string& subnet,
                       const std::string& joiner_hex, const PairingIntro& intro)>;

struct PairingHostSettings {
  PairingHome home;
  std::optional<std::string> label;
  std::optional<std::string> machine_id;
  CeremonyNow now = system_unix_secs;  // the owner passes its ceremony clock
  LoggerPtr logger;                    // standard error when none
  std::chrono::milliseconds ceremony_bound{60000};
  std::chrono::milliseconds close_wait{10000};
  SupersedeRekeyed supersede;
};

// `address` is the joiner's, taken while the connection was open (the joiner may close it as
// soon as it has the seed).
void record_joiner(store::RosterStore& roster, const std::string& subnet,
                   const std::string& key_hex, const std::optional<PairingIntro>& intro,
                   std::optional<json::Value> address, uint64_t now);

void serve_pairing_connection(const std::shared_ptr<QuicConnection>& conn, const NodeId& own_key,
                              const std::shared_ptr<PairingLock>& lock,
                              const PairingHostSettings& settings);

// The network host's hook: every pairing connection served on its own worker.
PairingResponder make_pairing_responder(NodeId own_key, std::shared_ptr<PairingLock> lock,
                                        PairingHostSettings settings);

struct MeetHostSettings {
  PairingHome home;
  CeremonyNow now = system_unix_secs;  // the owner passes its ceremony clock
  LoggerPtr logger;                    // standard error when none
  MeetBindSettings bind;               // a fixed port becomes the default bindings
};

class MeetHost {
 public:
  // Serves until destroyed; destroy it before the endpoint.
  static std::unique_ptr<MeetHost> start(QuicEndpoint& endpoint, MeetHostSettings settings);
  ~MeetHost();
  MeetHost(const MeetHost&) = delete;
  MeetHost& operator=(const MeetHost&) = delete;

 private:
  struct SubnetTask;
  MeetHost(QuicEndpoint& endpoint, MeetHostSettings settings);
  void run();

  QuicEndpoint& endpoint_;
  MeetHostSettings settings_;
  LoggerPtr logger_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// Seconds from `now` to the next 30-second boundary: 1 to 30.
uint64_t secs_to_next_step(uint64_t now);

}  // namespace qel::net
