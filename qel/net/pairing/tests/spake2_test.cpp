// SPAKE2 over Ed25519 (pinned to python-spake2 by a known answer and live exchanges, in both
// roles with the identities a ceremony builds) and the pairing ceremony's key confirmation on
// top of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "qel/base/crypto.hpp"
#include "qel/base/hex.hpp"
#include "qel/net/pairing/labels.hpp"
#include "qel/net/pairing/spake.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/testing/quic_test_support.hpp"
#include "qel/platform/run_to_completion.hpp"

namespace qel::net {
namespace {

// Tests the key exchange from the bottom up: fixed vectors first, then live exchanges with
// python-spake2, then the ceremony steps built on top. Those steps run in the order `spake_start`,
// `spake_respond`, `spake_finish`, `spake_verify`, each taking what the one before produced. A
// wrong code does not break the exchange itself; it gives the two sides different keys, and only
// the confirmation tags reveal that. The live tests are skipped where Python or its module is
// absent.
std::vector<uint8_t> unhex(std::string_view text) {
  return *from_hex(text);
}
std::string tohex(std::span<const uint8_t> b) {
  return to_hex(b);
}
std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}
// The text must not decode to more bytes than a scalar holds, since the copy runs for the length
// of the input. Shorter input leaves zeros at the end.
Spake2Scalar scalar(std::string_view hex) {
  Spake2Scalar out{};
  auto b = unhex(hex);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// Generated with python-spake2 0.8: SPAKE2_A/B(b"123456", idA=b"initiator-id",
// idB=b"responder-id") with entropy 0x07... (A) and 0x09... (B).
TEST(Spake2, MatchesPythonSpake2KnownAnswer) {
  auto pw = bytes("123456");
  // Checked on its own first, so that a fault in turning the password into a scalar is told apart
  // from one in the exchange.
  EXPECT_EQ(tohex(spake2_password_scalar(pw)),
            "3d17a42167cf8525d81ee63183cc75a985a8729dd8be3a5203467b13d4ba9204");
  // The last argument fixes the secret scalar, which makes messages and key repeatable. The other
  // tests leave it out.
  Spake2 a(Spake2Side::A, pw, bytes("initiator-id"), bytes("responder-id"),
           scalar("4f88a4e6ee89448a694f7179f940d53667327ad213e971c918e18c27679f6e05"));
  Spake2 b(Spake2Side::B, pw, bytes("initiator-id"), bytes("responder-id"),
           scalar("0079fc9295f4bdf9744795e8050d8e3da9f7537c1907b77044d822c5cd832000"));
  // A message is 33 bytes: a side byte, 0x41 for A or 0x42 for B, and the 32-byte encoded point.
  EXPECT_EQ(tohex(a.message()),
            "41c50df64573bcc193b10780f42a76f3bf73632153800766c65956690d12ea515e");
  EXPECT_EQ(tohex(b.message()),
            "426801a5885bcef0d6036e8bc216274eac1c976f58f73932357be95c84306ff8c6");
  auto ka = a.finish(b.message());
  auto kb = b.finish(a.message());
  ASSERT_TRUE(ka.ok() && kb.ok());
  EXPECT_EQ(tohex(*ka), "7b66b003982b37b9a91ac76a9c3e31c9144dfdd64c6c49bff753e4fedaa38757");
  EXPECT_EQ(*ka, *kb);
}

constexpr const char* kPython = "/usr/bin/python3";

// Why the python-spake2 oracle cannot run here; empty when it can.
std::string oracle_missing() {
  if (!std::filesystem::exists(kPython)) return "no /usr/bin/python3";
  platform::ProcessSpec probe;
  // Importing the module is the whole probe; the exit status tells whether it is installed.
  probe.argv = {kPython, "-c", "import spake2"};
  auto has = platform::run_to_completion(probe, std::nullopt, std::chrono::seconds(20));
  if (!has.ok() || !has->status.success()) return "python3 module spake2 is absent";
  return {};
}

// The lines the oracle script printed for `input` on its standard input.
std::vector<std::string> run_oracle(const char* script, const std::string& input) {
  platform::ProcessSpec spec;
  spec.argv = {kPython, "-c", script};
  auto run = platform::run_to_completion(spec, input, std::chrono::seconds(20));
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // If the process did not run, the empty list makes the callers' check of the line count stop the
  // test.
  EXPECT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->stderr_bytes : "no run");
  std::vector<std::string> lines;
  if (!run.ok()) return lines;
  std::string_view out = run->stdout_bytes;
  // "x\ny\n" gives two lines, with no empty one after the last newline. A last line without a
  // newline is still kept, as the whole rest is taken when none is found.
  while (!out.empty()) {
    auto nl = out.find('\n');
    lines.emplace_back(out.substr(0, nl));
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
  }
  return lines;
}

// python-spake2 plays side A in two runs (its state serialised in between); we play side B.
TEST(Spake2, CompletesAnExchangeWithPythonSpake2) {
  const char* python = kPython;
  if (auto missing = oracle_missing(); !missing.empty()) GTEST_SKIP() << missing;

  const char* start =
      "import sys\n"
      "from spake2 import SPAKE2_A\n"
      "a = SPAKE2_A(b'271828', idA=b'id-a', idB=b'id-b')\n"
      "m = a.start()\n"
      "print(m.hex()); print(a.serialize().decode())\n";
  platform::ProcessSpec first;
  first.argv = {python, "-c", start};
  auto run1 = platform::run_to_completion(first, std::nullopt, std::chrono::seconds(20));
  ASSERT_TRUE(run1.ok() && run1->status.success()) << (run1.ok() ? run1->stderr_bytes : "");
  // The first line is the message in hex; all that follows it is the saved state.
  auto nl = run1->stdout_bytes.find('\n');
  std::string msg_a = run1->stdout_bytes.substr(0, nl);
  std::string state = run1->stdout_bytes.substr(nl + 1);

  Spake2 b(Spake2Side::B, bytes("271828"), bytes("id-a"), bytes("id-b"));
  // Our side can finish before its own message is sent. The message is read further down, so it
  // has to stay available after `finish`.
  auto our_key = b.finish(unhex(msg_a));
  ASSERT_TRUE(our_key.ok()) << our_key.error();

  const char* finish =
      "import sys\n"
      "from spake2 import SPAKE2_A\n"
      "state, msg_b = sys.stdin.read().split('\\n')[:2]\n"
      "a = SPAKE2_A.from_serialized(state.encode())\n"
      "print(a.finish(bytes.fromhex(msg_b)).hex())\n";
  platform::ProcessSpec second;
  second.argv = {python, "-c", finish};
  // The second script takes the first two lines as state and message. A newline left on the state
  // would put an empty line where the message belongs.
  std::string input = state;
  while (!input.empty() && input.back() == '\n') input.pop_back();
  input += "\n" + tohex(b.message()) + "\n";
  auto run2 = platform::run_to_completion(second, input, std::chrono::seconds(20));
  ASSERT_TRUE(run2.ok() && run2->status.success()) << (run2.ok() ? run2->stderr_bytes : "");
  // A 32-byte key is 64 hex digits; cutting there drops the newline that `print` adds.
  std::string their_key = run2->stdout_bytes.substr(0, 64);
  EXPECT_EQ(their_key, tohex(*our_key));
}

TEST(Spake2, RefusesMalformedPeerMessages) {
  auto pw = bytes("000000");
  Spake2 a(Spake2Side::A, pw, {}, {});
  Spake2 b(Spake2Side::B, pw, {}, {});
  std::vector<uint8_t> good = b.message();
  // Keeps B's side byte and spoils only the point, so the refusal comes from decoding the point
  // and not from the side check.
  std::vector<uint8_t> not_a_point = good;
  std::fill(not_a_point.begin() + 1, not_a_point.end(), 0xff);
  std::vector<uint8_t> small_order(33, 0);  // the identity point
  small_order[0] = 0x42;
  // A point is encoded by its y coordinate, low byte first, so a 1 followed by zeros is y = 1.
  // That encoding is well formed, yet the point must be refused like an undecodable one.
  small_order[1] = 1;
  struct Case {
    std::vector<uint8_t> msg;
    const char* text;
  } cases[] = {
      {std::vector<uint8_t>(good.begin(), good.end() - 1), "invalid length"},
      {[&] {
         auto m = good;
         m.push_back(0);
         return m;
       }(),
       "invalid length"},
      {a.message(), "bad side"},
      {not_a_point, "corrupt message"},
      {small_order, "corrupt message"},
  };
  for (const auto& c : cases) {
    // The same `a` takes all the cases in turn, so each refusal has to hold after earlier failed
    // calls as well.
    auto r = a.finish(c.msg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
}

// Each call returns the same values, and the fields differ from one another, so a swapped pair of
// fields changes the result.
PairingContext context() {
  PairingContext ctx;
  ctx.subnet = "lab";
  ctx.epoch = 1;
  ctx.step = 2;
  ctx.initiator_key.fill(0x11);
  ctx.responder_key.fill(0x22);
  return ctx;
}

TEST(PairingIdentity, LaysOutLabelThenLengthPrefixedItems) {
  auto id = pairing_identity(context(), PairingRole::Initiator);
  std::string label(labels::kPairingIdentity);
  std::vector<uint8_t> expected(label.begin(), label.end());
  // Appends a four-byte big-endian length and then the item: "lab" becomes 00 00 00 03 6c 61 62.
  // The lengths keep neighbouring items apart, so that "ab" then "c" cannot read the same as "a"
  // then "bc". The label in front has no length.
  auto lp = [&](std::vector<uint8_t> item) {
    uint32_t n = static_cast<uint32_t>(item.size());
    for (int s = 24; s >= 0; s -= 8) expected.push_back(static_cast<uint8_t>(n >> s));
    expected.insert(expected.end(), item.begin(), item.end());
  };
  lp(bytes("initiator"));
  lp(bytes("lab"));
  // Epoch and step are eight-byte big-endian numbers, and the initiator's key comes before the
  // responder's whichever role the identity is for.
  lp({0, 0, 0, 0, 0, 0, 0, 1});
  lp({0, 0, 0, 0, 0, 0, 0, 2});
  lp(std::vector<uint8_t>(32, 0x11));
  lp(std::vector<uint8_t>(32, 0x22));
  EXPECT_EQ(id, expected);
  // The role is the only input that changes here, and it alone must give the two sides different
  // identities.
  EXPECT_NE(pairing_identity(context(), PairingRole::Responder), id);
}

// What a real ceremony binds into its identities: the two nodes' Ed25519 keys, a subnet name
// beyond ASCII, the subnet's epoch and the step the joiner claims on a real clock.
PairingContext ceremony_context() {
  // The node keys are random on each call, so a test has to build the context once per case and
  // use that one for both sides.
  PairingContext ctx;
  ctx.subnet = "caf\u00e9-lab";
  ctx.epoch = 5;
  ctx.step = totp_step(1'700'000'010).step;
  ctx.initiator_key = node_id_from_seed(testing::random_seed());
  ctx.responder_key = node_id_from_seed(testing::random_seed());
  return ctx;
}

std::string code_for(const PairingContext& ctx) {
  std::array<uint8_t, kTotpSeedLen> seed{};
  seed.fill(0x5a);
  return pairing_code(seed, ctx.step);
}

// Never returns its input: "000000" gives "000001", and any other code gives "000000".
std::string other_code(const std::string& code) {
  return code == "000000" ? "000001" : "000000";
}

// A wrong length is reported, and the copy is held to the shorter of the two sizes, so a bad line
// from the oracle cannot write past the key.
Spake2Key key_of(std::string_view hex) {
  Spake2Key key{};
  auto b = unhex(hex);
  EXPECT_EQ(b.size(), key.size());
  std::copy_n(b.begin(), std::min(b.size(), key.size()), key.begin());
  return key;
}

// The oracle's code is right or wrong; both sides must then agree, or the confirmation fail.
struct OracleCase {
  const char* name;
  bool oracle_has_the_code;
};
constexpr OracleCase kOracleCases[] = {{"same code", true}, {"other code", false}};

// We are the joiner (side A, through the ceremony's own steps); python-spake2 is the member's
// side B with the identities the ceremony builds.
TEST(Spake2Oracle, InitiatorAgreesWithPythonSpake2AsResponder) {
  if (auto missing = oracle_missing(); !missing.empty()) GTEST_SKIP() << missing;
  // One run is enough in this direction: our first message exists before the oracle starts, so its
  // whole input can be given at once.
  const char* side_b =
      "import sys\n"
      "from spake2 import SPAKE2_B\n"
      "code, id_a, id_b, msg_a = sys.stdin.read().split('\\n')[:4]\n"
      "b = SPAKE2_B(code.encode(), idA=bytes.fromhex(id_a), idB=bytes.fromhex(id_b))\n"
      "print(b.start().hex())\n"
      "print(b.finish(bytes.fromhex(msg_a)).hex())\n";
  for (const auto& c : kOracleCases) {
    const PairingContext ctx = ceremony_context();
    const std::string code = code_for(ctx);
    auto start = spake_start(ctx, code);
    // Copied because `start` is moved into `spake_finish`, while the tags below still need the
    // message.
    const std::vector<uint8_t> msg_a = start.message_a;
    auto lines =
        run_oracle(side_b, (c.oracle_has_the_code ? code : other_code(code)) + "\n" +
                               tohex(pairing_identity(ctx, PairingRole::Initiator)) + "\n" +
                               tohex(pairing_identity(ctx, PairingRole::Responder)) + "\n" +
                               tohex(msg_a) + "\n");
    ASSERT_EQ(lines.size(), 2u) << c.name;
    const std::vector<uint8_t> msg_b = unhex(lines[0]);
    const Spake2Key their_key = key_of(lines[1]);
    // The member's tag as our responder would make it from the oracle's key.
    const ConfirmTag tag = confirm_tag(ctx, their_key, PairingRole::Responder, msg_a, msg_b);
    auto finished = spake_finish(std::move(start), msg_b, tag);
    if (c.oracle_has_the_code) {
      ASSERT_TRUE(finished.ok()) << c.name << ": " << finished.error().to_string();
      EXPECT_EQ(finished->session_key, their_key) << c.name;
      EXPECT_EQ(finished->responder_key, ctx.responder_key) << c.name;
      // Our tag must equal one computed from the oracle's key, which is the value the member would
      // compare it with.
      EXPECT_EQ(finished->initiator_tag,
                confirm_tag(ctx, their_key, PairingRole::Initiator, msg_a, msg_b))
          << c.name;
    } else {
      // The oracle ran without an error on the other code and returned a key. The mismatch first
      // shows in the tag made from that key.
      ASSERT_FALSE(finished.ok()) << c.name;
      EXPECT_EQ(finished.error(), SpakeError::confirmation_failed()) << c.name;
    }
  }
}

// We are the member (side B, through the ceremony's own steps); python-spake2 is the joiner's
// side A, its state serialised between its two runs.
TEST(Spake2Oracle, ResponderAgreesWithPythonSpake2AsInitiator) {
  if (auto missing = oracle_missing(); !missing.empty()) GTEST_SKIP() << missing;
  // Two runs are needed here: the oracle must send its message before our answer can exist, and a
  // run gets all its input at the start. The state is passed between them in hex, which keeps it
  // on one line.
  const char* side_a_start =
      "import sys\n"
      "from spake2 import SPAKE2_A\n"
      "code, id_a, id_b = sys.stdin.read().split('\\n')[:3]\n"
      "a = SPAKE2_A(code.encode(), idA=bytes.fromhex(id_a), idB=bytes.fromhex(id_b))\n"
      "print(a.start().hex())\n"
      "print(a.serialize().hex())\n";
  const char* side_a_finish =
      "import sys\n"
      "from spake2 import SPAKE2_A\n"
      "state, msg_b = sys.stdin.read().split('\\n')[:2]\n"
      "a = SPAKE2_A.from_serialized(bytes.fromhex(state))\n"
      "print(a.finish(bytes.fromhex(msg_b)).hex())\n";
  for (const auto& c : kOracleCases) {
    const PairingContext ctx = ceremony_context();
    const std::string code = code_for(ctx);
    auto started =
        run_oracle(side_a_start, (c.oracle_has_the_code ? code : other_code(code)) + "\n" +
                                     tohex(pairing_identity(ctx, PairingRole::Initiator)) + "\n" +
                                     tohex(pairing_identity(ctx, PairingRole::Responder)) + "\n");
    ASSERT_EQ(started.size(), 2u) << c.name;
    const std::vector<uint8_t> msg_a = unhex(started[0]);
    // Has to succeed for the wrong code as well, since the responder cannot yet tell; it learns
    // that only from the initiator's tag.
    auto responded = spake_respond(ctx, code, msg_a);
    ASSERT_TRUE(responded.ok()) << c.name << ": " << responded.error().to_string();
    auto finished =
        run_oracle(side_a_finish, started[1] + "\n" + tohex(responded->message_b) + "\n");
    ASSERT_EQ(finished.size(), 1u) << c.name;
    const Spake2Key their_key = key_of(finished[0]);
    const std::vector<uint8_t> msg_b = responded->message_b;
    // The joiner's tag as our initiator would make it from the oracle's key.
    const ConfirmTag tag = confirm_tag(ctx, their_key, PairingRole::Initiator, msg_a, msg_b);
    // Checks our tag the way the joiner would, with the key the oracle arrived at.
    const bool ours_checks_out = verify_confirm_tag(ctx, their_key, PairingRole::Responder, msg_a,
                                                    msg_b, responded->responder_tag);
    // The key and the message above are copied out because the next step moves the handshake away.
    const Spake2Key our_key = responded->session_key;
    auto verified = spake_verify(std::move(*responded), tag);
    if (c.oracle_has_the_code) {
      EXPECT_EQ(our_key, their_key) << c.name;
      EXPECT_TRUE(ours_checks_out) << c.name;
      ASSERT_TRUE(verified.ok()) << c.name;
      EXPECT_EQ(verified->initiator_key, ctx.initiator_key) << c.name;
    } else {
      // With another code the keys differ, so the tags fail in both directions: ours under the
      // oracle's key, and the oracle's under ours.
      EXPECT_NE(our_key, their_key) << c.name;
      EXPECT_FALSE(ours_checks_out) << c.name;
      ASSERT_FALSE(verified.ok()) << c.name;
      EXPECT_EQ(verified.error(), SpakeError::confirmation_failed()) << c.name;
    }
  }
}

// `finish` starts as an error only because a Result has to hold something. `responder` is filled
// even when the finish fails.
struct Ceremony {
  Result<InitiatorFinish, SpakeError> finish = Err{SpakeError{}};
  std::optional<ResponderHandshake> responder;
};

// Carries a ceremony up to the initiator's finish and leaves `spake_verify` to the caller, so a
// test can choose which tag the responder sees. Each side has its own context and code, which lets
// them disagree.
Ceremony run(const PairingContext& init_ctx, std::string_view init_code,
             const PairingContext& resp_ctx, std::string_view resp_code) {
  auto start = spake_start(init_ctx, init_code);
  auto msg_a = start.message_a;
  auto resp = spake_respond(resp_ctx, resp_code, msg_a);
  EXPECT_TRUE(resp.ok());
  Ceremony c;
  // Uses the responder's message and tag before the handshake is moved into the result on the next
  // line.
  c.finish = spake_finish(std::move(start), resp->message_b, resp->responder_tag);
  c.responder = std::move(*resp);
  return c;
}

TEST(KeyConfirmation, SameCodeAndContextAgreeBothWays) {
  auto c = run(context(), "123456", context(), "123456");
  ASSERT_TRUE(c.finish.ok());
  EXPECT_EQ(c.finish->responder_key, context().responder_key);
  // The last step of the ceremony: the responder releases the session key only against the
  // initiator's tag.
  auto v = spake_verify(*c.responder, c.finish->initiator_tag);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->initiator_key, context().initiator_key);
  EXPECT_EQ(v->session_key, c.finish->session_key);
}

TEST(KeyConfirmation, AnyDisagreementFailsAtTheInitiator) {
  auto epoch = context();
  epoch.epoch = 2;
  auto step = context();
  step.step = 3;
  auto swapped = context();
  std::swap(swapped.initiator_key, swapped.responder_key);
  auto subnet = context();
  subnet.subnet = "lab2";
  // Each case changes one thing on the responder's side, such as epoch 2 against 1. The responder
  // still answers, and the initiator gets the same error whatever differed, so the text does not
  // tell which input was wrong.
  struct Case {
    const char* name;
    PairingContext resp_ctx;
    const char* resp_code;
  } cases[] = {{"code", context(), "123457"},
               {"epoch", epoch, "123456"},
               {"step", step, "123456"},
               {"keys swapped", swapped, "123456"},
               {"subnet", subnet, "123456"}};
  for (const auto& c : cases) {
    auto r = run(context(), "123456", c.resp_ctx, c.resp_code);
    ASSERT_FALSE(r.finish.ok()) << c.name;
    EXPECT_EQ(r.finish.error().to_string(), "key confirmation failed \u2014 pairing aborted");
  }
}

TEST(KeyConfirmation, ResponderRefusesItsOwnTagReflected) {
  auto c = run(context(), "123456", context(), "123456");
  // This tag was made with the right key over the same messages. Only the role bound into it
  // differs, and that has to be enough for a refusal.
  auto own = c.responder->responder_tag;
  auto v = spake_verify(*c.responder, own);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), SpakeError::confirmation_failed());
  // A tag of the wrong length never matches.
  auto short_tag =
      std::vector<uint8_t>(c.finish->initiator_tag.begin(), c.finish->initiator_tag.end() - 1);
  // The handshake was passed above without a move, so it can be verified again here. The tag is
  // the correct one less its last byte, so a matching prefix must not be accepted.
  EXPECT_FALSE(spake_verify(*c.responder, short_tag).ok());
}

TEST(KeyConfirmation, ReflectedSpake1FailsTheFinishWithBadSide) {
  auto start = spake_start(context(), "123456");
  auto msg_a = start.message_a;
  // The initiator's own message comes back with A's side byte. The exchange refuses it before
  // there is a key to check a tag with, so the error names the handshake and not the confirmation.
  auto r = spake_finish(std::move(start), msg_a, ConfirmTag{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "SPAKE2 handshake failed: bad side");
}

}  // namespace
}  // namespace qel::net
