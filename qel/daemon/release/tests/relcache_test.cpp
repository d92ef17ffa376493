// The release cache: what counts as staged, how stages replace each other, and the status files.
#include "qel/daemon/release/relcache.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "qel/base/read_file.hpp"
#include "qel/daemon/testing/release_signer.hpp"
#include "testing/planted_fifo.hpp"
#include "testing/returns_within.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

// Drives ReleaseCache against a real directory and checks both what its accessors return and which
// files lie on disk. A test stages a single release or an update set, from bytes or from a pulled
// file, then reads it back through the staged accessors; removing, planting or relinking files by
// hand between those calls shows which of them the answers depend on. Staging one kind clears what
// the other left behind, so the order of the stage calls within a test matters. Signatures here
// are arbitrary text, since staging does not verify them.
std::vector<uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// A failed read comes back as its message in angle brackets, so a comparison fails with the reason
// in its output and no error value is dereferenced.
std::string file_text(const fs::path& path) {
  auto text = read_whole_file(path);
  return text.ok() ? *text : "<" + text.error().message + ">";
}

// The empty product_version is deliberate input: the accessor has to report it as none, although
// the key is present.
const SignedRelease kSingle{R"({"version":7,"channel":"stable","product_version":""})", "ab"};
// Two platforms, so that a test can supply the file of one and leave the other missing. The slash
// and the space in "p/one two" cannot both pass into a file name unchanged, which exercises the
// mapping to a stem.
const SignedUpdateSet kSet{
    R"({"version":8,"channel":"beta","expires_at_ms":1,"key_id":"k","product_version":"1.4.2",)"
    R"("artifacts":{"p/one two":{"artifact_sha256":"aa","brain_ipc_version":1,"broker_resource_abi":1},)"
    R"("p2":{"artifact_sha256":"bb","brain_ipc_version":1,"broker_resource_abi":1}}})",
    "cd"};

// Both helpers name the same "releases" directory, so a file changed through path() is one that
// the cache reads.
class Cache : public testing::Test {
 protected:
  ReleaseCache cache() const { return ReleaseCache::at(dir_ / "releases"); }
  fs::path path(const std::string& name) const { return dir_.path() / "releases" / name; }

  ScratchDir dir_;
};

TEST_F(Cache, AnEmptyOrMissingCacheHasNothing) {
  // The missing directory has to come first: once the second pass has created it, it stays for the
  // rest of the test.
  for (bool create : {false, true}) {
    if (create) fs::create_directories(path(""));
    ReleaseCache c = cache();
    EXPECT_FALSE(c.staged());
    EXPECT_FALSE(c.staged_version());
    EXPECT_FALSE(c.staged_channel());
    EXPECT_FALSE(c.staged_product_version());
    EXPECT_FALSE(c.last_outcome());
    EXPECT_FALSE(c.applied_version());
    auto artifact = c.read_staged_artifact("any");
    ASSERT_FALSE(artifact.ok());
    EXPECT_EQ(artifact.error().message, "no complete staged update");
    // The kind is checked as well as the text, so a caller can tell nothing staged from other I/O
    // failures without matching the message.
    EXPECT_EQ(artifact.error().kind, IoKind::NotFound);
    EXPECT_FALSE(c.read_artifact().ok());
  }
}

TEST_F(Cache, ASingleReleaseIsStagedOnlyWithItsArtifact) {
  ReleaseCache c = cache();
  ASSERT_TRUE(c.stage(kSingle, bytes("exe")).ok());
  // Pins the record byte for byte. The metadata is kept as an escaped string, not as nested JSON,
  // so the exact text that was signed can be recovered from it.
  EXPECT_EQ(file_text(path("release.json")),
            "{\n  \"metadata_json\": \"{\\\"version\\\":7,\\\"channel\\\":\\\"stable\\\","
            "\\\"product_version\\\":\\\"\\\"}\",\n  \"signature_hex\": \"ab\"\n}");
  auto staged = c.staged();
  ASSERT_TRUE(staged);
  EXPECT_FALSE(staged->is_set());
  EXPECT_EQ(staged->metadata_json(), kSingle.metadata_json);
  EXPECT_EQ(staged->signature_hex(), "ab");
  EXPECT_EQ(c.staged_version(), 7u);
  EXPECT_EQ(c.staged_channel(), "stable");
  EXPECT_EQ(c.staged_product_version(), std::nullopt);  // empty counts as none
  // A single release has one artifact for whatever platform is asked, so the name passed here has
  // no effect.
  EXPECT_EQ(*c.read_staged_artifact("ignored"), bytes("exe"));

  // The record is still on disk after this. A record without its artifact counts as nothing
  // staged, and the version goes with it.
  fs::remove(path("artifact.bin"));
  EXPECT_FALSE(c.staged());
  EXPECT_FALSE(c.staged_version());
}

TEST_F(Cache, MetadataThatIsNotJsonStillStagesASingleRelease) {
  ReleaseCache c = cache();
  // Being staged depends on the record and the artifact, not on the metadata's meaning. Only the
  // values that would be read out of the metadata are absent.
  ASSERT_TRUE(c.stage(SignedRelease{"not json", "00"}, bytes("x")).ok());
  ASSERT_TRUE(c.staged());
  EXPECT_FALSE(c.staged()->is_set());
  EXPECT_FALSE(c.staged_version());
  EXPECT_FALSE(c.staged_channel());
}

TEST_F(Cache, ASetIsStagedWhenOneOfItsPlatformsFilesIsPresent) {
  ReleaseCache c = cache();
  // Only one of the set's two platforms is given a file, and that is enough for the set to count
  // as staged.
  ASSERT_TRUE(c.stage_set(kSet, {{"p/one two", bytes("one")}}).ok());
  EXPECT_TRUE(fs::exists(path("artifacts/p_one_two.bin")));
  auto staged = c.staged();
  ASSERT_TRUE(staged);
  EXPECT_TRUE(staged->is_set());
  EXPECT_EQ(c.staged_version(), 8u);
  EXPECT_EQ(c.staged_channel(), "beta");
  EXPECT_EQ(c.staged_product_version(), "1.4.2");
  EXPECT_EQ(*c.read_staged_artifact("p/one two"), bytes("one"));
  // A platform of the set whose file is missing reads as the file's error.
  EXPECT_FALSE(c.read_staged_artifact("p2").ok());

  // This was the last file of any platform in the set, as p2 never had one, so the set stops being
  // staged although its record remains.
  fs::remove(path("artifacts/p_one_two.bin"));
  EXPECT_FALSE(c.staged());
}

TEST_F(Cache, StagesReplaceEachOthersArtifacts) {
  ReleaseCache c = cache();
  // Set after single: artifact.bin and platform.json go.
  ASSERT_TRUE(c.stage(kSingle, bytes("single")).ok());
  fs::path platform_json = path("platform.json");
  // Planted by hand so that its removal by the next stage can be seen. The temporary stream closes
  // at the end of the statement, before the cache looks.
  std::ofstream(platform_json) << "{}";
  ASSERT_TRUE(c.stage_set(kSet, {{"p2", bytes("two")}}).ok());
  EXPECT_FALSE(fs::exists(path("artifact.bin")));
  EXPECT_FALSE(fs::exists(platform_json));
  EXPECT_TRUE(c.staged()->is_set());
  // read_artifact serves the single release's file and does not fall back to a file of the set.
  EXPECT_FALSE(c.read_artifact().ok());

  // A later set keeps files of platforms it does not name.
  ASSERT_TRUE(c.stage_set(kSet, {{"p/one two", bytes("one")}}).ok());
  // p2.bin comes from the earlier stage_set call; the second call supplied bytes for "p/one two"
  // alone.
  EXPECT_TRUE(fs::exists(path("artifacts/p2.bin")));

  // Single after set: the whole artifacts directory goes.
  std::ofstream(platform_json) << "{}";
  ASSERT_TRUE(c.stage(kSingle, bytes("single")).ok());
  EXPECT_FALSE(fs::exists(path("artifacts")));
  EXPECT_FALSE(fs::exists(platform_json));
  EXPECT_FALSE(c.staged()->is_set());
  EXPECT_EQ(*c.read_artifact(), bytes("single"));
}

TEST_F(Cache, StagingFromAFileMovesItIn) {
  ReleaseCache c = cache();
  // The pulled file lies outside the releases directory, as a finished download would. After
  // staging, its old path must be gone and its bytes must be the artifact.
  fs::path pulled = dir_.write("scratch/pull-1.artifact", "pulled bytes");
  ASSERT_TRUE(c.stage_file(kSingle, pulled).ok());
  EXPECT_FALSE(fs::exists(pulled));
  EXPECT_EQ(*c.read_artifact(), bytes("pulled bytes"));

  fs::path pulled_set = dir_.write("scratch/pull-2.artifact", "set bytes");
  // Staging a set from a file clears the single release's artifact just as staging it from bytes
  // does.
  ASSERT_TRUE(c.stage_set_file(kSet, "p2", pulled_set).ok());
  EXPECT_FALSE(fs::exists(pulled_set));
  EXPECT_FALSE(fs::exists(path("artifact.bin")));
  EXPECT_EQ(*c.read_staged_artifact("p2"), bytes("set bytes"));
}

// Any other byte becomes one underscore. "../.." turns into ".._..", which has no separator left
// and so cannot climb out of the artifacts directory. The mapping works on bytes, not characters:
// the two-byte UTF-8 letter in the last case gives two underscores.
TEST(PlatformFileStem, KeepsLettersDigitsDashDotAndUnderscore) {
  EXPECT_EQ(platform_file_stem("x86_64-pc-windows-msvc"), "x86_64-pc-windows-msvc");
  EXPECT_EQ(platform_file_stem("x86_64-unknown-linux-gnu"), "x86_64-unknown-linux-gnu");
  EXPECT_EQ(platform_file_stem("a/b c"), "a_b_c");
  EXPECT_EQ(platform_file_stem("../.."), ".._..");
  EXPECT_EQ(platform_file_stem("\xc3\xa9"), "__");
}

TEST_F(Cache, OutcomeAndAppliedFiles) {
  ReleaseCache c = cache();
  ASSERT_TRUE(c.record_outcome("staged").ok());
  EXPECT_EQ(file_text(path("last-outcome.json")), R"({"outcome":"staged"})");
  EXPECT_EQ(c.last_outcome(), "staged");
  // A second outcome replaces the first; no history is kept.
  ASSERT_TRUE(c.record_outcome("rejected:signature did not verify").ok());
  EXPECT_EQ(c.last_outcome(), "rejected:signature did not verify");

  // Malformed JSON, a wrong type and a negative version all read as no value, not as an error. The
  // one valid row shows that applied.json is being read at all.
  struct Case {
    const char* file;
    std::string text;
    bool has_value;
  } cases[] = {
      {"last-outcome.json", R"({"outcome":5})", false},
      {"last-outcome.json", "{", false},
      {"applied.json", R"({"version":4})", true},
      {"applied.json", R"({"version":"4"})", false},
      {"applied.json", R"({"version":-1})", false},
      {"applied.json", R"([4])", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    std::ofstream(path(k.file), std::ios::trunc) << k.text;
    // Each status file has its own accessor, so the file's name picks which one to ask.
    const bool has = std::string(k.file) == "applied.json" ? c.applied_version().has_value()
                                                           : c.last_outcome().has_value();
    EXPECT_EQ(has, k.has_value);
  }
  std::ofstream(path("applied.json"), std::ios::trunc) << R"({"version":4})";
  EXPECT_EQ(c.applied_version(), 4u);
}

// The cache's files are only ever what the cache wrote: a FIFO under one of their names is
// nothing, at once, and a record reached through a link is not the staged one.
TEST_F(Cache, AFifoInTheCacheStallsNoReader) {
  using namespace std::chrono_literals;
  ReleaseCache c = cache();
  ASSERT_TRUE(c.stage(kSingle, bytes("exe")).ok());
  const struct {
    const char* file;
    // True when each accessor that depends on the file reports nothing.
    std::function<bool()> reads_nothing;
  } cases[] = {
      {"release.json", [&] { return !c.staged() && !c.staged_version(); }},
      {"last-outcome.json", [&] { return !c.last_outcome(); }},
      {"applied.json", [&] { return !c.applied_version(); }},
      {"artifact.bin", [&] { return !c.open_artifact().ok() && !c.read_artifact().ok(); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    // The real file waits here while the FIFO takes its name. Clearing the path first means that a
    // file found here afterwards belongs to this pass; the two status files were never written, so
    // they leave nothing to restore.
    const auto kept = dir_.path() / "kept";
    fs::remove(kept);
    if (fs::exists(path(k.file))) fs::rename(path(k.file), kept);
    {
      test_support::PlantedFifo fifo(path(k.file));
      bool nothing = false;
      // Opening a FIFO for reading normally blocks until a writer appears, hence the time limit.
      // The last callable releases waiting readers so that a stalled one can finish. `nothing`
      // starts false, so a reader that never answers fails the next check too.
      EXPECT_TRUE(test_support::returns_within(
          1s, [&] { nothing = k.reads_nothing(); }, [&] { fifo.release_waiters(); }));
      EXPECT_TRUE(nothing);
    }
    // The name has to be free before the real file is moved back, or later cases would run against
    // a damaged cache.
    fs::remove(path(k.file));
    if (fs::exists(kept)) fs::rename(kept, path(k.file));
  }
  EXPECT_TRUE(c.staged()) << "the cache is as it was";
}

TEST_F(Cache, ARecordReachedThroughALinkIsNotStaged) {
  ReleaseCache c = cache();
  ASSERT_TRUE(c.stage(kSingle, bytes("exe")).ok());
  // The record's content and the artifact stay as they were; only the way the record is reached
  // changes, so the link alone must account for the refusal.
  fs::rename(path("release.json"), dir_.path() / "release.json");
  fs::create_symlink(dir_.path() / "release.json", path("release.json"));
  EXPECT_FALSE(c.staged());
  EXPECT_FALSE(c.read_staged_artifact("any").ok());
}

}  // namespace
}  // namespace qel::daemon
