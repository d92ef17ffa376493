/*
 * Runs both ends of a pairing, in which a joiner shows that it knows a time-based code and
 * receives a subnet's seed and roster in return. The frames go Hello, Announce, Spake1, Spake2,
 * Confirm, Done, Seed, on one stream that the initiator opens and under one deadline. Both ends
 * build the same PairingContext from the subnet, epoch, step and two node keys, so the order of
 * those arguments must match. The seed leaves the responder only after the initiator's
 * confirmation tag has been verified. Storing what arrived is left to the caller, through
 * add_received_subnet and apply_roster_snapshot.
 */
#include "qel/net/pairing/ceremony.hpp"

#include "qel/net/pairing/spake.hpp"
#include "qel/net/pairing/totp.hpp"

namespace qel::net {
namespace {

using Fail = Err<PairingError>;

// Writes an Abort; the write's own failure wins over the reason's error.
PairingError abort_with(QuicStream& s, AbortReason reason, uint64_t wait, PairingError error,
                        std::chrono::steady_clock::time_point deadline) {
  auto sent = send_abort(s, reason, wait, deadline);
  return sent.ok() ? std::move(error) : std::move(sent).error();
}

PairingError spake_error(SpakeError e) {
  return PairingError::spake_failed(std::move(e));
}

// What the exchange needs, gathered by run_responder beforehand, so that the announced epoch, the
// code and the seed frame all come from the same reading of the stores.
struct ResponderInputs {
  std::string subnet;
  uint64_t hello_step = 0;
  uint64_t epoch = 0;
  // Empty when the record yields no seed bytes; the exchange then aborts with ResponderFailed
  // before it announces anything.
  std::optional<std::array<uint8_t, kTotpSeedLen>> seed;
  NodeId initiator_key{};
  NodeId responder_key{};
  uint64_t now = 0;
  store::RosterStore snapshot;
};

// The part of the responder that runs once the rate limiter has let the attempt in. An error
// returned from here, at whatever step, is counted by run_responder as a failed attempt.
Result<void, PairingError> responder_exchange(QuicStream& s, const ResponderInputs& in,
                                              std::chrono::steady_clock::time_point deadline) {
  uint64_t current = totp_step(in.now).step;
  if (!step_in_window(current, in.hello_step))
    return Fail{abort_with(s, AbortReason::TotpWindow, 0, PairingError::totp_window(), deadline)};
  if (!in.seed)
    return Fail{abort_with(s, AbortReason::ResponderFailed, 0,
                           PairingError::protocol("stored seed is malformed"), deadline)};
  // The whole Seed, roster included, must fit one frame. Found out now, before any secret is
  // used, rather than after Done, when the joiner would refuse the frame but we would already
  // have recorded it as paired.
  auto seed_body = encode_seed(*in.seed, in.epoch, in.snapshot.members, in.snapshot.tombstones);
  if (seed_body.size() > kMaxPairingFrameLen)
    return Fail{
        abort_with(s, AbortReason::ResponderFailed, 0,
                   PairingError::protocol("roster snapshot of " + std::to_string(seed_body.size()) +
                                          " bytes does not fit one frame"),
                   deadline)};
  // Uses the step from the Hello, not the current one. If the initiator sent step 100 and the
  // clock here is at 101, the code for 100 is the one to compare, provided 100 is still in the
  // window.
  std::string code = pairing_code(*in.seed, in.hello_step);

  // Must come before Spake1: the initiator needs the epoch to build its context.
  QEL_TRY(write_pairing_frame(s, encode_announce(in.epoch), deadline));
  auto spake1 = QEL_TRY(read_pairing_frame(s, deadline));
  if (std::holds_alternative<PairingAbort>(spake1))
    return Fail{spake_error(SpakeError::confirmation_failed())};
  if (!std::holds_alternative<PairingSpake1>(spake1)) return Fail{unexpected_msg("Spake1", spake1)};

  PairingContext ctx{in.subnet, in.epoch, in.hello_step, in.initiator_key, in.responder_key};
  auto responded = spake_respond(ctx, code, std::get<PairingSpake1>(spake1).msg);
  if (!responded.ok())
    return Fail{
        abort_with(s, AbortReason::ResponderFailed, 0, spake_error(responded.error()), deadline)};
  QEL_TRY(write_pairing_frame(s, encode_spake2(responded->message_b, responded->responder_tag),
                              deadline));

  auto confirm = QEL_TRY(read_pairing_frame(s, deadline));
  // The initiator aborts here when spake_finish fails on its side, so an abort is reported like a
  // Confirm that does not verify.
  if (std::holds_alternative<PairingAbort>(confirm))
    return Fail{spake_error(SpakeError::confirmation_failed())};
  if (!std::holds_alternative<PairingConfirm>(confirm))
    return Fail{unexpected_msg("Confirm", confirm)};
  // Nothing secret has been sent as plain frame content up to here. Done(true) and the seed must
  // stay behind this check.
  auto verified = spake_verify(std::move(*responded), std::get<PairingConfirm>(confirm).tag);
  if (!verified.ok()) {
    // The initiator is told through Done(false), not an Abort, and turns it into the same
    // confirmation error. If this write fails, its error is returned instead.
    QEL_TRY(write_pairing_frame(s, encode_done(false), deadline));
    (void)s.finish(deadline);
    return Fail{spake_error(verified.error())};
  }
  QEL_TRY(write_pairing_frame(s, encode_done(true), deadline));
  QEL_TRY(write_pairing_frame(s, seed_body, deadline));
  (void)s.finish(deadline);
  return {};
}

}  // namespace

Result<NodeId, PairingError> remote_public_key(const QuicConnection& conn) {
  const NodeId& id = conn.remote_id();
  if (!is_valid_node_id(id))
    return Err{PairingError::protocol("invalid remote id: invalid ed25519 public key")};
  return id;
}

// Overwrites the subnet on the received members and ignores the one in the tombstones, so a
// snapshot affects only the subnet being paired. An entry marked "elsewhere" that arrives while
// pairing "home" is stored under "home".
void apply_roster_snapshot(store::RosterStore& roster, std::string_view subnet,
                           std::vector<store::RosterEntry> members,
                           const std::vector<store::Tombstone>& tombstones) {
  for (auto& m : members) {
    m.subnet = std::string(subnet);
    roster.upsert(std::move(m));
  }
  for (const auto& t : tombstones) roster.add_tombstone(subnet, t.pubkey_hex, t.stamp);
}

// A subnet that already exists counts as success, so pairing again does not fail here; other store
// errors are passed on.
Status<store::SubnetError> add_received_subnet(store::SubnetStore& subnets, std::string_view subnet,
                                               const PairingSeed& seed) {
  auto added = subnets.add_with_seed(subnet, seed.seed, seed.epoch);
  if (!added.ok() && added.error().kind != store::SubnetError::Kind::Exists)
    return Err{std::move(added).error()};
  return {};
}

Result<PairingSeed, PairingError> run_initiator(QuicConnection& conn, const InitiatorInputs& in,
                                                std::chrono::steady_clock::time_point deadline) {
  auto opened = conn.open_stream(deadline);
  if (!opened.ok()) return Fail{PairingError::io("open_bi: " + opened.error().message)};
  QuicStream& s = **opened;
  NodeId peer = QEL_TRY(remote_public_key(conn));
  uint64_t current = totp_step(in.now).step;
  // Steps back by the lag, clamped because the values are unsigned: current 100 with lag 1 gives
  // 99, while current 1 with lag 3 gives 0 instead of wrapping round.
  uint64_t step = current > in.lag ? current - in.lag : 0;

  QEL_TRY(write_pairing_frame(s, encode_hello(in.subnet, step, in.intro), deadline));
  auto announce = QEL_TRY(read_pairing_frame(s, deadline));
  // An Abort may stand in for the expected frame up to Done. Its reason and wait time become the
  // error the caller sees.
  if (auto* a = std::get_if<PairingAbort>(&announce))
    return Fail{abort_error(a->reason, a->retry_after_secs, in.subnet)};
  if (!std::holds_alternative<PairingAnnounce>(announce))
    return Fail{unexpected_msg("Announce", announce)};
  uint64_t epoch = std::get<PairingAnnounce>(announce).epoch;

  PairingContext ctx{in.subnet, epoch, step, in.own_key, peer};
  auto handshake = spake_start(ctx, in.code);
  QEL_TRY(write_pairing_frame(s, encode_spake1(handshake.message_a), deadline));

  auto spake2 = QEL_TRY(read_pairing_frame(s, deadline));
  if (auto* a = std::get_if<PairingAbort>(&spake2))
    return Fail{abort_error(a->reason, a->retry_after_secs, in.subnet)};
  if (!std::holds_alternative<PairingSpake2>(spake2)) return Fail{unexpected_msg("Spake2", spake2)};
  const auto& reply = std::get<PairingSpake2>(spake2);
  // Consumes the handshake and takes the responder's tag along with its message; Confirm is sent
  // only if this succeeds.
  auto finished = spake_finish(std::move(handshake), reply.msg, reply.tag);
  if (!finished.ok())
    return Fail{
        abort_with(s, AbortReason::InitiatorFailed, 0, spake_error(finished.error()), deadline)};
  QEL_TRY(write_pairing_frame(s, encode_confirm(finished->initiator_tag), deadline));
  (void)s.finish(deadline);

  auto done = QEL_TRY(read_pairing_frame(s, deadline));
  if (auto* a = std::get_if<PairingAbort>(&done))
    return Fail{abort_error(a->reason, a->retry_after_secs, in.subnet)};
  if (!std::holds_alternative<PairingDone>(done)) return Fail{unexpected_msg("Done", done)};
  if (!std::get<PairingDone>(done).ok) return Fail{spake_error(SpakeError::confirmation_failed())};

  // Read only after Done(true). An Abort at this point has no handling of its own and ends as an
  // unexpected message.
  auto seed_msg = QEL_TRY(read_pairing_frame(s, deadline));
  if (!std::holds_alternative<PairingSeed>(seed_msg)) return Fail{unexpected_msg("Seed", seed_msg)};
  return std::get<PairingSeed>(std::move(seed_msg));
}

Result<PairedJoiner, PairingError> run_responder(QuicConnection& conn, const NodeId& own_key,
                                                 const store::SubnetStore& subnets,
                                                 const store::RosterStore& roster,
                                                 PairingRateLimiter& limiter, uint64_t now,
                                                 std::chrono::steady_clock::time_point deadline) {
  auto accepted = conn.accept_stream(deadline);
  if (!accepted.ok()) return Fail{PairingError::io("accept_bi: " + accepted.error().message)};
  QuicStream& s = **accepted;
  NodeId peer = QEL_TRY(remote_public_key(conn));
  auto hello_msg = QEL_TRY(read_pairing_frame(s, deadline));
  if (!std::holds_alternative<PairingHello>(hello_msg))
    return Fail{unexpected_msg("Hello", hello_msg)};
  auto hello = std::get<PairingHello>(std::move(hello_msg));

  // Looked up before the limiter is asked, so a Hello for an unknown subnet does not begin an
  // attempt.
  const store::SubnetRecord* record = subnets.get(hello.subnet);
  if (!record)
    return Fail{abort_with(s, AbortReason::UnknownSubnet, 0,
                           PairingError::unknown_subnet(hello.subnet), deadline)};
  // Once begin lets an attempt in, it must be closed by one call to failure or success for the
  // same subnet. A refused attempt returns without either.
  if (auto refusal = limiter.begin(hello.subnet, now)) {
    AbortReason reason = refusal->kind == RateLimitRefusal::Kind::Busy ? AbortReason::Busy
                                                                       : AbortReason::RateLimited;
    return Fail{abort_with(s, reason, refusal->retry_after_secs, PairingError::refused(*refusal),
                           deadline)};
  }
  ResponderInputs in;
  in.subnet = hello.subnet;
  in.hello_step = hello.step;
  in.epoch = record->epoch;
  in.seed = record->seed_bytes();
  in.initiator_key = peer;
  in.responder_key = own_key;
  in.now = now;
  in.snapshot = roster.snapshot_for(hello.subnet);
  auto exchanged = responder_exchange(s, in, deadline);
  if (!exchanged.ok()) {
    // Wrong codes, lost streams and missed deadlines all count alike.
    limiter.failure(hello.subnet, now);
    return Fail{std::move(exchanged).error()};
  }
  limiter.success(hello.subnet);
  return PairedJoiner{node_id_hex(peer), hello.subnet, std::move(hello.intro)};
}

}  // namespace qel::net
