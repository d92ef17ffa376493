// Branch sync between two daemons over loopback QUIC: what the serving side answers (seen as raw
// records), and what the real puller makes of the real server's answers.
#include <gmock/gmock.h>

#include "qel/daemon/sync/tests/sync_fixture.hpp"

namespace qel::daemon::sync_test {
namespace {

using ::testing::ElementsAre;

SyncRecord::Request request(std::string sync_id, std::vector<std::string> refs,
                            std::map<std::string, std::string> have_tips = {}) {
  return {std::move(sync_id), std::move(refs), std::move(have_tips)};
}
// The denial text is filled in here, so every comparison with a whole deny record also checks that
// the server sent kSyncDenyMessage.
SyncRecord deny(std::string sync_id, std::vector<std::string> refs) {
  return {SyncRecord::Deny{std::move(sync_id), std::move(refs), std::string(kSyncDenyMessage)}};
}
SyncRecord done(std::string sync_id, uint64_t total, std::vector<std::string> refs = {}) {
  return {SyncRecord::Done{std::move(sync_id), total, std::move(refs)}};
}

// The chunks of an answer as (offset, length), in arrival order.
std::vector<std::pair<uint64_t, size_t>> chunk_spans(const std::vector<SyncRecord>& records) {
  std::vector<std::pair<uint64_t, size_t>> spans;
  for (const auto& r : records)
    if (auto* c = std::get_if<SyncRecord::Chunk>(&r.value))
      spans.emplace_back(c->offset, b64_decode(c->data_b64).value().size());
  return spans;
}

// Runs the real dispatcher around each test. The checks in TearDown therefore apply to every test
// built on this fixture, including those that expect denials: a serve that logs something or
// leaves its bundle behind fails the test that caused it.
class SyncServe : public SyncPair {
 protected:
  void SetUp() override { start_dispatcher(); }
  void TearDown() override {
    // Stopping comes first, so that the log and the scratch directory are not examined while the
    // dispatcher is still running. The base destructor stops it again, which covers tests that use
    // SyncPair directly.
    stop_dispatcher();
    // Every stream was served: the dispatcher reported nothing, and no bundle stayed behind.
    EXPECT_EQ(dispatch_log_->lines(), std::vector<std::string>{});
    EXPECT_TRUE(is_empty_dir(server_scratch()));
  }
};

TEST_F(SyncServe, AnUpToDateRequestIsOneDoneOfTotalZeroAndLeavesNoFile) {
  commit(server_store(), "p-proj", {{"plan.md", "v1"}});
  commit(server_store(), "a-shared", {{"live-context.md", "hello"}});
  const auto answer = exchange(request(
      "pull-7", {"p-proj", "a-shared"},
      {{"a-shared", tip(server_store(), "a-shared")}, {"p-proj", tip(server_store(), "p-proj")}}));
  EXPECT_EQ(answer, std::vector<SyncRecord>{done("pull-7", 0)});

  // The real puller: a first pull brings both, a second one finds nothing to do.
  auto first = pull({"p-proj", "a-shared"});
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_EQ(first->merged.size(), 2u);
  // The puller had no such branch before, so the merge has to create it.
  EXPECT_TRUE(first->merged[0].created);
  EXPECT_EQ(tip(puller_store(), "a-shared"), tip(server_store(), "a-shared"));
  auto second = pull({"p-proj", "a-shared"});
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_TRUE(second->merged.empty());
  EXPECT_TRUE(second->denied.empty());
  EXPECT_TRUE(is_empty_dir(scratch()));
}

TEST_F(SyncServe, DenialsComeFirstInRequestOrderAndVisibleBranchesStillTravel) {
  commit(server_store(), "a-bar", {{"x.md", "not synced anywhere"}});
  commit(server_store(), "p-proj", {{"plan.md", "v1"}});
  // x-foo fails on its prefix and a-bar because no sync list names its agent. Both share one deny
  // record, and the done record still follows, so an asker can always read on to a done.
  EXPECT_EQ(exchange(request("pull-1", {"x-foo", "a-bar"})),
            (std::vector<SyncRecord>{deny("pull-1", {"x-foo", "a-bar"}), done("pull-1", 0)}));

  auto report = pull({"x-foo", "p-proj", "a-bar", "p-missing-here"});
  ASSERT_TRUE(report.ok()) << report.error().message;
  // p-missing-here is in neither list: as a project name it is visible to a member, so it is not
  // denied, but the server has no such branch to send.
  EXPECT_THAT(report->denied, ElementsAre("x-foo", "a-bar"));
  ASSERT_EQ(report->merged.size(), 1u);
  EXPECT_EQ(report->merged[0].branch, "p-proj");
  EXPECT_FALSE(puller_store().branches().branch_exists("a-bar").value());
}

TEST_F(SyncServe, AStrangerIsDeniedEverythingAndATombstonedMemberTheProjects) {
  commit(server_store(), "p-proj", {{"plan.md", "v1"}});
  // The roster file is rewritten after SetUp started the dispatcher, so the denial also shows that
  // a membership change takes effect without a restart.
  roster_.add_tombstone(kSubnet, puller_.node_id(), "1");
  save_roster();
  auto report = pull({"p-proj", "a-shared"});
  ASSERT_TRUE(report.ok()) << report.error().message;
  // a-shared was never committed on the server, yet it is reported as denied: access is decided
  // without regard to whether the branch exists.
  EXPECT_THAT(report->denied, ElementsAre("p-proj", "a-shared"));
  EXPECT_TRUE(report->merged.empty());
}

TEST_F(SyncServe, HostileNamesAndTipsAreDeniedBeforeAnyGitChildStarts) {
  commit(server_store(), "a-shared", {{"live-context.md", "hello"}});
  commit(server_store(), "p-proj", {{"plan.md", "v1"}});
  // Taken after the commits, which start git children of their own; from here on only the exchange
  // could add to the count.
  const size_t before = git_.count();
  const auto answer =
      exchange(request("../../escape", {"a-../x", "-x", "p-", "a-shared", "p-proj", "a-x\n"},
                       {{"a-shared", "HEAD~1"}, {"p-proj", std::string(40, 'a') + "\n"}}));
  // a-shared and p-proj exist and are visible to the puller, so their malformed tips alone get
  // them refused. The sync id comes back exactly as sent, since it is reduced to safe characters
  // only for the file name.
  EXPECT_EQ(answer, (std::vector<SyncRecord>{
                        deny("../../escape", {"a-../x", "-x", "p-", "a-shared", "p-proj", "a-x\n"}),
                        done("../../escape", 0)}));
  EXPECT_EQ(git_.count(), before);
}

// The parameter is the wanted bundle size in bytes.
class ExactBundleSizes : public SyncServe, public ::testing::WithParamInterface<uint64_t> {
 protected:
  // A branch p-big whose bundle, asked for whole, is exactly `target` bytes: one file of random
  // bytes (which do not compress), its size adjusted until the bundle fits.
  void make_bundle_of(uint64_t target) {
    std::mt19937 random(7);
    std::string bytes;
    // The first guess leaves 400 bytes for what the bundle adds around the file; the loop corrects
    // whatever that misses.
    int64_t size = static_cast<int64_t>(target) - 400;
    for (int attempt = 0; attempt < 8; ++attempt) {
      // The store handle is dropped before its directory is deleted, and server_store() opens a
      // new one on the next call. Each attempt thus starts from an empty history, so the bundle
      // holds only the latest blob.
      server_store_.reset();
      fs::remove_all(server_files().context_root);
      bytes.resize(static_cast<size_t>(size));
      // Reseeding makes each attempt's bytes the same sequence, cut at a different length.
      // Together with the fixed commit dates this keeps the bundle size a matter of `size` alone.
      random.seed(7);
      for (char& c : bytes) c = static_cast<char>(random());
      commit(server_store(), "p-big", {{"blob.bin", bytes}});
      const fs::path probe = dir_.path() / "probe.bundle";
      fs::remove(probe);
      // No base tip is given for p-big, so the probe holds the whole branch, as does the bundle
      // for an asker who names no tip.
      ASSERT_TRUE(server_store().branches().create_bundle(probe, {{"p-big", std::nullopt}}).ok());
      const auto got = static_cast<int64_t>(fs::file_size(probe));
      if (got == static_cast<int64_t>(target)) return;
      // Shifts the file by the amount the bundle missed: for a target of 65536, a bundle of 65560
      // makes the next file 24 bytes smaller.
      size += static_cast<int64_t>(target) - got;
    }
    // FAIL only leaves this helper, so callers must wrap it in ASSERT_NO_FATAL_FAILURE or the test
    // would go on with a bundle of the wrong size.
    FAIL() << "no bundle of " << target << " bytes";
  }
};

TEST_P(ExactBundleSizes, GoInChunksOfAtMost64KiBPlacedByOffset) {
  const uint64_t target = GetParam();
  ASSERT_NO_FATAL_FAILURE(make_bundle_of(target));
  const auto answer = exchange(request("pull-9", {"p-big"}));
  // At 65536 bytes the bundle fills one chunk and no empty second one may follow; at 65537 a
  // second chunk carries the single byte left, at offset 65536.
  std::vector<std::pair<uint64_t, size_t>> expected{{0, 65536}};
  if (target > 65536) expected.emplace_back(65536, target - 65536);
  EXPECT_EQ(chunk_spans(answer), expected);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back(), done("pull-9", target, {"p-big"}));

  auto report = pull({"p-big"});
  ASSERT_TRUE(report.ok()) << report.error().message;
  ASSERT_EQ(report->merged.size(), 1u);
  EXPECT_EQ(tip(puller_store(), "p-big"), tip(server_store(), "p-big"));
  EXPECT_TRUE(is_empty_dir(scratch()));
}

INSTANTIATE_TEST_SUITE_P(Sync, ExactBundleSizes, ::testing::Values(65536u, 65537u));

TEST_F(SyncServe, TwoServesOfOneSyncIdAtOnceEachSendTheWholeBundle) {
  // 3 MiB of random bytes is 48 full chunks before the bundle's own overhead, so each answer runs
  // to at least 49.
  std::string big(3 << 20, 'x');
  std::mt19937 random(3);
  for (char& c : big) c = static_cast<char>(random());
  commit(server_store(), "p-big", {{"blob.bin", big}});
  // The async policy matters: a deferred call would run only at get(), after the other exchange
  // had finished, and the two serves would never overlap.
  auto one = std::async(std::launch::async, [&] { return exchange(request("same", {"p-big"})); });
  const auto two = exchange(request("same", {"p-big"}));
  const auto first = one.get();
  for (const std::vector<SyncRecord>* answer : {&first, &two}) {
    ASSERT_FALSE(answer->empty());
    const auto* last = std::get_if<SyncRecord::Done>(&answer->back().value);
    ASSERT_NE(last, nullptr);
    uint64_t sum = 0;
    // Each offset must equal the bytes received so far, which rules out gaps, repeats and chunks
    // out of order. The sum must then match the total in the done record.
    for (const auto& [offset, length] : chunk_spans(*answer)) {
      EXPECT_EQ(offset, sum);
      sum += length;
    }
    EXPECT_EQ(sum, last->total);
    // A bundle holds the random file and its own framing, so it must exceed the file's size; a
    // cut-off bundle with a matching total would fail here.
    EXPECT_GT(sum, big.size());
  }
}

TEST_F(SyncServe, ABranchOfAThousandFilesMovesAndAConflictLandsInConflicts) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 1000; ++i)
    files["notes/n" + std::to_string(i) + ".md"] = "note " + std::to_string(i) + "\n";
  // This version becomes the common ancestor. Both sides later change the same line of it, which
  // is what makes the second pull a conflict.
  files["shared.md"] = "base\n";
  commit(server_store(), "p-big", files);

  auto first = pull({"p-big"});
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_EQ(first->merged.size(), 1u);
  EXPECT_TRUE(first->merged[0].created);
  // The worktree of p-big lies under projects, with the prefix dropped from its name.
  const fs::path wt = puller_store().root() / "projects" / "big";
  EXPECT_EQ(read_text(wt / "notes" / "n999.md"), "note 999\n");

  commit(puller_store(), "p-big", {{"shared.md", "puller's edit\n"}});
  // new.md changes on the server only, so it shows that a conflict in one file does not hold back
  // the rest of the merge.
  commit(server_store(), "p-big", {{"shared.md", "server's edit\n"}, {"new.md", "new\n"}});
  auto second = pull({"p-big"});
  ASSERT_TRUE(second.ok()) << second.error().message;
  ASSERT_EQ(second->merged.size(), 1u);
  EXPECT_THAT(second->merged[0].conflicts, ElementsAre("shared.md"));
  EXPECT_THAT(collect_sync_conflicts(*second),
              ElementsAre(std::pair<std::string, std::string>("p-big", "shared.md")));
  // The puller's text stays in place, and the server's version is kept beside it as a copy under
  // .conflicts, so neither edit is lost.
  EXPECT_EQ(read_text(wt / "shared.md"), "puller's edit\n");
  EXPECT_EQ(read_text(wt / "new.md"), "new\n");
  const auto copies = store::ContextStore::conflict_copies(wt, "shared.md");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].parent_path().filename(), ".conflicts");
  EXPECT_EQ(read_text(copies[0]), "server's edit\n");
  // Even with a conflict the merge is committed and becomes the branch tip. The fallback "none"
  // can't equal a tip, so a missing merge commit fails the comparison.
  EXPECT_EQ(tip(puller_store(), "p-big"), second->merged[0].merge_commit.value_or("none"));
}

// The serving side on its own, with the test in the dispatcher's place.
TEST_F(SyncPair, AStreamThatEndsBeforeAnyRequestIsDetachedAfterAnEmptyFinish) {
  // The serve blocks until its peer has sent something, so it runs on a thread of its own while
  // the test thread plays the puller.
  auto served = std::async(std::launch::async, [this]() -> IoResult<SyncServeOutcome> {
    BrainConn link = server_.connect();
    const uint64_t id = QEL_TRY(await_inbound(link));
    return serve_sync(link, id, puller_.node_id(), 0, server_store(),
                      SyncAccessView::load(server_files().membership), server_scratch());
  });
  const uint64_t conn = dial();
  BrainConn link = puller_.connect();
  const uint64_t stream_id = link.net_stream_open(conn, next_op_++).value().stream_id;
  InboundStream stream = InboundStream::open(link, stream_id).value();
  // A record that is no request, then a request in the same data event: both dropped.
  ASSERT_TRUE(stream
                  .send_text(net::encode_ndjson_line(done("x", 0)) +
                                 net::encode_ndjson_line(SyncRecord{request("x", {"p-a"})}),
                             true)
                  .ok());
  // The leading done record is enough to end the serve: the valid request right behind it is not
  // acted on.
  EXPECT_EQ(text_of(served.get()), "Detached");
  auto reply = stream.next_bytes(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_FALSE(*reply);  // ended with nothing sent
}

// A request giving one branch's tip twice means its later tip: here the one the server holds,
// so the asker is up to date (the earlier tip would have made the server send the branch).
TEST_F(SyncPair, ARequestGivingABranchsTipTwiceIsServedForTheLaterTip) {
  const std::string held = commit(server_store(), "p-proj", {{"plan.md", "v1"}});
  auto served = std::async(std::launch::async, [this]() -> IoResult<SyncServeOutcome> {
    BrainConn link = server_.connect();
    const uint64_t id = QEL_TRY(await_inbound(link));
    return serve_sync(link, id, puller_.node_id(), 0, server_store(),
                      SyncAccessView::load(server_files().membership), server_scratch());
  });
  const uint64_t conn = dial();
  BrainConn link = puller_.connect();
  const uint64_t stream_id = link.net_stream_open(conn, next_op_++).value().stream_id;
  InboundStream stream = InboundStream::open(link, stream_id).value();
  // The line is written by hand because SyncRecord::Request keeps the tips in a std::map, which
  // can't hold one key twice. The first tip is well formed but unknown to the server, the second
  // is the real one.
  const std::string line = R"({"kind":"request","sync_id":"pull-3","refs":["p-proj"],)"
                           R"("have_tips":{"p-proj":")" +
                           std::string(40, 'a') + R"(","p-proj":")" + held + "\"}}\n";
  ASSERT_TRUE(stream.send_text(line, true).ok());
  // UpToDate rather than Sent shows that the later tip was used, and the empty denied list that
  // the repeated key is not treated as a broken request.
  EXPECT_EQ(text_of(served.get()), "UpToDate { denied: [] }");
  std::vector<SyncRecord> answer;
  for (;;) {
    auto record = stream.next_record<SyncRecord>(std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(record.ok()) << record.error().message;
    // A successful read without a record marks the end of the stream. The 20 second deadline is
    // renewed for each record.
    if (!*record) break;
    answer.push_back(std::move(**record));
  }
  EXPECT_EQ(answer, std::vector<SyncRecord>{done("pull-3", 0)});
}

TEST(SyncServeOutcomeForm, PrintsEachVariant) {
  // Branch names and failure texts are printed in quotes, with inner quotes escaped, so the form
  // stays unambiguous whatever they contain.
  const SyncServeOutcome sent{SyncServeOutcome::Sent{9, {"a-x"}, {"x-y"}}};
  EXPECT_EQ(sent.debug_form(), R"(Sent { bytes: 9, refs: ["a-x"], denied: ["x-y"] })");
  EXPECT_EQ(SyncServeOutcome{SyncServeOutcome::UpToDate{}}.debug_form(), "UpToDate { denied: [] }");
  EXPECT_EQ(SyncServeOutcome{SyncServeOutcome::Failed{"git \"x\""}}.debug_form(),
            R"(Failed("git \"x\""))");
  EXPECT_EQ(SyncServeOutcome{SyncServeOutcome::Detached{}}.debug_form(), "Detached");
}

TEST(SanitizeSyncId, KeepsLettersDigitsDashAndUnderscore) {
  EXPECT_EQ(sanitize_sync_id("pull-17"), "pull-17");
  // Replacement goes by character, not by byte: the two-byte letter gives one underscore, so after
  // the b the slash, that letter and the kept underscore make three.
  EXPECT_EQ(sanitize_sync_id("../a b/\xc3\xa9_Z"), "___a_b___Z");
  // The puller's own ids use only characters that are kept, so they appear unchanged in the
  // bundle's file name.
  EXPECT_EQ(pull_sync_id(17), "pull-17");
}

}  // namespace
}  // namespace qel::daemon::sync_test
