/*
 * Exercises NotifStore, a notification table in a SQLite file, through its own calls and through a
 * second raw connection to the same file. Rows enter by create, which draws an id from an
 * EpochCounter, or by merge and merge_all, which fold a received row into the stored one with the
 * same notif_id. The merge tests pin one rule: recipients, the surfaced stamp and the dismissed
 * flag can grow but not shrink, so copies may arrive in any order. Other tests damage stored data,
 * make an insert fail or race two handles, and check that errors are reported and earlier work
 * stays.
 */
#include "qel/store/notif.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "qel/base/read_file.hpp"
#include "qel/store/atomic_write.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::store {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

// Leaves dismissed, seen and last_surfaced_ms at their defaults, so merging a bare row over a
// stored one with the same id has nothing to add and must come back Unchanged. Several tests below
// lean on that.
NotifRow row(std::string id, uint64_t created, std::string subnet = "home") {
  NotifRow r;
  r.notif_id = std::move(id);
  r.subnet = std::move(subnet);
  r.kind = "consent";
  r.from_id = "node-a";
  r.body = "update available";
  r.created_ms = created;
  return r;
}

class NotifStoreTest : public ::testing::Test {
 protected:
  // Each call makes a new handle on the same path, so a test can close the store and come back to
  // its data. A non-void function cannot use ASSERT, hence EXPECT.
  NotifStore open() {
    auto store = NotifStore::open(dir_ / "identity" / "notifs.db");
    EXPECT_TRUE(store.ok()) << store.error().to_string();
    return std::move(store).value();
  }
  // Goes round the store's own checks to plant states it would not write itself. The store must
  // have been opened first, since that is what creates the notifs table. A failed ASSERT leaves
  // only this helper, not the calling test.
  void raw(const std::string& sql) {
    auto db = SqliteDb::open(dir_ / "identity" / "notifs.db");
    ASSERT_TRUE(db->exec(sql).ok()) << sql;
  }
  // Reads the column as raw text because the parsed set would hide both the stored order and
  // malformed content. A "?" stands for no text, which none of the expected values equals.
  std::string stored_seen(const std::string& id) {
    auto db = SqliteDb::open(dir_ / "identity" / "notifs.db");
    auto stmt = db->prepare("SELECT seen FROM notifs WHERE notif_id = ?1");
    (void)stmt->bind(1, id);
    (void)stmt->step();
    return stmt->column_text(0).value_or("?");
  }
  ScratchDir dir_;
};

TEST_F(NotifStoreTest, CreateTakesTheNextEpochAndListsOldestFirst) {
  auto store = open();
  EXPECT_TRUE(store.list_all("home")->empty());
  EXPECT_TRUE(store.list_undismissed("home")->empty());

  // The counter must accept the trailing newline: 41 is read, create takes 42 for the id, and the
  // file is rewritten as "42" without a newline.
  ASSERT_TRUE(write_atomic(dir_ / "epoch", "41\n").ok());
  auto counter = EpochCounter::open(dir_ / "epoch");
  auto made = store.create("abc", counter, "home", "consent", "me", "hello");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->notif_id, "abc:42");
  EXPECT_EQ(read_whole_file(dir_ / "epoch").value_or(""), "42");
  EXPECT_FALSE(made->dismissed);
  EXPECT_TRUE(made->seen.empty());
  EXPECT_EQ(made->last_surfaced_ms, 0u);

  // Both rows get created_ms 5 to force a tie. The row abc:42 is expected last, so create must
  // have stamped it later than 5; on a tie its id would sort first. The "elsewhere" row is the
  // oldest of all and would head the list if the subnet filter failed.
  ASSERT_TRUE(store.merge(row("n:9", 5)).ok());
  ASSERT_TRUE(store.merge(row("n:10", 5)).ok());
  ASSERT_TRUE(store.merge(row("other", 1, "elsewhere")).ok());
  auto all = store.list_all("home");
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].notif_id, "n:10");  // equal times: byte order of ids
  EXPECT_EQ((*all)[1].notif_id, "n:9");
  EXPECT_EQ((*all)[2].notif_id, "abc:42");
}

TEST_F(NotifStoreTest, CreateWithAStoredIdFailsAndKeepsTheCounterAdvanced) {
  auto store = open();
  ASSERT_TRUE(store.merge(row("abc:1", 1)).ok());
  // No epoch file exists yet, so the first number drawn is 1 and the id abc:1 collides with the
  // row merged above.
  auto counter = EpochCounter::open(dir_ / "epoch");
  auto made = store.create("abc", counter, "home", "k", "f", "b");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().code, 19);  // SQLITE_CONSTRAINT
  // The number is spent even though the insert failed. If it were handed back, each retry would
  // build abc:1 again and fail the same way; instead the next create gets abc:2.
  EXPECT_EQ(counter.current(), 1u);
  EXPECT_EQ(store.create("abc", counter, "home", "k", "f", "b")->notif_id, "abc:2");
}

TEST_F(NotifStoreTest, MarkSurfacedAndMarkSeenOnlyMoveForward) {
  auto store = open();
  ASSERT_TRUE(store.merge(row("n:1", 1)).ok());
  // The value_or default is the opposite of the expected answer here and below, so an error result
  // fails the check too. True means the stored stamp rose: 100 beats 0, while an equal 100, a
  // lower 50 and an unknown id all give false without being errors.
  EXPECT_TRUE(store.mark_surfaced("n:1", 100).value_or(false));
  EXPECT_FALSE(store.mark_surfaced("n:1", 100).value_or(true));
  EXPECT_FALSE(store.mark_surfaced("n:1", 50).value_or(true));
  EXPECT_FALSE(store.mark_surfaced("missing", 500).value_or(true));

  // Recipients are added as "b" then "a" but stored sorted, so the text does not depend on who saw
  // the row first. Adding "a" again changes nothing and returns false.
  EXPECT_TRUE(store.mark_seen("n:1", "b").value_or(false));
  EXPECT_TRUE(store.mark_seen("n:1", "a").value_or(false));
  EXPECT_FALSE(store.mark_seen("n:1", "a").value_or(true));
  EXPECT_FALSE(store.mark_seen("missing", "a").value_or(true));
  EXPECT_EQ(stored_seen("n:1"), R"(["a","b"])");
  EXPECT_EQ(store.list_all("home")->at(0).last_surfaced_ms, 100u);
}

// Each case merges one incoming row into a stored copy of base and checks the field rules:
// dismissed is an OR, seen a union, last_surfaced_ms a maximum, and the remaining fields keep
// their first stored value. Updated is reported only when one of the first three really changes.
TEST_F(NotifStoreTest, MergeTable) {
  auto base = row("n:1", 10);
  base.seen = {"a", "b"};
  base.last_surfaced_ms = 50;
  const struct {
    // Labels the case in failure output through SCOPED_TRACE.
    const char* what;
    // Overrides base.dismissed in the stored row only; the incoming row carries its own flag.
    bool stored_dismissed;
    NotifRow incoming;
    NotifMergeOutcome outcome;
    bool dismissed;
    std::set<std::string> seen;
    uint64_t surfaced;
  } cases[] = {
      {"identical", false, base, NotifMergeOutcome::Unchanged, false, {"a", "b"}, 50},
      {"dismiss turns on",
       false,
       [&] {
         auto r = base;
         r.dismissed = true;
         return r;
       }(),
       NotifMergeOutcome::Updated,
       true,
       {"a", "b"},
       50},
      {"dismiss never turns off", true, base, NotifMergeOutcome::Unchanged, true, {"a", "b"}, 50},
      {"older stamp and subset",
       false,
       [&] {
         // The maximum of 50 and 5 is 50, and {a} adds nothing to {a, b}, so stale news from a
         // peer leaves the row alone.
         auto r = base;
         r.last_surfaced_ms = 5;
         r.seen = {"a"};
         return r;
       }(),
       NotifMergeOutcome::Unchanged,
       false,
       {"a", "b"},
       50},
      {"new recipient and newer stamp",
       false,
       [&] {
         // The incoming set lacks a and b, yet they must survive: {a, b} joined with {c} gives
         // three recipients, and 99 replaces 50.
         auto r = base;
         r.last_surfaced_ms = 99;
         r.seen = {"c"};
         return r;
       }(),
       NotifMergeOutcome::Updated,
       false,
       {"a", "b", "c"},
       99},
      {"other text fields are ignored",
       false,
       [&] {
         auto r = base;
         r.body = "changed";
         r.kind = "x";
         // An earlier creation time is not taken either; the stored 10 stays, as the check after
         // the merge confirms.
         r.created_ms = 1;
         return r;
       }(),
       NotifMergeOutcome::Unchanged,
       false,
       {"a", "b"},
       50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database for each case, so the first merge is an insert and no case sees another's
    // row.
    ScratchDir dir;
    auto store = NotifStore::open(dir / "notifs.db");
    auto first = base;
    first.dismissed = c.stored_dismissed;
    ASSERT_EQ(store->merge(first).value_or(NotifMergeOutcome::Unchanged),
              NotifMergeOutcome::Inserted);
    EXPECT_EQ(store->merge(c.incoming).value_or(NotifMergeOutcome::Inserted), c.outcome);
    auto now = store->list_all("home")->at(0);
    EXPECT_EQ(now.dismissed, c.dismissed);
    EXPECT_EQ(now.seen, c.seen);
    EXPECT_EQ(now.last_surfaced_ms, c.surfaced);
    EXPECT_EQ(now.body, "update available");
    EXPECT_EQ(now.created_ms, 10u);
  }
}

// A batch gives each row the outcome one merge after another would, and leaves the same rows.
TEST_F(NotifStoreTest, MergeAllIsMergeAfterMerge) {
  auto seen_b = row("n:1", 10);
  seen_b.seen = {"b"};
  auto dismissed = row("n:2", 20);
  dismissed.dismissed = true;
  auto later = row("n:1", 10);
  later.last_surfaced_ms = 70;
  // n:1 comes four times and n:2 three times, so later rows must see what earlier rows of the same
  // batch wrote. By the merge rules the outcomes are Inserted, Inserted, Updated (b added),
  // Unchanged, Updated (dismissed), Unchanged, Updated (stamp 70), Unchanged (n:3 was stored
  // beforehand).
  const std::vector<NotifRow> batch = {row("n:1", 10), row("n:2", 20), seen_b, row("n:1", 10),
                                       dismissed,      row("n:2", 20), later,  row("n:3", 30)};
  ScratchDir one_by_one;
  auto expected_store = NotifStore::open(one_by_one / "notifs.db");
  ASSERT_TRUE(expected_store->merge(row("n:3", 30)).ok());  // stored before the batch
  auto store = open();
  ASSERT_TRUE(store.merge(row("n:3", 30)).ok());
  std::vector<NotifMergeOutcome> expected;
  for (const auto& r : batch) expected.push_back(expected_store->merge(r).value());

  const NotifBatchMerge merged = store.merge_all(batch);
  EXPECT_FALSE(merged.error);
  EXPECT_EQ(merged.outcomes, expected);
  // Matching outcomes alone would not show that the right values were written, so the full rows
  // are compared as well.
  EXPECT_EQ(store.list_all("home").value(), expected_store->list_all("home").value());
  EXPECT_TRUE(store.merge_all({}).outcomes.empty());
}

TEST_F(NotifStoreTest, MergeAllStopsAtAFailingRowAndKeepsTheRowsBeforeIt) {
  auto store = open();
  // A trigger belongs to the database schema, so it also fires for the store's own connection.
  // RAISE(ABORT) undoes the failing statement but leaves the surrounding transaction and its
  // earlier changes in place, which leaves it to merge_all to end that transaction and keep n:1
  // and n:2.
  raw("CREATE TRIGGER refuse BEFORE INSERT ON notifs WHEN NEW.notif_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  const NotifBatchMerge merged = store.merge_all(
      std::vector<NotifRow>{row("n:1", 1), row("n:2", 2), row("bad", 3), row("n:4", 4)});
  ASSERT_TRUE(merged.error);
  EXPECT_NE(merged.error->to_string().find("refused by the test"), std::string::npos);
  // Outcomes cover just the rows before the failure, so their count is the index of the refused
  // row: two outcomes, and batch entry 2 is "bad". The row n:4 after it is not stored.
  EXPECT_EQ(merged.outcomes, (std::vector<NotifMergeOutcome>{NotifMergeOutcome::Inserted,
                                                             NotifMergeOutcome::Inserted}));
  auto all = store.list_all("home").value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].notif_id, "n:1");
  EXPECT_EQ(all[1].notif_id, "n:2");
  EXPECT_TRUE(store.mark_seen("n:1", "x").value_or(false));  // no transaction left open
}

TEST_F(NotifStoreTest, MergeInsertsARowExactlyAsReceived) {
  auto store = open();
  auto r = row("n:1", 7);
  r.dismissed = true;
  r.seen = {"z", "a"};
  r.last_surfaced_ms = UINT64_MAX;  // all 64 bits survive the signed column
  // As signed 64-bit integers the two values are -1 and -9223372036854775803, so a conversion that
  // clamps or rejects negatives would break the equality below.
  r.created_ms = (uint64_t{1} << 63) + 5;
  ASSERT_EQ(store.merge(r).value_or(NotifMergeOutcome::Unchanged), NotifMergeOutcome::Inserted);
  EXPECT_EQ(store.list_all("home")->at(0), r);
  // A row that arrives already dismissed is stored and listed by list_all, but must not show up as
  // undismissed.
  EXPECT_TRUE(store.list_undismissed("home")->empty());
}

TEST_F(NotifStoreTest, MalformedStoredSeenAndBadRows) {
  auto store = open();
  ASSERT_TRUE(store.merge(row("n:1", 1)).ok());
  // Unreadable seen text counts as an empty set. A merge that adds no recipient leaves the text
  // untouched, and the first one that does add a recipient replaces it with a proper list.
  raw("UPDATE notifs SET seen = 'not json' WHERE notif_id = 'n:1'");
  EXPECT_EQ(store.merge(row("n:1", 1)).value_or(NotifMergeOutcome::Inserted),
            NotifMergeOutcome::Unchanged);
  EXPECT_EQ(stored_seen("n:1"), "not json");
  auto with_a = row("n:1", 1);
  with_a.seen = {"a"};
  EXPECT_EQ(store.merge(with_a).value_or(NotifMergeOutcome::Inserted), NotifMergeOutcome::Updated);
  EXPECT_EQ(stored_seen("n:1"), R"(["a"])");

  ASSERT_TRUE(store.merge(row("bad", 2)).ok());
  // A listing passes over a row it cannot decode, but an operation aimed at that very row has to
  // fail, since it has no sound stored state to merge into.
  raw("UPDATE notifs SET created_ms = 'text' WHERE notif_id = 'bad'");
  EXPECT_EQ(store.list_all("home")->size(), 1u);  // skipped, not an error
  EXPECT_FALSE(store.mark_seen("bad", "x").ok());
  EXPECT_FALSE(store.merge(row("bad", 2)).ok());
  EXPECT_TRUE(store.mark_seen("n:1", "b").value_or(false));  // no transaction left open
}

TEST_F(NotifStoreTest, AListingWhoseReadFailsIsAnErrorNotAShorterList) {
  const fs::path path = dir_ / "identity" / "notifs.db";
  {
    auto store = open();
    for (int i = 0; i < 200; ++i) {
      auto r = row("n:" + std::to_string(i), static_cast<uint64_t>(i));
      // With pages of 4096 bytes no more than two such bodies fit on one, so 200 rows spread over
      // at least 100 pages and the middle of the file lies well inside the table.
      r.body = std::string(1500, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(store.merge(r).ok());
    }
    ASSERT_EQ(store.list_all("home")->size(), 200u);
  }  // closed: everything is in the database file itself
  // Garbage over a page in the middle of the table: SQLite fails the read with a step error.
  const auto size = fs::file_size(path);
  // Guards the assumption behind the next step: in a small file the midpoint could hit the schema
  // page instead of row data.
  ASSERT_GT(size, 16u * 4096u);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Integer division rounds down to a page start. For 101 pages, 413696 bytes, half is 206848,
    // which gives page 50 and offset 204800, so exactly one page is overwritten. Opening for both
    // in and out keeps the rest of the file.
    f.seekp(static_cast<std::streamoff>((size / 2 / 4096) * 4096));
    const std::string garbage(4096, '\xA5');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // Opening still succeeds because the first page is intact; the damage shows only once a listing
  // walks the table. Contrast this with the undecodable row above, which is skipped: there the
  // read itself worked.
  auto store = open();
  auto all = store.list_all("home");
  ASSERT_FALSE(all.ok()) << "listed " << all->size() << " of 200 rows as if that were all";
  EXPECT_FALSE(store.list_undismissed("home").ok());
}

TEST_F(NotifStoreTest, PeerFormRoundTripsAndRefusesDuplicates) {
  auto r = row("n:1", 3);
  r.seen = {"b", "a"};
  const std::string text = json::to_text(r);
  // The text is compared byte for byte, which fixes the member order as well as the names; seen
  // comes out sorted because it is a std::set.
  EXPECT_EQ(text, R"({"notif_id":"n:1","subnet":"home","kind":"consent","from_id":"node-a",)"
                  R"("body":"update available","created_ms":3,"dismissed":false,"seen":["a","b"],)"
                  R"("last_surfaced_ms":0})");
  EXPECT_EQ(json::from_text<NotifRow>(text).value_or(NotifRow{}), r);
  // A repeated member name makes the whole text invalid, so no reader has to choose between "x"
  // and "y".
  auto dup = json::from_text<NotifRow>(
      R"({"notif_id":"x","notif_id":"y","subnet":"","kind":"","from_id":"","body":"",)"
      R"("created_ms":0,"dismissed":false,"seen":[],"last_surfaced_ms":0})");
  EXPECT_FALSE(dup.ok());
  // An unknown member and repeated recipients are tolerated, unlike a repeated name: the three
  // entries b, a, b collapse into a set of two.
  auto seen_repeats = json::from_text<NotifRow>(
      R"({"notif_id":"x","subnet":"","kind":"","from_id":"","body":"","extra":1,)"
      R"("created_ms":0,"dismissed":false,"seen":["b","a","b"],"last_surfaced_ms":0})");
  ASSERT_TRUE(seen_repeats.ok());
  EXPECT_EQ(seen_repeats->seen, (std::set<std::string>{"a", "b"}));
}

// Two writers, each with its own handle as the store requires, race on the same rows: every
// recipient either adds must survive, and every merged row must be present once.
TEST_F(NotifStoreTest, ConcurrentWritersLoseNothing) {
  {
    auto store = open();
    ASSERT_TRUE(store.merge(row("shared", 1)).ok());
  }
  std::vector<std::thread> writers;
  std::atomic<int> errors{0};
  for (int w = 0; w < 2; ++w) {
    // The loop variable w is captured by value because it changes while the threads start; the
    // rest can be captured by reference since the threads are joined before the test leaves this
    // scope.
    writers.emplace_back([&, w] {
      auto store = NotifStore::open(dir_ / "identity" / "notifs.db");
      if (!store.ok()) {
        ++errors;
        return;
      }
      for (int i = 0; i < 40; ++i) {
        const std::string who = "w" + std::to_string(w) + "-" + std::to_string(i);
        // The seen list is stored as one text value, so adding to it means reading, extending and
        // rewriting it. If another writer could commit between the read and the write, its
        // recipient would be lost.
        if (!store->mark_seen("shared", who).ok()) ++errors;
        auto incoming = row("shared", 1);
        incoming.seen = {who + "-merged"};
        if (!store->merge(incoming).ok()) ++errors;
        if (!store->merge(row(who, static_cast<uint64_t>(i))).ok()) ++errors;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(errors.load(), 0);
  auto store = open();
  auto all = store.list_all("home");
  // Two writers times 40 rows of their own, plus "shared", make 81.
  ASSERT_EQ(all->size(), 81u);
  const auto& shared = *std::find_if(all->begin(), all->end(),
                                     [](const NotifRow& r) { return r.notif_id == "shared"; });
  // Each of the 80 rounds adds one name through mark_seen and another, ending in "-merged",
  // through merge: 160 in all.
  EXPECT_EQ(shared.seen.size(), 160u);
}

}  // namespace
}  // namespace qel::store
