// The pieces of propagation that need no peer: the offer filter, the intake of a pulled
// artifact, and the debug forms that status lines print.
#include <gtest/gtest.h>

#include "qel/base/read_file.hpp"
#include "qel/daemon/release/pull.hpp"
#include "qel/daemon/release/serve.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;

// Checks the offer filter, the version floor and the artifact intake directly, with hand-written
// metadata and a scratch directory in place of a peer. The filter and the floor guard the same
// rule from both ends: a puller asks with its floor, and a server offers what is above the number
// asked. The intake then covers the life of a pulled file, from the first chunk through the digest
// to being taken or removed.
TEST(OfferForQuery, OffersANewerReleaseOnTheSameChannelReadAsItsStoredKind) {
  // The expiry of 1 and the signature "s" could not pass verification, yet this release is offered
  // at version 5 against 4: the filter looks at neither.
  const std::string single =
      R"({"version":5,"channel":"stable","expires_at_ms":1,"key_id":"k",)"
      R"("artifact_sha256":"aa","brain_ipc_version":1,"broker_resource_abi":1})";
  const std::string set = R"({"version":5,"channel":"stable","expires_at_ms":1,"key_id":"k",)"
                          R"("artifacts":{}})";
  struct Case {
    const char* name;
    StagedRelease staged;
    uint64_t current;
    std::string channel;
    bool offered;
  } cases[] = {
      {"newer single", {SignedRelease{single, "s"}}, 4, "stable", true},
      {"same version", {SignedRelease{single, "s"}}, 5, "stable", false},
      {"channel differing in case", {SignedRelease{single, "s"}}, 0, "Stable", false},
      {"newer set", {SignedUpdateSet{set, "s"}}, 4, "stable", true},
      // Each is read as the kind it was stored as.
      {"set stored as single", {SignedRelease{set, "s"}}, 0, "stable", false},
      {"single stored as set", {SignedUpdateSet{single, "s"}}, 0, "stable", false},
      {"not JSON", {SignedRelease{"{", "s"}}, 0, "stable", false},
  };
  for (const auto& c : cases) {
    auto offer = offer_for_query(c.staged, c.current, c.channel);
    EXPECT_EQ(offer.has_value(), c.offered) << c.name;
    if (offer) {
      // The offer must repeat the stored text unchanged, since the signature covers that exact
      // text and a rewritten one would no longer verify.
      EXPECT_EQ(offer->metadata_json, c.staged.metadata_json()) << c.name;
      EXPECT_EQ(offer->signature_hex, "s") << c.name;
    }
  }
}

TEST(ReleaseFloorVersion, IsTheLargerOfThePinnedChannelsStageAndTheAppliedVersion) {
  test_support::ScratchDir dir;
  const ReleaseCache cache = ReleaseCache::at(dir / "releases");
  EXPECT_EQ(release_floor_version(cache, "stable"), 0u);
  ASSERT_TRUE(cache.stage(SignedRelease{R"({"version":7,"channel":"beta"})", "s"}, {}).ok());
  // A release staged for another channel never holds back the pinned one.
  EXPECT_EQ(release_floor_version(cache, "stable"), 0u);
  EXPECT_EQ(release_floor_version(cache, "beta"), 7u);
  // The applied version carries no channel, so it raises the floor for both: max(0, 9) for stable
  // and max(7, 9) for beta. The file is changed under the same cache object, so the floor must be
  // read anew at each call. With 3 applied, beta falls back to its staged 7.
  dir.write("releases/applied.json", R"({"version":9})");
  EXPECT_EQ(release_floor_version(cache, "stable"), 9u);
  EXPECT_EQ(release_floor_version(cache, "beta"), 9u);
  dir.write("releases/applied.json", R"({"version":3})");
  EXPECT_EQ(release_floor_version(cache, "beta"), 7u);
}

net::PlacedChunk placed(uint64_t offset, std::string_view bytes) {
  return {offset, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

TEST(ArtifactIntake, DigestsWhatItWritesAndRemovesWhatIsNotTaken) {
  test_support::ScratchDir dir;
  const fs::path path = dir / "pull-1.artifact";
  {
    ArtifactIntake intake(path);
    EXPECT_FALSE(fs::exists(path));  // nothing until the first chunk
    ASSERT_TRUE(intake.append(placed(0, "hello ")).ok());
    ASSERT_TRUE(intake.append(placed(6, "world")).ok());
    // The total must equal the bytes received: 6 for "hello " and 5 for "world" make 11.
    auto digest = intake.finish(11);
    ASSERT_TRUE(digest.ok()) << digest.error().message;
    EXPECT_EQ(*digest, sha256_hex("hello world"));
    // Read while the intake is still alive, so finish must have written everything out before it
    // returns.
    EXPECT_EQ(read_whole_file(path).value_or("?"), "hello world");
  }
  // A good digest alone does not keep the file. Without taken() the intake removes it when it goes
  // out of scope.
  EXPECT_FALSE(fs::exists(path));

  {
    ArtifactIntake empty(path);
    // With no chunk there was no file yet, so finish has to create it; otherwise an empty artifact
    // would leave nothing to rename.
    auto digest = empty.finish(0);
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(*digest, sha256_hex(""));
    EXPECT_TRUE(fs::exists(path));
    fs::rename(path, dir / "kept");
    // Called after the rename, when the file has its new owner and the intake must give up its
    // claim to the old path.
    empty.taken();
  }
  EXPECT_TRUE(fs::exists(dir / "kept"));

  {
    ArtifactIntake refused(path);
    ASSERT_TRUE(refused.append(placed(0, "abc")).ok());
    // The byte at offset 2 is already "c", so the overlap would change nothing. It is refused all
    // the same, and the count stays at 3.
    auto overlap = refused.append(placed(2, "c"));
    ASSERT_FALSE(overlap.ok());
    EXPECT_EQ(overlap.error().kind, IoKind::InvalidData);
    EXPECT_EQ(refused.received(), 3u);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(PropagateOutcome, DebugForms) {
  EXPECT_EQ(ServeOutcome{ServeOutcome::Served{42}}.debug_form(), "Served { bytes: 42 }");
  EXPECT_EQ(ServeOutcome{ServeOutcome::UpToDate{}}.debug_form(), "UpToDate");
  EXPECT_EQ(ServeOutcome{ServeOutcome::Refused{}}.debug_form(), "Refused");
  // Quotes and the newline are escaped, so an error text cannot break a status line in two.
  EXPECT_EQ(ServeOutcome{ServeOutcome::Failed{"open \"a\": gone\n"}}.debug_form(),
            "Failed(\"open \\\"a\\\": gone\\n\")");
  EXPECT_EQ(ServeOutcome{ServeOutcome::Detached{}}.debug_form(), "Detached");
  EXPECT_EQ(ServeOutcome{ServeOutcome::StatusServed{}}.debug_form(), "StatusServed");
  EXPECT_EQ(PullOutcome{PullOutcome::UpToDate{}}.debug_form(), "UpToDate");
  EXPECT_EQ(
      PullOutcome{PullOutcome::Rejected{ReleaseError{ReleaseError::BadSignature{}}}}.debug_form(),
      "Rejected(\"signature did not verify\")");
  const PullOutcome staged{PullOutcome::Staged{CompatCheck{0, 1, CompatClass::BrokerCompatible}}};
  EXPECT_EQ(staged.debug_form(),
            "Staged(CompatCheck { brain_ipc_version: 0, broker_resource_abi: 1, class: "
            "BrokerCompatible })");
}

}  // namespace
}  // namespace qel::daemon
