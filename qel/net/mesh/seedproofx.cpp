/*
 * Runs the exchange in which two connected peers prove which subnet seeds they share, then passes
 * rosters and newer seeds between them. On one stream seed_proof_exchange trades offers to settle
 * the common subnets, trades one proofs record per subnet and lets judge_subnet decide each; only
 * with hooks does it go on to rosters and seed updates. In each phase the dialer writes first and
 * the acceptor reads first, so a change to the frame order must be made on both sides.
 * SeedProofService::gate wraps this as a callable that takes the current hooks and seeds on each
 * run.
 */
#include "qel/net/mesh/seedproofx.hpp"

#include <map>

#include "qel/base/byte_reader.hpp"
#include "qel/base/byte_writer.hpp"
#include "qel/base/crypto.hpp"
#include "qel/base/utf8.hpp"
#include "qel/net/pairing/stream_io.hpp"

namespace qel::net {
namespace {

// Both contexts use the same node keys and nonces and differ in seed and epoch; previous is empty
// when no earlier seed is held.
struct SubnetContexts {
  std::string subnet;
  SeedProofContext current;
  std::optional<SeedProofContext> previous;
};

// A u32-length-prefixed field holding UTF-8; none when short or not text.
bool read_text(ByteReader& r, std::string& out) {
  auto b = r.field();
  if (!b || !is_valid_utf8(*b)) return false;
  out.assign(b->begin(), b->end());
  return true;
}

ProofNonce fresh_nonce() {
  ProofNonce n{};
  fill_random(n);
  return n;
}

std::optional<SeedProofRecord> read_record(QuicStream& s,
                                           std::chrono::steady_clock::time_point deadline) {
  auto body = read_proof_frame(s, kMaxProofFrameLen, deadline);
  if (!body) return std::nullopt;
  return decode_seed_proof_record(*body);
}

std::optional<OfferRecord> read_offer(QuicStream& s,
                                      std::chrono::steady_clock::time_point deadline) {
  auto rec = read_record(s, deadline);
  if (!rec || !std::holds_alternative<OfferRecord>(*rec)) return std::nullopt;
  return std::get<OfferRecord>(std::move(*rec));
}

std::optional<ProofsRecord> read_proofs(QuicStream& s,
                                        std::chrono::steady_clock::time_point deadline) {
  auto rec = read_record(s, deadline);
  if (!rec || !std::holds_alternative<ProofsRecord>(*rec)) return std::nullopt;
  return std::get<ProofsRecord>(std::move(*rec));
}

// Yields one or two entries, within the decoder's limit. Proving the previous epoch as well lets a
// peer that has not yet moved to the current seed recognise this side.
ProofsRecord own_proofs(const SubnetContexts& c, SeedProofRole role) {
  ProofsRecord r;
  r.proofs.push_back({c.current.epoch, seed_proof(c.current, role)});
  if (c.previous) r.proofs.push_back({c.previous->epoch, seed_proof(*c.previous, role)});
  return r;
}

bool accepted_by(const std::optional<SeedProofContext>& ctx, SeedProofRole peer_role,
                 const ProofsRecord& rec) {
  // Reached for a subnet without a previous seed: nothing can match it.
  if (!ctx) return false;
  bool ok = false;
  // Every entry is checked, so the time taken does not tell which one matched.
  for (const auto& e : rec.proofs)
    ok |= e.epoch == ctx->epoch && verify_seed_proof(*ctx, peer_role, e.proof);
  return ok;
}

template <class T>
bool keep_for(const T& item, const std::set<std::string>& subnets) {
  return subnets.count(item.subnet) > 0;
}

}  // namespace

// An unknown standing counts as Member. Refused outweighs any valid proof, and a match on the
// previous seed alone gives Behind just for a Member; with any other standing it is Rejected.
SubnetVerdict judge_subnet(bool current_ok, bool previous_ok,
                           std::optional<PeerStanding> standing) {
  PeerStanding s = standing.value_or(PeerStanding::Member);
  if (s == PeerStanding::Refused) return SubnetVerdict::Rejected;
  if (current_ok) return SubnetVerdict::Proven;
  if (previous_ok && s == PeerStanding::Member) return SubnetVerdict::Behind;
  return SubnetVerdict::Rejected;
}

std::optional<std::vector<uint8_t>> read_proof_frame(
    QuicStream& stream, uint32_t max, std::chrono::steady_clock::time_point deadline) {
  std::array<uint8_t, 4> len{};
  if (!read_exact(stream, len, deadline).ok()) return std::nullopt;
  uint32_t n = load_u32_be(len.data());
  // Checked before the allocation, so a peer's length prefix cannot ask for more than max bytes.
  // An empty frame counts as a failure, so every message needs at least one byte.
  if (n == 0 || n > max) return std::nullopt;
  std::vector<uint8_t> body(n);
  if (!read_exact(stream, body, deadline).ok()) return std::nullopt;
  return body;
}

// The size is not checked here; a body above the reader's max is refused at the other end.
bool write_proof_frame(QuicStream& stream, std::span<const uint8_t> body,
                       std::chrono::steady_clock::time_point deadline) {
  uint8_t len[4];
  store_u32_be(len, static_cast<uint32_t>(body.size()));
  return stream.write(len, deadline).ok() && stream.write(body, deadline).ok();
}

std::vector<uint8_t> encode_roster_record(const std::vector<store::RosterEntry>& members,
                                          const std::vector<store::Tombstone>& tombstones) {
  ByteWriter w;
  write_roster(w, members, tombstones, RosterLayout::WithSubnet);
  return w.take();
}

std::optional<RosterSnapshot> decode_roster_record(std::span<const uint8_t> body) {
  ByteReader r(body);
  auto roster = read_roster(r, RosterLayout::WithSubnet);
  if (!roster || !r.at_end()) return std::nullopt;
  return std::move(*roster);
}

// An empty list still encodes as a four-byte count of zero, which read_proof_frame accepts, so the
// closing frames can be sent with nothing to update.
std::vector<uint8_t> encode_seed_updates(const std::vector<SeedUpdate>& updates) {
  ByteWriter w;
  w.u32(static_cast<uint32_t>(updates.size()));
  for (const auto& u : updates) {
    w.field(u.subnet);
    w.field(u.seed);
    w.u64(u.epoch);
  }
  return w.take();
}

std::optional<std::vector<SeedUpdate>> decode_seed_updates(std::span<const uint8_t> body) {
  ByteReader r(body);
  std::vector<SeedUpdate> out;
  auto count = r.u32();
  if (!count) return std::nullopt;
  // The count comes from the peer, so nothing is reserved by it; the list grows only as entries
  // are really read.
  for (uint32_t i = 0; i < *count; ++i) {
    SeedUpdate u;
    if (!read_text(r, u.subnet)) return std::nullopt;
    auto seed = r.field();
    auto epoch = seed ? r.u64() : std::nullopt;
    if (!epoch) return std::nullopt;
    u.seed.assign(seed->begin(), seed->end());
    u.epoch = *epoch;
    out.push_back(std::move(u));
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

SeedProofOutcome seed_proof_exchange(QuicConnection& conn, const NodeId& own_key,
                                     SeedProofRole role, const std::vector<SubnetSeed>& seeds,
                                     const std::optional<SeedProofHooks>& hooks,
                                     const json::Value& own_addr,
                                     std::chrono::steady_clock::time_point deadline) {
  const NodeId peer_key = conn.remote_id();
  if (!is_valid_node_id(peer_key)) return std::nullopt;
  const std::string peer_hex = node_id_hex(peer_key);
  const bool dialer = role == SeedProofRole::Dialer;
  // Ordered by role, not by own and peer, so that both ends build identical contexts.
  const NodeId dialer_key = dialer ? own_key : peer_key;
  const NodeId acceptor_key = dialer ? peer_key : own_key;
  const SeedProofRole peer_role = dialer ? SeedProofRole::Acceptor : SeedProofRole::Dialer;

  // Holds pointers into seeds, so the caller's vector must stay unchanged until the exchange
  // returns.
  std::map<std::string, const SubnetSeed*> lookup;
  for (const auto& s : seeds) lookup[s.subnet] = &s;  // a later repeat wins

  std::unique_ptr<QuicStream> stream;
  {
    auto opened = dialer ? conn.open_stream(deadline) : conn.accept_stream(deadline);
    if (!opened.ok()) return std::nullopt;
    stream = std::move(*opened);
  }
  QuicStream& s = *stream;

  ProofNonce dialer_nonce{}, acceptor_nonce{};
  std::vector<std::string> common;
  if (dialer) {
    dialer_nonce = fresh_nonce();
    OfferRecord offer{dialer_nonce, {}};
    for (const auto& seed : seeds) offer.subnets.push_back(seed.subnet);
    if (!write_proof_frame(s, encode_seed_proof_record(offer), deadline)) return std::nullopt;
    auto reply = read_offer(s, deadline);
    if (!reply) return std::nullopt;
    acceptor_nonce = reply->nonce;
    common = std::move(reply->subnets);
    // The reply may name only subnets held here; one unknown name, or no name at all, ends the
    // exchange without a result.
    bool usable = !common.empty();
    for (const auto& name : common) usable = usable && lookup.count(name) > 0;
    if (!usable) {
      (void)s.finish(deadline);
      return std::nullopt;
    }
  } else {
    auto offer = read_offer(s, deadline);
    if (!offer) return std::nullopt;
    dialer_nonce = offer->nonce;
    // The set drops repeats and sorts: an offer of b, a, b with both held gives a, b. The dialer
    // takes this order from the reply, so both sides go through the subnets alike.
    std::set<std::string> held;
    for (const auto& name : offer->subnets)
      if (lookup.count(name)) held.insert(name);
    common.assign(held.begin(), held.end());
    acceptor_nonce = fresh_nonce();
    OfferRecord reply{acceptor_nonce, common};
    // Sent even when nothing is in common, so that the dialer gets its answer instead of waiting
    // for the deadline.
    if (!write_proof_frame(s, encode_seed_proof_record(reply), deadline)) return std::nullopt;
    if (common.empty()) {
      (void)s.finish(deadline);
      return std::nullopt;
    }
  }

  std::vector<SubnetContexts> contexts;
  for (const auto& name : common) {
    auto it = lookup.find(name);
    if (it == lookup.end()) return std::nullopt;
    const SubnetSeed& seed = *it->second;
    SubnetContexts c{name,
                     SeedProofContext::build(seed.seed, name, seed.epoch, dialer_key, acceptor_key,
                                             dialer_nonce, acceptor_nonce),
                     std::nullopt};
    if (seed.previous)
      c.previous = SeedProofContext::build(seed.previous->seed, name, seed.previous->epoch,
                                           dialer_key, acceptor_key, dialer_nonce, acceptor_nonce);
    contexts.push_back(std::move(c));
  }

  auto send_own = [&] {
    for (const auto& c : contexts)
      if (!write_proof_frame(s, encode_seed_proof_record(own_proofs(c, role)), deadline))
        return false;
    return true;
  };
  std::vector<ProofsRecord> peer_proofs;
  // Proofs records carry no subnet name; the position alone ties peer_proofs[i] to contexts[i].
  // Success means exactly one record per context, which the indexing below relies on.
  auto read_peer = [&] {
    for (size_t i = 0; i < contexts.size(); ++i) {
      auto rec = read_proofs(s, deadline);
      if (!rec) return false;
      peer_proofs.push_back(std::move(*rec));
    }
    return true;
  };
  // The acceptor shows its proofs only after it has seen all of the dialer's.
  if (dialer ? !(send_own() && read_peer()) : !(read_peer() && send_own())) return std::nullopt;

  // kept is proven plus behind. Rosters are accepted for kept subnets, but this side's roster is
  // given out, and seeds are adopted, only for proven ones.
  std::set<std::string> proven, kept;
  std::vector<std::string> behind;
  for (size_t i = 0; i < contexts.size(); ++i) {
    const auto& c = contexts[i];
    // Say this side is at epoch 4 and the peer at 5 with 4 as its previous. The peer's epoch 4
    // proof matches our current context, so it is Proven here unless Refused; our epoch 4 proof
    // matches only its previous one, so it sees us as Behind if we are a Member, and sends seed 5.
    bool current_ok = accepted_by(c.current, peer_role, peer_proofs[i]);
    bool previous_ok = accepted_by(c.previous, peer_role, peer_proofs[i]);
    std::optional<PeerStanding> standing;
    // Without hooks the standing stays empty, which judge_subnet reads as Member.
    if (hooks) standing = hooks->classify_peer(c.subnet, peer_hex);
    switch (judge_subnet(current_ok, previous_ok, standing)) {
      case SubnetVerdict::Proven:
        proven.insert(c.subnet);
        kept.insert(c.subnet);
        break;
      case SubnetVerdict::Behind:
        behind.push_back(c.subnet);
        kept.insert(c.subnet);
        break;
      case SubnetVerdict::Rejected:
        break;
    }
  }

  if (hooks) {
    // Entries for subnets outside kept are filtered out before the hook sees them, so a peer
    // cannot alter the roster of a subnet it did not prove. A body that does not decode is
    // ignored.
    auto merge = [&](std::span<const uint8_t> body) {
      auto rec = decode_roster_record(body);
      if (!rec) return;
      std::vector<store::RosterEntry> members;
      std::vector<store::Tombstone> tombstones;
      for (auto& m : rec->members)
        if (keep_for(m, kept)) members.push_back(std::move(m));
      for (auto& t : rec->tombstones)
        if (keep_for(t, kept)) tombstones.push_back(std::move(t));
      hooks->merge_roster(std::move(members), std::move(tombstones));
    };
    auto snapshot_body = [&] {
      auto snap = hooks->roster_snapshot(proven, own_addr);
      return encode_roster_record(snap.members, snap.tombstones);
    };
    std::vector<SeedUpdate> updates;
    for (const auto& name : behind) {
      // at cannot throw here: every name in behind comes from a context that was built from
      // lookup.
      const SubnetSeed& seed = *lookup.at(name);
      updates.push_back({name, seed.seed, seed.epoch});
    }
    auto adopt = [&](std::span<const uint8_t> body) {
      auto list = decode_seed_updates(body);
      if (!list) return;
      // Seeds are taken only for subnets where the peer's proof matched our current seed; a peer
      // we judged Behind cannot replace it.
      for (const auto& u : *list)
        if (proven.count(u.subnet)) hooks->adopt_seed(u.subnet, u.seed, u.epoch);
    };

    // The two branches mirror each other, so one side reads while the other writes. A failure in
    // this phase does not change the verdicts reached above; it only cuts the roster and seed
    // traffic short.
    if (dialer) {
      if (write_proof_frame(s, snapshot_body(), deadline)) {
        if (auto body = read_proof_frame(s, kMaxProofFrameLen, deadline)) merge(*body);
        if (write_proof_frame(s, encode_seed_updates(updates), deadline)) {
          if (auto body = read_proof_frame(s, kMaxProofFrameLen, deadline)) adopt(*body);
        }
      }
    } else {
      if (auto body = read_proof_frame(s, kMaxProofFrameLen, deadline)) merge(*body);
      (void)write_proof_frame(s, snapshot_body(), deadline);
      if (auto body = read_proof_frame(s, kMaxProofFrameLen, deadline)) adopt(*body);
      (void)write_proof_frame(s, encode_seed_updates(updates), deadline);
    }
  }
  (void)s.finish(deadline);

  // A peer that is merely behind yields an empty set rather than none, so the gate still returns
  // true for it.
  if (proven.empty() && behind.empty()) return std::nullopt;
  return proven;
}

// Takes effect from the next gate run; an exchange already under way keeps the copy it took.
void SeedProofService::set_hooks(std::optional<SeedProofHooks> hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

SeedProofGate SeedProofService::gate() {
  // The callable does not keep the service alive and returns false once it is gone. The service
  // has to be owned by a shared_ptr, since otherwise this weak pointer is empty from the start.
  std::weak_ptr<SeedProofService> weak = weak_from_this();
  return [weak](QuicConnection& conn, SeedProofRole role, const json::Value& own_addr,
                std::chrono::steady_clock::time_point deadline) {
    auto self = weak.lock();
    if (!self) return false;
    std::optional<SeedProofHooks> hooks;
    {
      // Locked just for the copy, so that a slow exchange does not hold up set_hooks.
      std::lock_guard lock(self->mu_);
      hooks = self->hooks_;
    }
    // Fetched anew for each connection, so a changed seed is used from the next one on; the local
    // vector outlives the pointers the exchange keeps into it.
    auto seeds = self->source_();
    return seed_proof_exchange(conn, self->own_key_, role, seeds, hooks, own_addr, deadline)
        .has_value();
  };
}

}  // namespace qel::net
