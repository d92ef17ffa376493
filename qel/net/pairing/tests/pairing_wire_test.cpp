// The pairing wire's frames and messages: layouts, bounds and error texts.

#include <gtest/gtest.h>

#include "qel/base/json.hpp"
#include "qel/net/pairing/wire.hpp"
#include "qel/net/testing/quic_test_support.hpp"

namespace qel::net {
namespace {

using B = std::vector<uint8_t>;

// Checks the pairing messages at three levels: message bodies, error texts, and length-prefixed
// frames on a live QUIC stream. The small helpers build expected bytes by hand, big-endian, so
// decoding is tested against input that the encoders under test did not produce. The body tests go
// through `decode_msg`, while the stream test goes through `read_pairing_frame`, which also
// applies the frame length bounds.
B u32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
// Most significant byte first. The shift count is signed so that the loop can end, when it steps
// from 0 to -8.
B u64(uint64_t v) {
  B out;
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  return out;
}
B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A four-byte length and then the raw bytes: "ab" becomes 00 00 00 02 61 62.
B field(std::string_view s) {
  return cat({u32(static_cast<uint32_t>(s.size())), B(s.begin(), s.end())});
}

// A body that decodes by mistake yields "decoded" and the message name, so the comparison fails
// with a readable text instead of reading an error that is not there.
std::string decode_error(const B& body) {
  auto r = decode_msg(body);
  return r.ok() ? std::string("decoded ") + std::string(msg_name(*r)) : r.error().to_string();
}

// Compared as text after a round trip, so the key order and the lack of spaces must match what
// `json::to_text` writes.
const char* kAddr =
    "{\"id\":\"3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29\","
    "\"addrs\":[{\"Ip\":\"127.0.0.1:4433\"}]}";

// Without an address the optional stays empty, which lets one roster cover both the present and
// the absent form.
store::RosterEntry member(std::string key, bool with_addr) {
  store::RosterEntry e;
  e.pubkey_hex = std::move(key);
  e.label = "laptop";
  e.machine_id = "m-1";
  if (with_addr) e.address = *json::parse(kAddr);
  e.last_seen = "1700000000";
  e.lease_epoch = 7;
  return e;
}

TEST(PairingWire, EveryMessageRoundTrips) {
  ConfirmTag tag{};
  tag.fill(0xab);
  std::array<uint8_t, kTotpSeedLen> seed{};
  seed.fill(0x5a);
  std::vector<store::RosterEntry> members = {member("aa", true), member("bb", false)};
  std::vector<store::Tombstone> tombs = {{"cc", "", "123"}};
  // Entry i here belongs to entry i of `expected`; a new message has to be added at the same place
  // in both lists.
  std::vector<B> bodies = {
      encode_hello("home", 9, std::nullopt),
      encode_hello("home", 9, PairingIntro{"desk", "mid"}),
      encode_announce(3),
      encode_spake1(B(33, 0x41)),
      encode_spake2(B(33, 0x42), tag),
      encode_confirm(tag),
      encode_done(true),
      encode_done(false),
      encode_seed(seed, 11, members, tombs),
      encode_abort(2, 30),
  };
  std::vector<PairingMsg> expected = {
      PairingHello{"home", 9, std::nullopt},
      PairingHello{"home", 9, PairingIntro{"desk", "mid"}},
      PairingAnnounce{3},
      PairingSpake1{B(33, 0x41)},
      PairingSpake2{B(33, 0x42), tag},
      PairingConfirm{tag},
      PairingDone{true},
      PairingDone{false},
      PairingSeed{},
      PairingAbort{2, 30},
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto got = decode_msg(bodies[i]);
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().to_string();
    // Compares only which message type came out. The field values are covered by encoding the
    // result again below, and for the seed also by the checks in the branch, which is why its
    // entry in `expected` can stay empty.
    ASSERT_EQ(got->index(), expected[i].index()) << i;
    if (auto* s = std::get_if<PairingSeed>(&*got)) {
      EXPECT_EQ(s->seed, seed);
      EXPECT_EQ(s->epoch, 11u);
      ASSERT_EQ(s->members.size(), 2u);
      EXPECT_EQ(s->members[0].pubkey_hex, "aa");
      EXPECT_EQ(s->members[0].subnet, "");
      ASSERT_TRUE(s->members[0].address);
      EXPECT_EQ(json::to_text(*s->members[0].address), kAddr);
      EXPECT_FALSE(s->members[1].address);
      EXPECT_EQ(s->members[1].lease_epoch, 7u);
      ASSERT_EQ(s->tombstones.size(), 1u);
      EXPECT_EQ(s->tombstones[0].stamp, "123");
    }
    EXPECT_EQ(encode_msg(*got), bodies[i]) << i;
  }
  // The documented layouts.
  EXPECT_EQ(encode_hello("ab", 1, std::nullopt), cat({{1}, field("ab"), u64(1)}));
  // Tag 0, the reason byte, then the wait as eight bytes, which is present even when it is zero.
  EXPECT_EQ(encode_abort(4, 0), cat({{0, 4}, u64(0)}));
  EXPECT_EQ(encode_done(true), (B{6, 1}));
}

TEST(PairingWire, DecodeFailuresNameTheirCause) {
  // Both heads are complete messages on their own. The cases append to them, so a failure comes
  // from the appended part.
  B hello_head = cat({{1}, field("s"), u64(5)});
  B seed_head = cat({{7}, B(20, 1), u64(1)});
  // Some cases sit close to a rule. Three stray bytes after a hello are too few for a length
  // prefix and count as a cut-off intro, not as a missing one. A member count, even zero, makes
  // the tombstone count required. The 65537-byte field is present in full, so its error must come
  // from the length limit and not from truncation. The huge count has no entries behind it and
  // must fail at the first missing one.
  struct Case {
    const char* name;
    B body;
    std::string expected;
  } cases[] = {
      {"empty body", {}, "pairing wire protocol error: frame truncated"},
      {"done without ok", {6}, "pairing wire protocol error: frame truncated"},
      {"tag 8", {8}, "pairing wire protocol error: unknown frame tag 8"},
      {"tag 255", {255, 1, 2}, "pairing wire protocol error: unknown frame tag 255"},
      {"hello partial intro", cat({hello_head, {0, 0, 1}}),
       "pairing wire protocol error: frame truncated"},
      {"hello label only", cat({hello_head, field("x")}),
       "pairing wire protocol error: frame truncated"},
      {"hello bad subnet", cat({{1}, u32(1), {0xff}, u64(5)}),
       "pairing wire protocol error: subnet name not utf-8"},
      {"hello bad label", cat({hello_head, u32(1), {0xc3}, field("m")}),
       "pairing wire protocol error: intro label not utf-8"},
      {"hello bad machine id", cat({hello_head, field("l"), u32(1), {0x80}}),
       "pairing wire protocol error: intro machine id not utf-8"},
      {"seed count without tombstones", cat({seed_head, u32(0)}),
       "pairing wire protocol error: frame truncated"},
      {"seed short", cat({{7}, B(19, 1)}), "pairing wire protocol error: frame truncated"},
      {"roster address not json",
       cat({seed_head, u32(1), field("k"), field("l"), field("m"), field("nope"), field("1"),
            u64(0), u32(0)}),
       "pairing wire protocol error: roster address not json"},
      {"roster bad pubkey", cat({seed_head, u32(1), u32(1), {0xff}}),
       "pairing wire protocol error: roster pubkey not utf-8"},
      {"tombstone bad stamp", cat({seed_head, u32(0), u32(1), field("k"), u32(1), {0xfe}}),
       "pairing wire protocol error: tombstone stamp not utf-8"},
      {"field too long", cat({{3}, u32(65537), B(65537, 0)}),
       "pairing wire protocol error: field length out of range"},
      {"huge count costs nothing", cat({seed_head, u32(0xffffffff)}),
       "pairing wire protocol error: frame truncated"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.body), c.expected) << c.name;
}

TEST(PairingWire, OptionalTailsAndLeftoverBytes) {
  // A hello may end after its epoch, which reads as no intro, and a seed likewise, which reads as
  // an empty roster.
  auto hello = decode_msg(cat({{1}, field("s"), u64(5)}));
  ASSERT_TRUE(hello.ok());
  EXPECT_FALSE(std::get<PairingHello>(*hello).intro);
  auto seed = decode_msg(cat({{7}, B(20, 1), u64(1)}));
  ASSERT_TRUE(seed.ok());
  EXPECT_TRUE(std::get<PairingSeed>(*seed).members.empty());
  // Three bytes left over after the epoch are ignored, not refused.
  auto announce = decode_msg(cat({{2}, u64(4), {9, 9, 9}}));
  ASSERT_TRUE(announce.ok());
  EXPECT_EQ(std::get<PairingAnnounce>(*announce).epoch, 4u);
  // An ok byte of 2 also reads as true, so the decoder does not insist on 1.
  auto done = decode_msg(B{6, 2});
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(std::get<PairingDone>(*done).ok);
  // A field of exactly 65536 bytes is read.
  auto big = decode_msg(cat({{3}, u32(65536), B(65536, 7)}));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(std::get<PairingSpake1>(*big).msg.size(), 65536u);
}

TEST(PairingAbort, MapsReasonsToErrors) {
  // The wait shows up only in the text for reason 2, and the subnet name only in that for reason
  // 4. Reasons 5 and 6 share one text, and a number outside the known reasons is quoted in a
  // protocol error.
  struct Case {
    uint8_t reason;
    uint64_t wait;
    std::string text;
  } cases[] = {
      {1, 0, "pairing refused: a pairing ceremony is already active for this subnet"},
      {2, 0, "pairing refused: pairing rate-limited \u2014 retry in 0s"},
      {2, 30, "pairing refused: pairing rate-limited \u2014 retry in 30s"},
      {3, 0, "pairing rejected: TOTP step outside the \u00b11 window"},
      {4, 0, "pairing rejected: unknown subnet home"},
      {5, 0, "key confirmation failed \u2014 pairing aborted"},
      {6, 0, "key confirmation failed \u2014 pairing aborted"},
      {0, 0, "pairing wire protocol error: unknown abort reason 0"},
      {9, 0, "pairing wire protocol error: unknown abort reason 9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(abort_error(c.reason, c.wait, "home").to_string(), c.text) << int(c.reason);
  // Only the type of the received message is named; its contents stay out of the text.
  EXPECT_EQ(unexpected_msg("Done", PairingSeed{}).to_string(),
            "pairing wire protocol error: expected Done, got Seed");
}

// Frames over a real stream: the length check comes before any body is read.
TEST(PairingFrames, LengthBoundsOnAStream) {
  auto server = testing::loopback_endpoint();
  auto client = testing::loopback_endpoint();
  auto conn = client->connect(server->addr(), std::string(kAlpnPair), testing::generous());
  ASSERT_TRUE(conn.ok());
  auto accepted = server->accept(testing::generous());
  ASSERT_TRUE(accepted);
  auto out = (*conn)->open_stream(testing::generous());
  ASSERT_TRUE(out.ok());

  // One tag byte, four length bytes and 65531 bytes of content make 65536, the largest body a
  // frame may have.
  B max_body = cat({{3}, u32(65531), B(65531, 1)});
  ASSERT_EQ(max_body.size(), 65536u);
  // Written before the other side accepts the stream, since a QUIC peer learns of a new stream
  // only when something arrives on it.
  ASSERT_TRUE(write_pairing_frame(**out, max_body, testing::generous()).ok());
  // A length with no body after it: the reader has to refuse on the number alone, or it would wait
  // for bytes that are never sent.
  ASSERT_TRUE((*out)->write(u32(65537), testing::generous()).ok());
  auto in = (*accepted)->accept_stream(testing::generous());
  ASSERT_TRUE(in.ok());
  auto first = read_pairing_frame(**in, testing::generous());
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(std::get<PairingSpake1>(*first).msg.size(), 65531u);
  auto second = read_pairing_frame(**in, testing::generous());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(),
            "pairing wire protocol error: frame length 65537 out of range");

  // The refused length has been consumed, so the stream stands at the next prefix. That allows
  // zero to be tested on the same stream, and a valid abort after it.
  ASSERT_TRUE((*out)->write(u32(0), testing::generous()).ok());
  auto zero = read_pairing_frame(**in, testing::generous());
  EXPECT_EQ(zero.error().to_string(), "pairing wire protocol error: frame length 0 out of range");
  ASSERT_TRUE(send_abort(**out, AbortReason::Busy, 0, testing::generous()).ok());
  auto abort = read_pairing_frame(**in, testing::generous());
  ASSERT_TRUE(abort.ok());
  EXPECT_EQ(std::get<PairingAbort>(*abort).reason, 1);
  auto end = read_pairing_frame(**in, testing::generous());
  ASSERT_FALSE(end.ok());
  // Only the start is compared, since the rest of the text comes from the layer below. An io error
  // here, unlike the protocol errors above, means that no length could be read.
  EXPECT_TRUE(end.error().to_string().starts_with("pairing wire io: read len: "));
}

}  // namespace
}  // namespace qel::net
