// Building the trust policy: built-in keys, the keys file's overrides and additions, revoked
// ids, the pinned channel; and which public keys count as keys at all.
#include "qel/daemon/release/release_trust.hpp"

#include <gtest/gtest.h>

#include "qel/base/hex.hpp"
#include "qel/daemon/release/release_verify.hpp"
#include "qel/daemon/testing/release_signer.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

using release_test::kNowMs;
using release_test::ReleaseSigner;
using test_support::ScratchDir;

// Builds trust policies from built-in keys and a keys file written into a scratch directory, then
// checks the resulting keys, revoked ids, channel and log lines. Parsing of a single key is tested
// first, because the loader tests take the built-in keys' parsed form as their expected values.
// Two kinds of bad input are kept apart: a file that does not have the expected shape counts as
// absent without a log line, while an unusable key inside a well-formed file is skipped on its own
// and logged. One test carries the policy through to release verification.
const std::string kBad = " \u2014 skipped (not a valid key)";

// Folds success and failure into one string, so a table row can state either outcome.
std::string key_error(std::string_view hex) {
  auto key = parse_release_key(hex);
  return key.ok() ? "ok" : key.error().to_string();
}

TEST(ReleaseKey, OnlyPointsOfLargeOrderAreKeys) {
  // Fresh on each run, so the rows derived from it may rely on its length and on its being hex,
  // but not on particular digits.
  const std::string generated = to_hex(Ed25519Secret::generate().public_key());
  struct Case {
    const char* name;
    std::string hex;
    std::string expected;
  } cases[] = {
      {"generated key", generated, "ok"},
      {"upper case",
       [&] {
         // Works on a copy, because the later rows cut their input from the original string.
         std::string h = generated;
         for (char& c : h) c = static_cast<char>(std::toupper(c));
         return h;
       }(),
       "ok"},
      {"31 bytes", generated.substr(0, 62), "malformed release: public key is 31 bytes, want 32"},
      {"odd length", generated.substr(0, 63), "malformed release: hex length 63 is odd"},
      {"not hex", "x" + generated.substr(1), "malformed release: non-hex byte 0x78"},
      {"no point with y = 2", "02" + std::string(62, '0'),
       "malformed release: public key is not a point on the Ed25519 curve"},
      {"neutral element (order 1)", "01" + std::string(62, '0'),
       "malformed release: public key has small order"},
      {"order 4", std::string(64, '0'), "malformed release: public key has small order"},
      {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
       "malformed release: public key has small order"},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "malformed release: public key has small order"},
  };
  // Ed25519 has a cofactor of 8, so a few points have order 1, 2, 4 or 8. They are well-formed
  // curve points, yet signatures under them can be made without a secret, which is why parsing
  // refuses them separately from encodings that are no point. Lengths count hex digits: 62 of them
  // are 31 bytes, and 63 fail as odd before any bytes exist.
  for (const auto& c : cases) EXPECT_EQ(key_error(c.hex), c.expected) << c.name;
}

TEST(ReleaseKey, BuiltInKeysAreTheTwoNamedKeysAndParse) {
  auto builtins = builtin_release_keys();
  // Asserted, not just expected, since the next lines index both entries. Other tests in this
  // fixture group also rely on this order.
  ASSERT_EQ(builtins.size(), 2u);
  EXPECT_EQ(builtins[0].id, "rel-primary-2026");
  EXPECT_EQ(builtins[1].id, "rel-recovery-2026");
  for (const auto& k : builtins) {
    EXPECT_EQ(key_error(k.hex), "ok") << k.id;
    // Stricter than parsing, which accepts upper case as well: the built-in table itself is held
    // to 64 lower-case digits.
    EXPECT_TRUE(is_lower_hex(k.hex) && k.hex.size() == 64) << k.id;
  }
}

class LoadTrust : public testing::Test {
 protected:
  // With no text, nothing is written, but a file from an earlier call in the same test would still
  // be there. A test that wants the no-file case has to load it first.
  ReleaseTrust load(std::optional<std::string> file_text) {
    if (file_text) dir_.write("release-keys.json", *file_text);
    // The 3 and 44 are the held version and the clock; they differ so that a swap of the two would
    // show in the loaded policy.
    return load_release_trust(dir_ / "release-keys.json", 3, 44, log_);
  }
  // Dereferences the parse result unchecked, which holds as long as the built-in keys parse, as
  // the test above requires.
  Ed25519PublicKey builtin(size_t i) const {
    return *parse_release_key(builtin_release_keys()[i].hex);
  }

  ScratchDir dir_;
  MemoryLogger log_;
  ReleaseSigner signer_;
};

TEST_F(LoadTrust, WithoutAFileHoldsExactlyTheBuiltInKeys) {
  // The missing file leads the list because each later text stays on disk until the next
  // overwrites it. The rest are no JSON, a repeated top-level member, a channel of the wrong type
  // and a key that is a number. Each makes the whole file count as absent.
  const std::optional<std::string> empty_like[] = {
      std::nullopt, std::string("not json"), std::string("{\"keys\":{},\"keys\":{}}"),
      std::string("{\"channel\":5}"), std::string("{\"keys\":{\"a\":1}}")};
  for (const auto& text : empty_like) {
    SCOPED_TRACE(text.value_or("<no file>"));
    ReleaseTrust t = load(text);
    ASSERT_EQ(t.keys.size(), 2u);
    EXPECT_EQ(t.keys.at("rel-primary-2026"), builtin(0));
    EXPECT_EQ(t.keys.at("rel-recovery-2026"), builtin(1));
    EXPECT_EQ(t.channel, "stable");
    EXPECT_TRUE(t.revoked.empty());
    EXPECT_EQ(t.current_version, 3u);
    EXPECT_EQ(t.now_ms, 44u);
    // The log is shared by all passes, so a line from any of them would also fail the passes after
    // it.
    EXPECT_TRUE(log_.lines().empty());
  }
}

TEST_F(LoadTrust, FileKeysOverrideBuiltInIdsOnlyWhenValid) {
  const std::string other = to_hex(Ed25519Secret::generate().public_key());
  // Four fates in one file: a valid key replaces a built-in one, "zz" is not hex and leaves the
  // built-in key standing, a new id is added, and "01" is a single byte and is dropped.
  ReleaseTrust t =
      load(R"({"keys":{"rel-primary-2026":")" + signer_.public_hex() +
           R"(","rel-recovery-2026":"zz","extra":")" + other +
           R"(","broken":"01"},"revoked":["x","x","rel-recovery-2026"],"channel":"beta"})");
  EXPECT_EQ(t.keys.at("rel-primary-2026"), signer_.secret.public_key());
  EXPECT_EQ(t.keys.at("rel-recovery-2026"), builtin(1));
  EXPECT_EQ(to_hex(t.keys.at("extra")), other);
  EXPECT_EQ(t.keys.count("broken"), 0u);
  // The two built-in ids plus "extra".
  EXPECT_EQ(t.keys.size(), 3u);
  // The repeated "x" collapses in the set. Revoking rel-recovery-2026 does not take its key out of
  // `keys`, as seen above; verification is what refuses a revoked id.
  EXPECT_EQ(t.revoked, (std::set<std::string>{"x", "rel-recovery-2026"}));
  EXPECT_EQ(t.channel, "beta");
  // One line per unusable key, in key-id order.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"RELEASE_KEY_BAD:broken" + kBad,
                                                    "RELEASE_KEY_BAD:rel-recovery-2026" + kBad}));
}

TEST_F(LoadTrust, NullRevokedAndChannelReadAsAbsent) {
  ReleaseTrust t =
      load(R"({"keys":{"k":")" + signer_.public_hex() + R"("},"revoked":null,"channel":null})");
  // The file's key being present proves that the file was read, so the defaults below come from
  // the nulls and not from the file being discarded.
  EXPECT_EQ(t.keys.at("k"), signer_.secret.public_key());
  EXPECT_TRUE(t.revoked.empty());
  EXPECT_EQ(t.channel, "stable");
  EXPECT_TRUE(log_.lines().empty());
}

// A key id named twice in `keys` keeps its later key, and the rest of the file holds: above all
// its revocation of a built-in key, which a file read as empty would undo.
TEST_F(LoadTrust, AFileNamingAKeyIdTwiceKeepsItsLaterKeyItsRevocationAndItsChannel) {
  // Fresh pairs under the built-in ids, because this test has to sign as those keys and so needs
  // their secrets.
  const ReleaseSigner primary{Ed25519Secret::generate(), "rel-primary-2026"};
  const ReleaseSigner recovery{Ed25519Secret::generate(), "rel-recovery-2026"};
  const std::string primary_hex = primary.public_hex();
  const std::string recovery_hex = recovery.public_hex();
  const BuiltinReleaseKey builtins[] = {{primary.key_id, primary_hex},
                                        {recovery.key_id, recovery_hex}};
  // Same key id as signer_ but a different key, so the two entries in the file differ in nothing
  // but their value.
  const ReleaseSigner earlier{Ed25519Secret::generate(), signer_.key_id};
  dir_.write("release-keys.json", R"({"keys":{")" + signer_.key_id + R"(":")" +
                                      earlier.public_hex() + R"(",")" + signer_.key_id + R"(":")" +
                                      signer_.public_hex() +
                                      R"("},"revoked":["rel-primary-2026"],"channel":"beta"})");
  const ReleaseTrust t =
      load_release_trust_with(builtins, dir_ / "release-keys.json", 3, kNowMs, log_);
  EXPECT_EQ(t.channel, "beta");
  EXPECT_EQ(t.revoked, (std::set<std::string>{"rel-primary-2026"}));
  EXPECT_EQ(t.keys.at(signer_.key_id), signer_.secret.public_key());

  // Version 4 is above the held 3 and "beta" is the file's channel, so the signing key alone
  // decides the verdict.
  auto verdict = [&](const ReleaseSigner& by) {
    auto r = verify_signed_release(by.release(by.metadata("bytes", 4, "beta")), t);
    return r.ok() ? std::string("accepted") : r.error().to_string();
  };
  EXPECT_EQ(verdict(primary), "revoked signing key id rel-primary-2026");
  EXPECT_EQ(verdict(recovery), "accepted");
  EXPECT_EQ(verdict(signer_), "accepted");
  // The id is known, so the lookup succeeds and finds the later key. The earlier key's signature
  // then fails against it, instead of being reported as an unknown key.
  EXPECT_EQ(verdict(earlier), "signature did not verify");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LoadTrust, ABadBuiltInKeyIsSkippedWithALine) {
  // "00" is one byte and cannot be a key. The second entry is a real one, to show that a bad
  // neighbour does not cost it its place.
  const BuiltinReleaseKey builtins[] = {{"rel-primary-2026", "00"},
                                        {"rel-recovery-2026", builtin_release_keys()[1].hex}};
  ReleaseTrust t = load_release_trust_with(builtins, dir_ / "none.json", 0, 0, log_);
  EXPECT_EQ(t.keys.size(), 1u);
  EXPECT_EQ(t.keys.count("rel-recovery-2026"), 1u);
  // The "builtin:" part separates a bad built-in key from a bad key in the file, which is logged
  // with its id alone.
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"RELEASE_KEY_BAD:builtin:rel-primary-2026" + kBad}));
}

}  // namespace
}  // namespace qel::daemon
