/*
 * Takes a node from a typed code to a stored subnet membership. pair_join finds a responder and
 * runs the initiator ceremony on that connection; when the confirmation fails it finds a responder
 * again and runs once more, one step back. Only a successful ceremony leads to writes, in this
 * order: peer address, subnet, roster. A failed address write is just logged, while a failed
 * subnet or roster write ends the join with an error.
 */
#include "qel/net/pairing/join.hpp"

#include <thread>

#include "qel/base/debug_quote.hpp"
#include "qel/base/duration_text.hpp"
#include "qel/net/pairing/ceremony.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/quic/alpn.hpp"
#include "qel/store/epoch.hpp"
#include "qel/store/peeraddrs.hpp"

namespace qel::net {
namespace {

using Clock = std::chrono::steady_clock;

PairJoinFailure failure(PairJoinFailure::Kind kind, std::string text = {}) {
  return PairJoinFailure{kind, std::move(text), std::nullopt};
}

struct Attempt {
  Result<PairingSeed, PairingError> result = Err{PairingError::protocol("not run")};
  bool timed_out = false;
};

// The bound is turned into one deadline before the ceremony starts, so it covers the whole run and
// not each wait. A timeout is told by the clock: a failure that returns at or after the deadline
// counts as one whatever its error kind, and a late success does not.
Attempt run_bounded(QuicConnection& conn, const InitiatorInputs& in,
                    std::chrono::milliseconds bound) {
  std::chrono::steady_clock::time_point deadline = Clock::now() + bound;
  Attempt a;
  a.result = run_initiator(conn, in, deadline);
  a.timed_out = !a.result.ok() && Clock::now() >= deadline;
  return a;
}

}  // namespace

std::string peer_key_hex(const QuicConnection& conn) {
  return node_id_hex(conn.remote_id());
}

std::optional<json::Value> peer_addr_json(const QuicConnection& conn) {
  NetAddr addr{conn.remote_id(), {}};
  for (const auto& ip : conn.remote_addrs()) addr.addrs.push_back(ip);
  // Without a path there is nothing to dial, so the callers get none and leave the address they
  // already hold as it is.
  if (addr.addrs.empty()) return std::nullopt;
  return net_addr_to_value(std::move(addr));
}

void seed_peer_addr(const QuicConnection& conn, const std::string& key_hex, const PairingHome& home,
                    Logger& logger) {
  seed_peer_addr(peer_addr_json(conn), key_hex, home, logger);
}

void seed_peer_addr(std::optional<json::Value> addr, const std::string& key_hex,
                    const PairingHome& home, Logger& logger) {
  if (!addr) return;
  auto saved = store::PeerAddrStore::update_file(home.peer_addrs(), key_hex, std::move(*addr));
  if (!saved.ok())
    logger.line("PEER_ADDR_SEED_FAIL:" + line_safe(key_hex) + ": " +
                line_safe(saved.error().message));
}

// A member already listed under this subnet and key only gets the new address; its other fields,
// and `now`, are left alone. `now` is written just for a member that has to be added.
void record_responder(store::RosterStore& roster, const std::string& subnet,
                      const QuicConnection& conn, uint64_t now) {
  std::string key = peer_key_hex(conn);
  auto addr = peer_addr_json(conn);
  if (!addr) return;
  for (auto& m : roster.members) {
    if (m.subnet == subnet && m.pubkey_hex == key) {
      m.address = std::move(*addr);
      return;
    }
  }
  roster.upsert(store::RosterEntry{key, subnet, "", "", std::move(*addr), std::to_string(now), 0});
}

void publish_self_in_roster(store::RosterStore& roster, const store::SubnetStore& subnets,
                            const SelfIntro& self, const PairingHome& home, uint64_t now) {
  // Read once before the loop, so that the entries of all subnets carry the same lease.
  uint64_t lease = store::EpochCounter::open(home.epoch()).current();
  for (const auto& rec : subnets.subnets)
    roster.put_member(rec.name, self.own_key_hex, self.label.value_or(""),
                      self.machine_id.value_or(""), std::nullopt, std::to_string(now), lease);
}

Result<std::shared_ptr<QuicConnection>, PairJoinFailure> find_responder(
    QuicEndpoint& endpoint, const std::string& subnet, const std::optional<NetAddr>& responder_addr,
    const JoinSettings& settings) {
  // A given address is dialled once: a failure here ends the search without falling back to the
  // rendezvous.
  if (responder_addr) {
    auto conn = endpoint.connect(*responder_addr, std::string(kAlpnPair),
                                 Clock::now() + settings.connect_timeout);
    if (!conn.ok())
      return Err{failure(PairJoinFailure::Kind::NoSeedHolder, conn.error().to_string())};
    return std::move(*conn);
  }
  auto start = Clock::now();
  for (;;) {
    // The step is worked out again on each pass, because the rendezvous secret changes with it and
    // a long search can cross into the next step.
    uint64_t step = totp_step(settings.now()).step;
    auto conn = meet_join(endpoint, subnet, step, settings.meet);
    if (conn.ok()) return std::move(*conn);
    // The budget is checked only after a failed meet, so at least one is made and the last may run
    // past the budget. With 75 s, a meet failing at 74 s is followed by the pause and one more.
    if (Clock::now() - start >= settings.lookup_budget)
      return Err{failure(PairJoinFailure::Kind::NoSeedHolder, conn.error().to_string())};
    std::this_thread::sleep_for(settings.lookup_pause);
  }
}

Result<std::string, PairJoinFailure> pair_join(QuicEndpoint& endpoint, const std::string& subnet,
                                               const std::string& code,
                                               const std::optional<NetAddr>& responder_addr,
                                               const JoinSettings& settings) {
  const LoggerPtr logger = or_stderr(settings.logger);
  std::optional<PairingIntro> intro;
  // The intro needs both values; with only one of them set, none is sent.
  if (settings.label && settings.machine_id)
    intro = PairingIntro{*settings.label, *settings.machine_id};

  auto conn = QEL_TRY(find_responder(endpoint, subnet, responder_addr, settings));
  InitiatorInputs in{endpoint.id(), subnet, code, settings.now(), 0, intro};
  auto first = run_bounded(*conn, in, settings.ceremony_bound);
  // Tested before the error kind, so that a ceremony that ran out of time is reported as such and
  // is not tried again.
  if (first.timed_out)
    return Err{failure(PairJoinFailure::Kind::Other,
                       "ceremony exceeded " + whole_seconds(settings.ceremony_bound) + "s")};
  std::optional<PairingSeed> received;
  if (first.result.ok()) {
    received = std::move(*first.result);
  } else {
    // Only a failed confirmation can come from a rotated code. A refusal, an unknown subnet or a
    // lost connection would not be cured by an older step, so it is returned at once.
    if (first.result.error().kind != PairingError::Kind::Spake)
      return Err{PairJoinFailure::from_pairing_error(first.result.error())};
    // The code may have rotated just before our Hello: one more try against the previous
    // step, after the responder's one-second back-off.
    conn.reset();
    std::this_thread::sleep_for(settings.retry_pause);
    auto again = find_responder(endpoint, subnet, responder_addr, settings);
    // From here on the failure shown is the wrong code, since that is what the first ceremony
    // ended on, even when the second search or ceremony fails for another reason.
    if (!again.ok()) return Err{failure(PairJoinFailure::Kind::WrongCode)};
    conn = std::move(*again);
    // The clock is read again because the search and the pause took time. The lag counts back from
    // this new step: if it is 101, the ceremony uses 100.
    in.now = settings.now();
    in.lag = 1;
    auto second = run_bounded(*conn, in, settings.ceremony_bound);
    if (!second.result.ok()) return Err{failure(PairJoinFailure::Kind::WrongCode)};
    received = std::move(*second.result);
    logger->line("(code had just rotated \u2014 accepted against the previous step)");
  }

  // The seed and the roster go into the stores through their locked updates, each merged into
  // what the files hold at that moment, so that a concurrent join or roster change is kept.
  uint64_t now = settings.now();
  seed_peer_addr(*conn, peer_key_hex(*conn), settings.home, *logger);
  // Carries the store's reason out of the callback, which can only answer true or false. It is
  // looked at before the save result, so that the precise reason is the one reported.
  std::optional<store::SubnetError> refused;
  auto subnet_saved =
      store::SubnetStore::update(settings.home.subnets(), [&](store::SubnetStore& subnets) {
        if (auto added = add_received_subnet(subnets, subnet, *received); !added.ok()) {
          refused = std::move(added).error();
          return false;
        }
        return true;
      });
  if (refused)
    return Err{failure(PairJoinFailure::Kind::Other, "seed store: " + refused->to_string())};
  if (!subnet_saved.ok())
    return Err{
        failure(PairJoinFailure::Kind::Other, "seed save: " + subnet_saved.error().to_string())};
  // Loaded after the update so that the subnet just joined is among those this node publishes
  // itself in.
  const auto subnets = store::SubnetStore::load(settings.home.subnets());
  const SelfIntro self{node_id_hex(endpoint.id()), settings.label, settings.machine_id};
  auto roster_saved =
      store::RosterStore::update(settings.home.roster(), [&](store::RosterStore& roster) {
        // The order matters: record_responder can then find the member's entry from the snapshot
        // and refresh its address, and this node's own entry goes in last so that a stale one from
        // the snapshot does not win.
        apply_roster_snapshot(roster, subnet, received->members, received->tombstones);
        record_responder(roster, subnet, *conn, now);
        publish_self_in_roster(roster, subnets, self, settings.home, now);
        return true;
      });
  if (!roster_saved.ok())
    return Err{
        failure(PairJoinFailure::Kind::Other, "roster save: " + roster_saved.error().to_string())};
  return "joined subnet '" + subnet + "'";
}

}  // namespace qel::net
