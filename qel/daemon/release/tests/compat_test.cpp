// The last gate before staging: verification, digest, then the compatibility class.
#include "qel/daemon/release/compat.hpp"

#include <gtest/gtest.h>

#include "qel/daemon/release/release_verify.hpp"
#include "qel/daemon/testing/release_signer.hpp"

namespace qel::daemon {
namespace {

using release_test::kNowMs;
using release_test::ReleaseSigner;
using release_test::span_of;

// Classifies releases against this build's levels, first as bare version pairs and then through
// the whole gate with signed records. The fixture's helpers pass one artifact to the gate twice,
// as bytes and as a hex digest, and require both results to agree. They flatten the result to one
// string, the class name or the error text, which the tests compare. In the table an ABI of 0 or 2
// is breaking whatever the IPC version, while IPC 0, below the minimum of 1, is BrokerCompatible
// as long as the ABI matches.
TEST(CompatClass, ClassifiesAgainstThisBuildsLevels) {
  const CompatLevels levels = build_compat_levels();
  // The table below is worked out for levels 1, 1 and 1. Raising a level in the build fails here
  // first, and the expected classes must then be worked out again.
  EXPECT_EQ(levels.brain_ipc_version, 1u);
  EXPECT_EQ(levels.min_brain_ipc_version, 1u);
  EXPECT_EQ(levels.broker_resource_abi, 1u);
  struct Case {
    uint32_t brain_ipc_version, broker_resource_abi;
    std::string_view expected;
  } cases[] = {
      {1, 1, "BrainOnly"},      {2, 1, "BrainOnly"},      {0, 1, "BrokerCompatible"},
      {1, 2, "BrokerBreaking"}, {0, 0, "BrokerBreaking"},
  };
  for (const auto& c : cases) {
    CompatCheck check = check_compat_class(levels, {c.brain_ipc_version, c.broker_resource_abi});
    EXPECT_EQ(compat_class_name(check.compat_class), c.expected)
        << c.brain_ipc_version << "," << c.broker_resource_abi;
    // The check carries the release's own numbers, not the build's: for {2, 1} it must report 2.
    EXPECT_EQ(check.brain_ipc_version, c.brain_ipc_version);
    EXPECT_EQ(check.broker_resource_abi, c.broker_resource_abi);
  }
}

class OfferedRelease : public testing::Test {
 protected:
  // One known key and a fixed clock. No channel is set, so the default pin applies, which the
  // channel error below shows to be stable.
  ReleaseTrust trust() const {
    ReleaseTrust t;
    t.keys[signer_.key_id] = signer_.secret.public_key();
    t.now_ms = kNowMs;
    return t;
  }
  // Both forms must fail with the same text too, so a caller that hashes while writing reports
  // just what a check of bytes in memory would.
  std::string check_single(const SignedRelease& r, const std::string& artifact) const {
    auto whole = verify_offered_release(build_compat_levels(), r, span_of(artifact), trust());
    auto streamed =
        verify_offered_release_digest(build_compat_levels(), r, sha256_hex(artifact), trust());
    EXPECT_EQ(whole.ok(), streamed.ok());
    if (!whole.ok()) {
      EXPECT_EQ(whole.error().to_string(), streamed.error().to_string());
      return whole.error().to_string();
    }
    EXPECT_EQ(*whole, *streamed);
    return std::string(compat_class_name(whole->compat_class));
  }
  std::string check_set(const SignedUpdateSet& s, const std::string& artifact) const {
    auto whole = verify_offered_update_set(build_compat_levels(), s, current_platform(),
                                           span_of(artifact), trust());
    auto streamed = verify_offered_update_set_digest(build_compat_levels(), s, current_platform(),
                                                     sha256_hex(artifact), trust());
    EXPECT_EQ(whole.ok(), streamed.ok());
    if (!whole.ok()) return whole.error().to_string();
    EXPECT_EQ(*whole, *streamed);
    return std::string(compat_class_name(whole->compat_class));
  }

  ReleaseSigner signer_;
};

TEST_F(OfferedRelease, SingleReleasesPassVerificationThenDigestThenClass) {
  const std::string artifact = "release bytes";
  ReleaseMetadata m = signer_.metadata(artifact, 2);
  // BrokerBreaking is a successful result, not an error: the gate names the class, and what to do
  // about it is left to the caller.
  m.broker_resource_abi = 2;
  EXPECT_EQ(check_single(signer_.release(m), artifact), "BrokerBreaking");
  EXPECT_EQ(check_single(signer_.release(m), "release byteZ"), "artifact digest mismatch: signed " +
                                                                   m.artifact_sha256 + ", actual " +
                                                                   sha256_hex("release byteZ"));
  // A verification failure comes before the digest.
  m.channel = "beta";
  EXPECT_EQ(check_single(signer_.release(m), "release byteZ"),
            "channel beta does not match pinned stable");
}

TEST_F(OfferedRelease, UpdateSetsAreClassifiedByTheirPlatformsArtifact) {
  const std::string artifact = "set bytes";
  UpdateSetMetadata m = signer_.set_metadata(current_platform(), artifact, 2);
  m.artifacts[std::string(current_platform())].brain_ipc_version = 0;
  // ABI 7 would make the set BrokerBreaking if this foreign entry were read. The expected
  // BrokerCompatible comes from this platform's IPC version 0.
  m.artifacts["x86_64-pc-windows-msvc"] = UpdateArtifactMetadata{sha256_hex("other"), 1, 7, {}};
  EXPECT_EQ(check_set(signer_.update_set(m), artifact), "BrokerCompatible");
  // These bytes match the digest signed for the Windows entry and are still refused, because an
  // artifact is held against its own platform's digest.
  EXPECT_EQ(check_set(signer_.update_set(m), "other"), "artifact digest mismatch: signed " +
                                                           sha256_hex(artifact) + ", actual " +
                                                           sha256_hex("other"));
  // The Windows entry stays, so the set is not empty but has nothing for this platform. The
  // expected text spells out the Linux name, so it holds where current_platform() returns that
  // name.
  m.artifacts.erase(std::string(current_platform()));
  EXPECT_EQ(check_set(signer_.update_set(m), artifact),
            "no artifact for platform x86_64-unknown-linux-gnu");
}

// The signature covers a text that lists this platform twice, with two digests. Every reader
// takes the later listing, so only the artifact that one names is accepted.
TEST_F(OfferedRelease, AnUpdateSetListingThisPlatformTwiceOffersItsLaterArtifact) {
  const std::string earlier = "earlier bytes";
  const std::string later = "later bytes";
  const std::string platform(current_platform());
  auto listing = [](const std::string& artifact) {
    return R"({"artifact_sha256":")" + sha256_hex(artifact) +
           R"(","brain_ipc_version":1,"broker_resource_abi":1})";
  };
  // Written by hand because the artifacts member is a map and cannot hold one platform twice. The
  // text is signed as it stands, so the outcome rests on the repeated key and not on a bad
  // signature.
  const std::string text = R"({"version":2,"channel":"stable","expires_at_ms":)" +
                           std::to_string(kNowMs + 1000) + R"(,"key_id":")" + signer_.key_id +
                           R"(","artifacts":{")" + platform + R"(":)" + listing(earlier) + R"(,")" +
                           platform + R"(":)" + listing(later) + "}}";
  const SignedRelease signed_text = signer_.signed_text(text);
  const SignedUpdateSet set{signed_text.metadata_json, signed_text.signature_hex};
  EXPECT_EQ(check_set(set, earlier), "artifact digest mismatch: signed " + sha256_hex(later) +
                                         ", actual " + sha256_hex(earlier));
  EXPECT_EQ(check_set(set, later), "BrainOnly");
}

}  // namespace
}  // namespace qel::daemon
