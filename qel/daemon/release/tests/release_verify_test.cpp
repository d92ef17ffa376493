// Verifying signed releases: the fixed order of the checks, the signature's exact coverage of
// the metadata text, the strictness of keys and signatures, and artifact digests.
#include "qel/daemon/release/release_verify.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "qel/base/hex.hpp"
#include "qel/daemon/testing/release_signer.hpp"

namespace qel::daemon {
namespace {

using release_test::kNowMs;
using release_test::ReleaseSigner;

// Signs releases and update sets with generated keys, alters them or the trust policy, and
// compares the verifier's answer as text. Metadata changed before signing carries a valid
// signature and reaches the later checks; text changed after signing is meant to fail at parsing
// or at the signature. Because an error names the check that raised it, an input with two faults
// shows which check runs first. The later tests cover the JSON form of the metadata, artifact
// digests and the hex decoder that keys and signatures pass through.
std::string text_of(const Result<ReleaseMetadata, ReleaseError>& r) {
  return r.ok() ? "ok" : r.error().to_string();
}

class VerifyRelease : public testing::Test {
 protected:
  // The channel is left at its default, which the cases below see as "stable". Holding version 5
  // makes the fixture's version 6 the smallest acceptable one.
  ReleaseTrust trust() const {
    ReleaseTrust t;
    t.keys[signer_.key_id] = signer_.secret.public_key();
    t.keys["other-signer"] = other_.secret.public_key();
    t.current_version = 5;
    t.now_ms = kNowMs;
    return t;
  }
  ReleaseMetadata metadata() const { return signer_.metadata("artifact", 6); }

  ReleaseSigner signer_;
  // Trusted like signer_, but with its own secret, so a release can name a trusted key that did
  // not sign it.
  ReleaseSigner other_{Ed25519Secret::generate(), "other-signer"};
};

// Each case starts from a release of version 6 on "stable", signed by a trusted key, checked at
// kNowMs with version 5 held, and changes one or two things. The expected texts show which
// check caught it first.
TEST_F(VerifyRelease, ChecksRunInTheirOrder) {
  struct Case {
    const char* name;
    // Runs before signing, so the signature is valid for the changed metadata and the failure has
    // to come from a later check or from the key lookup.
    std::function<void(ReleaseMetadata&)> change_metadata;
    std::function<void(SignedRelease&)> change_signed;  // after signing
    std::function<void(ReleaseTrust&)> change_trust;
    std::string expected;
  };
  auto none_m = [](ReleaseMetadata&) {};
  auto none_s = [](SignedRelease&) {};
  auto none_t = [](ReleaseTrust&) {};
  // Together the two-fault rows fix the order: revoked id, unknown id, signature, channel, expiry,
  // version. Parsing comes before all of them, as the key id is read from the metadata. The key is
  // looked up by the id named, not by trying each trusted key, so a release naming "other-signer"
  // but signed by signer_ fails its signature.
  const Case cases[] = {
      {"accepted", none_m, none_s, none_t, "ok"},
      {"metadata is not a release", none_m,
       [](SignedRelease& s) { s.metadata_json = R"({"version":6})"; }, none_t,
       "malformed release: missing field `channel`"},
      {"metadata is not JSON", none_m, [](SignedRelease& s) { s.metadata_json = "{"; }, none_t,
       "malformed release: "},
      {"revoked and absent", [](ReleaseMetadata& m) { m.key_id = "gone"; }, none_s,
       [](ReleaseTrust& t) { t.revoked.insert("gone"); }, "revoked signing key id gone"},
      {"revoked with a valid signature", none_m, none_s,
       [](ReleaseTrust& t) { t.revoked.insert("test-signer"); },
       "revoked signing key id test-signer"},
      {"unknown key before a bad signature", [](ReleaseMetadata& m) { m.key_id = "stranger"; },
       [](SignedRelease& s) { s.signature_hex = std::string(128, '0'); }, none_t,
       "unknown signing key id stranger"},
      {"signed by another trusted key", [](ReleaseMetadata& m) { m.key_id = "other-signer"; },
       none_s, none_t, "signature did not verify"},
      {"bad signature before a wrong channel", [](ReleaseMetadata& m) { m.channel = "beta"; },
       [](SignedRelease& s) { s.signature_hex[0] = s.signature_hex[0] == 'a' ? 'b' : 'a'; }, none_t,
       "signature did not verify"},
      {"channel differing in case", [](ReleaseMetadata& m) { m.channel = "Stable"; }, none_s,
       none_t, "channel Stable does not match pinned stable"},
      {"wrong channel before expiry",
       [](ReleaseMetadata& m) {
         // Both the channel and the expiry are wrong here; the channel has to be the one reported.
         m.channel = "beta";
         m.expires_at_ms = 1;
       },
       none_s, none_t, "channel beta does not match pinned stable"},
      {"expiring exactly now", [](ReleaseMetadata& m) { m.expires_at_ms = kNowMs; }, none_s, none_t,
       "ok"},
      {"expired one ms ago", [](ReleaseMetadata& m) { m.expires_at_ms = kNowMs - 1; }, none_s,
       none_t, "release metadata expired (1800000000000 > 1799999999999)"},
      {"expiry before rollback",
       [](ReleaseMetadata& m) {
         // Expired and too old at once. Expiry is reported, so the version comparison must come
         // after it.
         m.expires_at_ms = 0;
         m.version = 1;
       },
       none_s, none_t, "release metadata expired (1800000000000 > 0)"},
      {"version equal to current", [](ReleaseMetadata& m) { m.version = 5; }, none_s, none_t,
       "rollback rejected: candidate 5 not greater than current 5"},
      {"older version", [](ReleaseMetadata& m) { m.version = 0; }, none_s, none_t,
       "rollback rejected: candidate 0 not greater than current 5"},
      {"upper-case signature", none_m,
       [](SignedRelease& s) {
         // Hex digits carry the same bytes in either case, so the signature still verifies.
         for (char& c : s.signature_hex) c = static_cast<char>(std::toupper(c));
       },
       none_t, "ok"},
      {"126-digit signature", none_m, [](SignedRelease& s) { s.signature_hex.resize(126); }, none_t,
       "malformed release: signature is 63 bytes, want 64"},
      {"127-digit signature", none_m, [](SignedRelease& s) { s.signature_hex.resize(127); }, none_t,
       "malformed release: hex length 127 is odd"},
      {"non-hex signature", none_m, [](SignedRelease& s) { s.signature_hex[5] = 'g'; }, none_t,
       "malformed release: non-hex byte 0x67"},
      {"non-hex digit outside ASCII", none_m,
       [](SignedRelease& s) { s.signature_hex.replace(0, 2, "\xc3\xa9"); }, none_t,
       "malformed release: non-hex byte 0xc3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies of the metadata and the trust policy for each row, so no change leaks into the
    // next. The steps must stay in this order: altering the metadata after signing would turn most
    // rows into signature failures.
    ReleaseMetadata m = metadata();
    c.change_metadata(m);
    SignedRelease s = signer_.release(m);
    c.change_signed(s);
    ReleaseTrust t = trust();
    c.change_trust(t);
    const std::string got = text_of(verify_signed_release(s, t));
    // A trailing space marks an expected text that is only a prefix. It is used for the JSON
    // syntax error, where the parser's own wording follows and is not pinned.
    if (c.expected.back() == ' ')
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    else
      EXPECT_EQ(got, c.expected);
  }
}

TEST_F(VerifyRelease, TheSignatureCoversTheExactText) {
  // Spacing, key order and undeclared keys are all part of what is signed.
  const std::string text =
      R"({ "channel": "stable", "version": 6, "expires_at_ms": 1800003600000, "key_id": "test-signer",)"
      R"( "artifact_sha256": "00", "brain_ipc_version": 1, "broker_resource_abi": 1,)"
      R"( "notes": {"undeclared": [1, 2]} })";
  // Signs the text as given, without building it from a metadata struct, which would lose the
  // spacing and the undeclared `notes`. Its expiry is 3,600,000 ms past the fixture's clock, and
  // version 6 is above the held 5.
  SignedRelease signed_release = signer_.signed_text(text);
  auto ok = verify_signed_release(signed_release, trust());
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->version, 6u);

  struct Case {
    const char* name;
    std::string from, to;
  } changes[] = {
      {"one changed space", "\"version\": 6", "\"version\":  6"},
      {"an undeclared key's value", "[1, 2]", "[1, 3]"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    SignedRelease changed = signed_release;
    // The first change leaves every JSON value the same and the second touches a key that the
    // metadata does not declare. Both must still break the signature, so verification has to use
    // the received text and not a re-serialised form. The searched text has to occur in the
    // metadata, or replace() throws.
    changed.metadata_json.replace(changed.metadata_json.find(c.from), c.from.size(), c.to);
    EXPECT_EQ(text_of(verify_signed_release(changed, trust())), "signature did not verify");
  }
}

TEST_F(VerifyRelease, NonCanonicalSignaturesDoNotVerify) {
  SignedRelease s = signer_.release(metadata());
  // The decoded signature is 64 bytes: R in the first 32 and the scalar S, little-endian, in the
  // last 32. Only S is altered below.
  auto bytes = decode_hex(s.signature_hex);
  ASSERT_TRUE(bytes.ok());
  // S + L, where L is the group order: the same point equation holds, but S is no longer
  // reduced, so a strict verifier refuses it.
  static constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                         0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                         0,    0,    0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0x10};
  // Byte-wise addition from the lowest byte up. For example, 0xff + 0xed gives 0x1ec: 0xec is
  // stored and 1 is carried into the next byte.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = (*bytes)[32 + i] + kOrder[i] + carry;
    (*bytes)[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  // A valid S is below L, and L is just over 2^252, so the sum stays under 2^254 and fits in 32
  // bytes. A carry left over would mean that the test had built some other number.
  ASSERT_EQ(carry, 0u);
  s.signature_hex = to_hex(*bytes);
  EXPECT_EQ(text_of(verify_signed_release(s, trust())), "signature did not verify");
}

TEST_F(VerifyRelease, UpdateSetsRunTheSameStepsAndLeaveArtifactsAlone) {
  // The set lists one platform, and not the one this test runs on. Verification must accept it all
  // the same: whether a platform has an artifact is asked afterwards, through artifact_for or the
  // digest check.
  UpdateSetMetadata m = signer_.set_metadata("some-other-platform", "bytes", 6);
  auto verified = verify_signed_update_set(signer_.update_set(m), trust());
  ASSERT_TRUE(verified.ok()) << verified.error().to_string();
  auto missing = verified->artifact_for(current_platform());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "no artifact for platform x86_64-unknown-linux-gnu");
  // The lookup fails before any digest is compared, so empty bytes give the missing-platform error
  // and not a mismatch.
  EXPECT_EQ(check_update_set_digest(*verified, current_platform(), {}).error().to_string(),
            "no artifact for platform x86_64-unknown-linux-gnu");

  // The set is signed again after this change, so the signature holds and the version check is
  // what refuses it: 5 is not greater than 5.
  m.version = 5;
  EXPECT_EQ(verify_signed_update_set(signer_.update_set(m), trust()).error().to_string(),
            "rollback rejected: candidate 5 not greater than current 5");
  // A single release is no update set: it has no artifacts.
  EXPECT_EQ(verify_signed_update_set(
                SignedUpdateSet{json::to_text(metadata()), std::string(128, '0')}, trust())
                .error()
                .to_string(),
            "malformed release: missing field `artifacts`");
}

TEST(UpdateSetMetadata, ArtifactsAreAMapWhoseRepeatedKeyKeepsItsLaterValue) {
  const std::string text =
      R"({"version":1,"channel":"c","expires_at_ms":2,"key_id":"k","artifacts":{)"
      R"("p":{"artifact_sha256":"aa","brain_ipc_version":1,"broker_resource_abi":1},)"
      R"("p":{"artifact_sha256":"bb","brain_ipc_version":2,"broker_resource_abi":3,"asset_name":null}},)"
      R"("provenance":{"git_commit":"abc","git_dirty":false},"product_version":null})";
  auto m = json::from_text<UpdateSetMetadata>(text);
  ASSERT_TRUE(m.ok()) << m.error().message;
  // The two "p" entries become one, and the later replaces the earlier as a whole: digest "bb"
  // with the ABI pair 2 and 3, nothing merged from the first.
  ASSERT_EQ(m->artifacts.size(), 1u);
  EXPECT_EQ(m->artifacts.at("p").artifact_sha256, "bb");
  EXPECT_EQ(m->artifacts.at("p").abi(), (AbiPair{2, 3}));
  // Optional members may be present or null: provenance is read here, while the null
  // product_version and asset_name do not fail the parse.
  EXPECT_EQ(m->provenance->git_commit, "abc");
  // Declared keys of the record itself may not repeat.
  auto twice = json::from_text<UpdateSetMetadata>(
      R"({"version":1,"version":2,"channel":"c","expires_at_ms":2,"key_id":"k","artifacts":{}})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message, "duplicate field `version`");
  // The array form holds the fields in order.
  auto array = json::from_text<ReleaseMetadata>(R"([7,"c",9,"k","ff",1,1])");
  ASSERT_TRUE(array.ok()) << array.error().message;
  EXPECT_EQ(array->version, 7u);
  // The array stops after its seven values, and the optional field beyond them reads as absent
  // instead of making the array too short.
  EXPECT_EQ(array->product_version, std::nullopt);
}

TEST(ArtifactDigest, ComparesWithoutRegardToCaseAndShowsTheSignedTextAsWritten) {
  const std::string artifact = "the artifact";
  const std::string lower = sha256_hex(artifact);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  ReleaseMetadata m;
  // The signed digest is upper case while the computed one is lower case, so a plain string
  // comparison would fail on the matching artifact.
  m.artifact_sha256 = upper;
  EXPECT_TRUE(check_release_digest(m, bytes_of(artifact)).ok());
  const std::string changed = "the artifacT";
  auto mismatch = check_release_digest(m, bytes_of(changed));
  ASSERT_FALSE(mismatch.ok());
  // The signed side keeps its upper case in the message, so it can be found as written in the
  // metadata; the actual side is shown in lower case.
  EXPECT_EQ(mismatch.error().to_string(),
            "artifact digest mismatch: signed " + upper + ", actual " + sha256_hex(changed));
  // An empty artifact is valid input: its digest is the hash of no bytes, and it is compared like
  // any other.
  EXPECT_TRUE(check_release_digest(ReleaseMetadata{.artifact_sha256 = sha256_hex("")}, {}).ok());
}

TEST(HexDecode, NamesTheFirstFault) {
  // The error names the first bad byte, as "zG" shows by reporting 0x7a and not the G. The byte is
  // printed without padding, so 0x01 appears as 0x1. A space is not skipped but refused as 0x20,
  // and empty text decodes to no bytes without an error.
  struct Case {
    std::string text;
    std::string expected;  // decoded bytes as lower hex, or the error
  } cases[] = {
      {"", ""},
      {"00fFaA", "00ffaa"},
      {"abc", "hex length 3 is odd"},
      {"0g", "non-hex byte 0x67"},
      {"g0", "non-hex byte 0x67"},
      {"zG", "non-hex byte 0x7a"},
      {std::string("0\x01", 2), "non-hex byte 0x1"},
      {"00 0", "non-hex byte 0x20"},
  };
  for (const auto& c : cases) {
    auto r = decode_hex(c.text);
    // Re-encoding gives lower case, which is why "00fFaA" is expected back as "00ffaa".
    EXPECT_EQ(r.ok() ? to_hex(*r) : r.error().to_string(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace qel::daemon
