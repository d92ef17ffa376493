/*
 * Serves the member's side of pairing and keeps the node findable by subnet name. A connection
 * goes from the responder hook through the shared lock into the ceremony, and a success ends in a
 * roster update. The lock covers all of that, but not the final wait for the peer to close.
 * Separately, one meet host thread starts a task per attached subnet at each step and retires it a
 * step later, so the endpoints of two successive steps overlap.
 */
#include "qel/net/pairing/pairhost.hpp"

#include "qel/base/debug_quote.hpp"
#include "qel/base/duration_text.hpp"
#include "qel/net/lookup/lookup_lan.hpp"
#include "qel/net/pairing/ceremony.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/store/attachment.hpp"

namespace qel::net {
namespace {

using Clock = std::chrono::steady_clock;

// Both files are read again on each call, so a subnet attached or detached meanwhile counts from
// the next ceremony or meet step.
store::SubnetStore attached_subnets(const PairingHome& home) {
  auto subnets = store::SubnetStore::load(home.subnets());
  store::AttachmentStore::load(home.attachment()).retain_attached(subnets.subnets);
  return subnets;
}

}  // namespace

// A joiner without an introduction is still recorded, with an empty label and machine id. The time
// is stored as decimal text, and the lease epoch starts at 0.
void record_joiner(store::RosterStore& roster, const std::string& subnet,
                   const std::string& key_hex, const std::optional<PairingIntro>& intro,
                   std::optional<json::Value> address, uint64_t now) {
  store::RosterEntry e;
  e.pubkey_hex = key_hex;
  e.subnet = subnet;
  e.label = intro ? intro->label : "";
  e.machine_id = intro ? intro->machine_id : "";
  e.address = std::move(address);
  e.last_seen = std::to_string(now);
  e.lease_epoch = 0;
  roster.upsert(std::move(e));
}

void serve_pairing_connection(const std::shared_ptr<QuicConnection>& conn, const NodeId& own_key,
                              const std::shared_ptr<PairingLock>& lock,
                              const PairingHostSettings& settings) {
  const LoggerPtr logger = or_stderr(settings.logger);
  {
    // Trying instead of waiting keeps a second joiner from holding a worker for the length of
    // another's ceremony. The lock also guards the limiter passed to the ceremony below.
    std::unique_lock held(lock->mu, std::try_to_lock);
    if (!held.owns_lock()) {
      conn->close();  // "pairing busy": refused at once, never queued
      return;
    }
    auto peer_addr = peer_addr_json(*conn);
    const uint64_t now = settings.now();
    const SelfIntro self{node_id_hex(own_key), settings.label, settings.machine_id};
    // The ceremony hands the joiner a snapshot that holds this node's own current entry.
    auto subnets = attached_subnets(settings.home);
    auto roster = store::RosterStore::load(settings.home.roster());
    publish_self_in_roster(roster, subnets, self, settings.home, now);
    std::chrono::steady_clock::time_point deadline = Clock::now() + settings.ceremony_bound;
    // The ceremony works on the copies loaded above. Changes to this roster copy are not what gets
    // saved on success; the update below starts from the file again.
    auto joined = run_responder(*conn, own_key, subnets, roster, lock->limiter, now, deadline);
    if (!joined.ok()) {
      // The clock alone decides the wording: a failure noticed at or after the deadline is logged
      // as a timeout, whatever error came back.
      if (Clock::now() >= deadline)
        logger->line("PAIRING_TIMEOUT: ceremony exceeded " +
                     whole_seconds(settings.ceremony_bound) + "s");
      else
        logger->line("PAIRING_ATTEMPT_FAIL: " + line_safe(joined.error().to_string()));
    } else {
      const PairedJoiner& j = *joined;
      // The time is read again because the ceremony may have lasted up to its bound, a minute by
      // default, and the entries should carry the time of recording.
      const uint64_t recorded_at = settings.now();
      seed_peer_addr(peer_addr, j.pubkey_hex, settings.home, *logger);
      // Recorded through the roster's locked update, on what the file holds now: a change
      // another writer made during the ceremony is kept.
      auto saved =
          store::RosterStore::update(settings.home.roster(), [&](store::RosterStore& current) {
            // This node's entry is published again because the earlier one went into the
            // ceremony's own copy, not into the contents being updated here.
            publish_self_in_roster(current, subnets, self, settings.home, recorded_at);
            if (j.intro && settings.supersede)
              settings.supersede(current, j.subnet, j.pubkey_hex, *j.intro);
            // A key with a tombstone in this subnet is being admitted again, so the tombstone is
            // cleared in the same update that writes its entry.
            current.clear_tombstone(j.subnet, j.pubkey_hex);
            record_joiner(current, j.subnet, j.pubkey_hex, j.intro, peer_addr, recorded_at);
            return true;
          });
      if (saved.ok())
        logger->line("PAIRED: joiner " + j.pubkey_hex + " recorded in subnet '" +
                     line_safe(j.subnet) + "'");
      else
        logger->line("PAIRING_ROSTER_SAVE_FAIL: " + line_safe(saved.error().to_string()));
    }
  }
  // The lock is already released here, so another joiner can be served while this worker gives the
  // peer up to close_wait to close first.
  conn->wait_closed(Clock::now() + settings.close_wait);
  conn->close();
}

PairingResponder make_pairing_responder(NodeId own_key, std::shared_ptr<PairingLock> lock,
                                        PairingHostSettings settings) {
  // The settings and the shared lock are captured by value, so the hook does not depend on the
  // caller's variables. Copies of the hook share one PairingLock and so admit one ceremony between
  // them.
  return [own_key, lock, settings](std::shared_ptr<QuicConnection> conn) {
    serve_pairing_connection(conn, own_key, lock, settings);
  };
}

// With 30-second steps, 65 gives (2 + 1) * 30 - 65 = 25. Exactly on a boundary the result is a
// full step, never 0: 60 gives 30.
uint64_t secs_to_next_step(uint64_t now) {
  return (now / kTotpStepSecs + 1) * kTotpStepSecs - now;
}

// One subnet's meet endpoint for one step; retired by closing the endpoint.
struct MeetHost::SubnetTask {
  // Guards meet and retired, which the task's thread and the retiring thread both use.
  std::mutex mu;
  std::unique_ptr<QuicEndpoint> meet;
  bool retired = false;
  std::thread thread;

  // Closing the endpoint is what ends the serving loop. If the endpoint is not bound yet, the flag
  // makes the thread drop it instead of publishing it. The join must come after the lock is
  // released, since the thread may need that lock to see the flag.
  void retire() {
    {
      std::lock_guard lock(mu);
      retired = true;
      if (meet) meet->close();
    }
    if (thread.joinable()) thread.join();
  }
};

MeetHost::MeetHost(QuicEndpoint& endpoint, MeetHostSettings settings)
    : endpoint_(endpoint), settings_(std::move(settings)), logger_(or_stderr(settings_.logger)) {
  // Endpoints of several subnets and of two successive steps are open together, so a mode other
  // than default or loopback is replaced by the default.
  if (settings_.bind.bind_mode != kBindDefault && settings_.bind.bind_mode != kBindLoopback)
    settings_.bind.bind_mode = kBindDefault;
}

std::unique_ptr<MeetHost> MeetHost::start(QuicEndpoint& endpoint, MeetHostSettings settings) {
  std::unique_ptr<MeetHost> host(new MeetHost(endpoint, std::move(settings)));
  // The thread starts once the object is fully built, and the raw pointer stays valid because the
  // destructor joins the thread.
  host->thread_ = std::thread([raw = host.get()] { raw->run(); });
  return host;
}

MeetHost::~MeetHost() {
  {
    // Setting the flag under the mutex that the wait uses ensures that the notification cannot
    // fall between the wait's check and its sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MeetHost::run() {
  std::vector<std::unique_ptr<SubnetTask>> previous, current;
  for (;;) {
    // The step, the subnet names and the answer address are fixed for the whole round, so a change
    // in any of them shows up in the next round's tasks.
    uint64_t step = totp_step(settings_.now()).step;
    std::vector<std::string> names;
    for (const auto& rec : attached_subnets(settings_.home).subnets) names.push_back(rec.name);
    // A joiner on another machine needs the interface addresses, not only loopback.
    NetAddr answer = endpoint_.addr();
    for (const auto& a : lan_announce_addrs(endpoint_.bound_addrs())) answer.addrs.push_back(a);
    answer.normalize();
    for (const auto& name : names) {
      auto task = std::make_unique<SubnetTask>();
      SubnetTask* raw = task.get();
      task->thread = std::thread([raw, name, step, answer, bind = settings_.bind,
                                  logger = logger_] {
        auto meet = bind_meet_endpoint(name, step, bind);
        if (!meet.ok()) {
          logger->line("PAIR_MEET_BIND_FAIL:" + line_safe(name) + ": " +
                       line_safe(meet.error().to_string()));
          return;
        }
        QuicEndpoint* ep = nullptr;
        {
          std::lock_guard lock(raw->mu);
          // Retired while binding: the new endpoint is still local and is destroyed on return.
          if (raw->retired) return;
          raw->meet = std::move(*meet);
          // The pointer can be used without the lock because meet is not replaced afterwards, and
          // the task is destroyed only after its thread is joined.
          ep = raw->meet.get();
        }
        logger->line("PAIR_MEET_UP:" + line_safe(name) + " step=" + std::to_string(step) +
                     " id=" + ep->id_hex() + " addr=" + net_addr_to_json(ep->addr()));
        while (!ep->is_closed()) {
          auto served = serve_meet_probes(*ep, answer);
          if (served.ok()) {
            logger->line("PAIR_MEET_ANSWERED:" + line_safe(name) + " step=" + std::to_string(step));
          } else if (!ep->is_closed()) {
            logger->line("PAIR_MEET_SERVE_ERR:" + line_safe(name) + ": " +
                         line_safe(served.error().to_string()));
            // The pause keeps an error that repeats at once from spinning the loop and flooding
            // the log.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
        }
      });
      current.push_back(std::move(task));
    }
    // The clock is read again because starting the tasks took time, and the wait should end at the
    // boundary.
    uint64_t wait = secs_to_next_step(settings_.now());
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(wait), [&] { return stopping_; });
      if (stopping_) break;
    }
    // The endpoints of step s are closed only when step s+1 ends, so a joiner whose clock is
    // slightly behind still finds them. Each task must be joined before the assignment below
    // destroys it.
    for (auto& t : previous) t->retire();
    previous = std::move(current);
    current.clear();
  }
  // On a stop the wait ends before the current tasks move to previous, so both lists can hold
  // running threads.
  for (auto& t : previous) t->retire();
  for (auto& t : current) t->retire();
}

}  // namespace qel::net
