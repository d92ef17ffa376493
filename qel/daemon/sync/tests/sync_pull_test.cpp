// The pulling side against servers of the test's making: chunks placed by offset, totals and
// limits checked, faults of the peer reported by kind, and only the branches asked for merged.
#include <gmock/gmock.h>

#include "qel/daemon/sync/tests/sync_fixture.hpp"
#include "qel/store/gitrun.hpp"

namespace qel::daemon::sync_test {
namespace {

using ::testing::ElementsAre;

// Two stores take part. The peer's is made on first use by peer_store() and fills the bundles,
// while puller_store() is the one that pull() imports into. A test builds its bundle first, gives
// fake_server() a script that answers the one request, and then looks at the pull's report, the
// puller's branches and the scratch directory.
class SyncPull : public SyncPair {
 protected:
  // A bundle made by a store of its own (the peer's), holding `branches` whole.
  std::string peer_bundle(const std::vector<std::string>& branches) {
    const fs::path path = dir_.path() / "peer.bundle";
    // The path is the same for each call, so a bundle left by an earlier one is cleared before the
    // new one is written.
    fs::remove(path);
    std::vector<store::WantedBranch> wanted;
    for (const auto& b : branches) wanted.push_back({b, std::nullopt});
    EXPECT_TRUE(peer_store().branches().create_bundle(path, wanted).ok());
    return read_text(path);
  }
  store::ContextStore& peer_store() {
    // Opened on first use, so a test without a peer store leaves no directory for it. The
    // reference stays good for the whole test because the optional is never reset.
    if (!peer_store_) peer_store_.emplace(open_store(dir_.path() / "peer"));
    return *peer_store_;
  }

  static IoStatus send(InboundStream& s, const SyncRecord& record, bool finish = false) {
    return s.send_record(record, finish);
  }
  static SyncRecord chunk(const std::string& sync_id, uint64_t offset, std::string_view bytes) {
    // The offset counts bytes of the bundle itself, not of the base64 text that carries them.
    return {SyncRecord::Chunk{sync_id, offset, b64_encode(bytes)}};
  }
  // The bundle in pieces of `piece` bytes, last piece first.
  static IoStatus send_reversed(InboundStream& s, const std::string& sync_id,
                                const std::string& bundle, size_t piece) {
    std::vector<uint64_t> offsets;
    // With 250 bytes and a piece of 100 the offsets are 0, 100 and 200. They go out as 200, 100,
    // 0, and substr() cuts the piece at 200 down to the 50 bytes left. `piece` must not be zero,
    // or this loop would not end.
    for (uint64_t at = 0; at < bundle.size(); at += piece) offsets.push_back(at);
    for (auto it = offsets.rbegin(); it != offsets.rend(); ++it)
      QEL_TRY(send(s, chunk(sync_id, *it, std::string_view(bundle).substr(*it, piece))));
    return {};
  }

  std::optional<store::ContextStore> peer_store_;
};

TEST_F(SyncPull, ChunksArrivingOutOfOrderArePlacedByOffset) {
  commit(peer_store(), "a-shared", {{"live-context.md", "from the peer"}});
  const std::string bundle = peer_bundle({"a-shared"});
  auto server = fake_server([&](InboundStream& s, const SyncRecord::Request& r) -> IoStatus {
    QEL_TRY(send_reversed(s, r.sync_id, bundle, 100));
    // The total is the length of the decoded bundle, which is what the puller compares its
    // received bytes with.
    return send(s, {SyncRecord::Done{r.sync_id, bundle.size(), {"a-shared"}}}, true);
  });
  auto report = pull({"a-shared"});
  ASSERT_TRUE(report.ok()) << report.error().message;
  // Waits for the script to end and shows that each of its sends went through, so the merge below
  // rests on the full exchange.
  ASSERT_TRUE(server.get().ok());
  ASSERT_EQ(report->merged.size(), 1u);
  // The puller had no such branch before, so it must end on the very commit the peer made, not on
  // a new one.
  EXPECT_EQ(tip(puller_store(), "a-shared"), tip(peer_store(), "a-shared"));
  EXPECT_TRUE(is_empty_dir(scratch()));
}

TEST_F(SyncPull, RecordsOfAnotherSyncIdAreIgnored) {
  commit(peer_store(), "a-shared", {{"live-context.md", "from the peer"}});
  const std::string bundle = peer_bundle({"a-shared"});
  auto server = fake_server([&](InboundStream& s, const SyncRecord::Request& r) -> IoStatus {
    // Each of the three foreign records would show if it were taken: this one in report->denied,
    // and the Err below as a refused pull.
    QEL_TRY(send(s, {SyncRecord::Deny{"other", {"a-shared"}, "x"}}));
    QEL_TRY(send(s, chunk("other", 0, "garbage that would break the bundle")));
    QEL_TRY(send(s, {SyncRecord::Err{"other", "not for you"}}));
    QEL_TRY(send(s, chunk(r.sync_id, 0, bundle)));
    return send(s, {SyncRecord::Done{r.sync_id, bundle.size(), {"a-shared"}}}, true);
  });
  auto report = pull({"a-shared"});
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_TRUE(report->denied.empty());
  EXPECT_EQ(report->merged.size(), 1u);
}

TEST_F(SyncPull, OnlyTheBranchesAskedForAreImportedAndMerged) {
  commit(peer_store(), "a-shared", {{"live-context.md", "asked for"}});
  commit(peer_store(), "p-extra", {{"x.md", "never asked for"}});
  // The bundle really holds both branches, so whatever keeps p-extra out has to be on the pulling
  // side.
  const std::string bundle = peer_bundle({"a-shared", "p-extra"});
  auto server = fake_server([&](InboundStream& s, const SyncRecord::Request& r) -> IoStatus {
    QEL_TRY(send(s, chunk(r.sync_id, 0, bundle)));
    // Done names a branch nobody asked for, and the wanted one twice. Neither may add an entry to
    // `merged`, which is checked to hold exactly one.
    return send(
        s, {SyncRecord::Done{r.sync_id, bundle.size(), {"p-extra", "a-shared", "a-shared"}}}, true);
  });
  auto report = pull({"a-shared"});
  ASSERT_TRUE(report.ok()) << report.error().message;
  ASSERT_EQ(report->merged.size(), 1u);
  EXPECT_EQ(report->merged[0].branch, "a-shared");
  EXPECT_FALSE(puller_store().branches().branch_exists("p-extra").value());
  // Not even fetched into the sync namespace.
  auto refs = store::run_git_checked(
      {"-C", puller_store().branches().repo().string(), "for-each-ref", "--format=%(refname)"},
      std::nullopt);
  ASSERT_TRUE(refs.ok());
  // Finding a-shared here proves that the listing does show fetched refs, which gives the absence
  // of p-extra on the next line its meaning.
  EXPECT_NE(refs->stdout_bytes.find("refs/qel-sync/a-shared"), std::string::npos);
  EXPECT_EQ(refs->stdout_bytes.find("p-extra"), std::string::npos);
  EXPECT_FALSE(fs::exists(puller_store().root() / "projects" / "extra"));
}

TEST_F(SyncPull, TheRequestCarriesTheTipsHeldHereInKeyOrderAndNoTipForBadNames) {
  const std::string mine = commit(puller_store(), "p-zeta", {{"z.md", "z"}});
  const std::string other = commit(puller_store(), "a-alpha", {{"a.md", "a"}});
  std::promise<SyncRecord::Request> seen;
  auto server = fake_server([&](InboundStream& s, const SyncRecord::Request& r) -> IoStatus {
    // A promise takes one value only, so this script relies on being run for a single request.
    seen.set_value(r);
    // A total of zero with no chunks and no refs is a complete answer, and the pull must succeed
    // on it.
    return send(s, {SyncRecord::Done{r.sync_id, 0, {}}}, true);
  });
  // Deliberately unsorted: two branches held here, one that does not exist and one whose name is
  // not valid.
  const std::vector<std::string> refs{"p-zeta", "a-missing", "a-../x", "a-alpha"};
  // Read after the commits above, so that only the git runs of the pull itself are counted.
  const size_t before = git_.count();
  auto report = pull(refs);
  ASSERT_TRUE(report.ok()) << report.error().message;
  const SyncRecord::Request r = seen.get_future().get();
  EXPECT_EQ(r.sync_id.rfind("pull-", 0), 0u);
  // The names travel as given, in the caller's order, with the missing and the bad one still among
  // them; only the tips are filtered.
  EXPECT_EQ(r.refs, refs);
  EXPECT_EQ(r.have_tips,
            (std::map<std::string, std::string>{{"a-alpha", other}, {"p-zeta", mine}}));
  EXPECT_EQ(git_.count(), before + 1);  // one listing of the tips, however many names
  EXPECT_TRUE(is_empty_dir(scratch()));
}

struct FaultCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  // What the server sends after the request; `bundle` is a valid bundle of a-shared.
  std::function<IoStatus(InboundStream&, const std::string& sync_id, const std::string& bundle)>
      script;
  IoKind kind;
  // "{size+1}" is filled in too, and an empty text means that only the kind is checked.
  std::string message;  // "{size}" stands for the bundle's length
};

std::vector<FaultCase> fault_cases() {
  using S = InboundStream;
  // The scripts that use this capture it by value, since they run long after this function has
  // returned.
  auto b64 = [](std::string_view s) { return b64_encode(s); };
  return {
      {"err_record",
       [](S& s, const std::string& id, const std::string&) {
         return s.send_record(SyncRecord{SyncRecord::Err{id, "bundle failed: disk full"}}, true);
       },
       IoKind::Other, "sync refused: bundle failed: disk full"},
      {"stream_ends_before_done",
       [](S& s, const std::string& id, const std::string& bundle) -> IoStatus {
         // All the bytes arrive, yet without a Done the pull must not take them as complete.
         QEL_TRY(s.send_record(SyncRecord{SyncRecord::Chunk{id, 0, b64_encode(bundle)}}));
         return s.finish();
       },
       IoKind::UnexpectedEof, "stream ended before Done"},
      {"total_above_bytes_received",
       [](S& s, const std::string& id, const std::string& bundle) -> IoStatus {
         QEL_TRY(s.send_record(SyncRecord{SyncRecord::Chunk{id, 0, b64_encode(bundle)}}));
         return s.send_record(SyncRecord{SyncRecord::Done{id, bundle.size() + 1, {"a-shared"}}},
                              true);
       },
       IoKind::UnexpectedEof, "bundle incomplete: {size} of {size+1} bytes"},
      {"total_below_bytes_received",
       [](S& s, const std::string& id, const std::string& bundle) -> IoStatus {
         QEL_TRY(s.send_record(SyncRecord{SyncRecord::Chunk{id, 0, b64_encode(bundle)}}));
         // More bytes than announced is the same fault as fewer: the total has to match exactly.
         return s.send_record(SyncRecord{SyncRecord::Done{id, 1, {"a-shared"}}}, true);
       },
       IoKind::UnexpectedEof, "bundle incomplete: {size} of 1 bytes"},
      {"a_hole_before_the_end",
       [](S& s, const std::string& id, const std::string& bundle) -> IoStatus {
         // The first ten bytes twice and the last ten: the length is right, the middle missing.
         const std::string head = bundle.substr(0, 10);
         QEL_TRY(s.send_record(SyncRecord{SyncRecord::Chunk{id, 0, b64_encode(head)}}));
         QEL_TRY(s.send_record(SyncRecord{SyncRecord::Chunk{id, 0, b64_encode(head)}}));
         // This chunk ends exactly at the bundle's length, so a check of the end alone would pass.
         // The message expects 20, not 30: ten bytes at the start, counted once though sent twice,
         // and ten at the end.
         QEL_TRY(s.send_record(SyncRecord{SyncRecord::Chunk{
             id, bundle.size() - 10, b64_encode(bundle.substr(bundle.size() - 10))}}));
         return s.send_record(SyncRecord{SyncRecord::Done{id, bundle.size(), {"a-shared"}}}, true);
       },
       IoKind::UnexpectedEof, "bundle incomplete: 20 of {size} bytes"},
      {"chunk_past_the_bundle_limit",
       [b64](S& s, const std::string& id, const std::string&) {
         // The offset is 1073741822, so three bytes would end at 1073741825, one past the limit.
         return s.send_record(
             SyncRecord{SyncRecord::Chunk{id, (uint64_t{1} << 30) - 2, b64("abc")}});
       },
       IoKind::InvalidData,
       "chunk at offset 1073741822 reaches past the limit of 1073741824 bytes"},
      {"offset_that_would_wrap",
       [b64](S& s, const std::string& id, const std::string&) {
         // Adding the length 3 to the largest 64-bit offset wraps round to 2, which would pass a
         // plain test of offset plus length against the limit.
         return s.send_record(SyncRecord{SyncRecord::Chunk{id, ~uint64_t{0}, b64("abc")}});
       },
       IoKind::InvalidData,
       "chunk at offset 18446744073709551615 reaches past the limit of 1073741824 bytes"},
      {"total_past_the_bundle_limit",
       [](S& s, const std::string& id, const std::string&) {
         // No chunk came, so the bundle is incomplete as well. The expected InvalidData shows that
         // the limit is tested before completeness.
         return s.send_record(SyncRecord{SyncRecord::Done{id, (uint64_t{1} << 30) + 1, {}}}, true);
       },
       IoKind::InvalidData, "total of 1073741825 bytes is over the limit of 1073741824 bytes"},
      {"chunk_that_is_no_base64",
       [](S& s, const std::string& id, const std::string&) {
         // The stream is not finished here, so the pull has to end because of the record itself.
         return s.send_record(SyncRecord{SyncRecord::Chunk{id, 0, "%%%"}});
       },
       IoKind::InvalidData, ""},
  };
}

class SyncPullFaults : public SyncPull, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SyncPullFaults, EndThePullWithTheirKindAndLeaveNoFile) {
  const FaultCase& c = GetParam();
  commit(peer_store(), "a-shared", {{"live-context.md", "from the peer"}});
  const std::string bundle = peer_bundle({"a-shared"});
  // The script's status is waited for at the end of the test but not checked, as the pull may be
  // over before the script is.
  auto server = fake_server([&](InboundStream& s, const SyncRecord::Request& r) {
    return c.script(s, r.sync_id, bundle);
  });
  auto report = pull({"a-shared"});
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind, c.kind) << report.error().message;
  std::string expected = c.message;
  // For a bundle of 500 bytes "{size} of {size+1}" becomes "500 of 501". Neither key is contained
  // in the other, so their order does not matter, and the values are digits only, so the inner
  // loop comes to an end.
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{size+1}", std::to_string(bundle.size() + 1)},
        {"{size}", std::to_string(bundle.size())}})
    for (size_t at; (at = expected.find(key)) != std::string::npos;)
      expected.replace(at, key.size(), value);
  if (!expected.empty()) {
    EXPECT_EQ(report.error().message, expected);
  }
  EXPECT_TRUE(is_empty_dir(scratch()));
  // A failed pull must not leave the branch behind, even where the whole bundle had arrived.
  EXPECT_FALSE(puller_store().branches().branch_exists("a-shared").value());
  (void)server.get();
}

// Each case becomes a test of its own, named by its `name`, so that a single fault can be run by
// filter.
INSTANTIATE_TEST_SUITE_P(Sync, SyncPullFaults, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncPull, APeerThatStallsIsAnOrdinaryFailureNeverATimeOut) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto server = fake_server([&](InboundStream& s, const SyncRecord::Request& r) -> IoStatus {
    // Gives the pull one record to read before the silence. It concerns a branch that was not
    // asked for.
    QEL_TRY(s.send_record(SyncRecord{SyncRecord::Deny{r.sync_id, {"x-y"}, "no"}}));
    released.wait();  // then nothing more until the test is done
    return s.finish();
  });
  // The read timeout also bounds the puller's own broker answering the stream's opening: kept
  // long enough for a loaded machine, it is still what ends the pull of a stalled peer.
  auto report = pull({"a-shared"}, 3s);
  // Comes before the assertions because a failing ASSERT leaves the test at once, and the script
  // would still be waiting. server.get() below needs it for the same reason.
  release.set_value();
  ASSERT_FALSE(report.ok());
  // The wait ends by a timeout, but the caller must see Other and not TimedOut.
  EXPECT_EQ(report.error().kind, IoKind::Other);
  EXPECT_THAT(report.error().message,
              ::testing::StartsWith("peer stalled: nothing on sync stream"));
  EXPECT_TRUE(is_empty_dir(scratch()));
  (void)server.get();
}

}  // namespace
}  // namespace qel::daemon::sync_test
