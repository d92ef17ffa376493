// The notification feed intake: which rows are stored and which surfaced, and the feed as a
// peer's pump sends it to a real daemon over loopback QUIC through the dispatcher's route.
#include "qel/daemon/notif/feed_intake.hpp"

#include <gmock/gmock.h>

#include <optional>
#include <set>

#include "qel/daemon/assembly/daemon.hpp"
#include "qel/daemon/client/broker_socket.hpp"
#include "qel/daemon/notif/notif_feed_route.hpp"
#include "qel/daemon/notif/tests/notif_fixture.hpp"
#include "qel/daemon/testing/loopback_broker.hpp"
#include "qel/net/records/notif.hpp"
#include "qel/store/db.hpp"
#include "testing/eventually.hpp"

namespace qel::daemon::notif_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Merge = store::NotifMergeOutcome;

// Both ids go into the roster, but kTombstoned also gets a tombstone there, so it tells a removed
// member apart from a node the roster never held.
const std::string kMember(64, 'e');
const std::string kTombstoned(64, 'f');

class FeedIntake : public NotifHome {
 protected:
  // Writes the subnet and roster files that take_in() loads. "home" is the only subnet created,
  // which makes rows of any other subnet foreign. The tombstone is added after the member entry,
  // so the roster holds both for kTombstoned and the tombstone has to win.
  FeedIntake() {
    store::SubnetStore subnets;
    EXPECT_TRUE(subnets.create("home").ok());
    EXPECT_TRUE(subnets.save(files_.membership.subnets).ok());
    roster_.put_member("home", kMember, "m", "id", std::nullopt, "0", 1);
    roster_.put_member("home", kTombstoned, "t", "id", std::nullopt, "0", 1);
    roster_.add_tombstone("home", kTombstoned, "1");
    EXPECT_TRUE(roster_.save(files_.membership.roster).ok());
    view_.subnets = {{"home", false}};
  }

  // One batch from `remote`, as the feed takes it: intake, then surfacing.
  BatchIntake take_in(const std::vector<store::NotifRow>& rows,
                      const std::string& remote = kMember) {
    // Loaded from the files on each call, so a roster change counts here only once it has been
    // saved.
    const auto membership =
        RegistryMembership::load_from(files_.membership.subnets, files_.membership.roster);
    // The results follow the order of the rows and can be fewer: a batch that stops at a failing
    // row has none for that row or those after it. Surfacing gets both lists and has to pair them
    // by position.
    BatchIntake intake = take_in_notif_rows(notifs(), rows, remote, membership);
    surface_feed_notif(notifs(), rows, intake.results, kOwnId, files_, clock_, log_);
    return intake;
  }
  // For batches that must merge without an error. The message is streamed only when the
  // expectation fails, which is when `error` holds a value, so the dereference is not reached on
  // an empty one.
  std::vector<RowIntake> take_batch(const std::vector<store::NotifRow>& rows,
                                    const std::string& remote = kMember) {
    BatchIntake intake = take_in(rows, remote);
    EXPECT_FALSE(intake.error) << *intake.error;
    return intake.results;
  }

  // Makes the store refuse to insert a notification with this id ("refused by the test").
  void refuse_notif_id(const std::string& id) {
    // The trigger is stored in the database file, so it also binds other connections to that file:
    // the fixture's open store and the one the daemon's route uses. RAISE(ABORT) makes the insert
    // fail with the given text, which the tests then look for in the reported error.
    auto db = store::SqliteDb::open(files_.notifs_db);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON notifs WHEN NEW.notif_id = '" +
                         id + "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;")
                    .ok());
  }

  // Built on the same scratch directory as the fixture's places_, so sessions made by
  // make_session() are the ones the feed can surface to.
  NotifFeedFiles files_ = NotifFeedFiles::under(dir_.path());
  store::RosterStore roster_;
  // Starts at 9000, the value expected later as the surfacing time of a fresh row.
  FakeClock clock_{9000};
};

// Sends one row of each sort in a first batch, then repeats and refused senders, and checks that
// the spool still holds just the one message from the first batch.
TEST_F(FeedIntake, RowsAreCheckedMergedAndOnlyNewUndismissedOnesSurfaced) {
  make_session("alice", 10);
  auto fresh = sample_row("a:1");
  auto dismissed = sample_row("a:2");
  dismissed.dismissed = true;
  auto foreign = sample_row("a:3", "elsewhere");
  auto first = take_batch({fresh, dismissed, foreign});
  // A dismissed row is Inserted like a fresh one; only the surfacing step treats it differently.
  // The foreign row gets a result too, so the list keeps one entry per row.
  EXPECT_EQ(first, (std::vector<RowIntake>{RowIntake::of(Merge::Inserted),
                                           RowIntake::of(Merge::Inserted),
                                           {RowIntake::Kind::ForeignSubnet}}));
  EXPECT_EQ(spooled("alice").size(), 1u);  // the fresh row only
  // Surfacing writes back to the stored row: the session that got it becomes a seer and the
  // clock's time is stamped.
  EXPECT_EQ(stored("a:1", "home")->seen, std::set<std::string>{"alice"});
  EXPECT_EQ(stored("a:1", "home")->last_surfaced_ms, 9000u);
  EXPECT_TRUE(stored("a:2", "home"));
  EXPECT_FALSE(stored("a:3", "elsewhere"));

  // The same row again, and a stored one with more seers: merged, never surfaced again.
  auto more_seen = dismissed;
  // The stored a:2 has no seer yet, so adding bob makes the merge Updated. The repeated a:1
  // carries neither alice nor a surfacing time, yet the stored copy keeps both and the merge is
  // Unchanged.
  more_seen.seen = {"bob"};
  auto from_tombstoned = sample_row("t:1");
  EXPECT_EQ(
      take_batch({fresh, more_seen}),
      (std::vector<RowIntake>{RowIntake::of(Merge::Unchanged), RowIntake::of(Merge::Updated)}));
  // The subnet is known here, so it is the sender's tombstone alone that refuses this row.
  EXPECT_EQ(take_batch({from_tombstoned}, kTombstoned),
            std::vector<RowIntake>{{RowIntake::Kind::NotAMember}});
  // This sender has no roster entry at all and ends in the same outcome as a tombstoned one.
  EXPECT_EQ(take_batch({sample_row("s:1")}, std::string(64, '9')),
            std::vector<RowIntake>{{RowIntake::Kind::NotAMember}});
  EXPECT_EQ(spooled("alice").size(), 1u);
  EXPECT_EQ(stored("a:2", "home")->seen, std::set<std::string>{"bob"});
  EXPECT_FALSE(stored("t:1", "home"));
  // Refused, dismissed and repeated rows are normal outcomes and leave no failure line in the log.
  EXPECT_TRUE(log_.lines().empty());
}

// Rows of one batch are merged together, each with the outcome of a merge of its own: a row
// repeated in the batch merges into the copy before it, and a row whose merge fails ends the
// batch with the rows before it stored and surfaced.
TEST_F(FeedIntake, ABatchMergesRowByRowOutcomesAndStopsAtAFailingRow) {
  // One live session is enough to receive whatever surfaces, so the size of alice's spool counts
  // the rows surfaced over both batches.
  make_session("alice", 10);
  refuse_notif_id("bad");
  auto again = sample_row("a:1");
  again.seen = {"bob"};
  // The three copies of a:1 show the merge state moving within one batch: the first is Inserted,
  // the second adds bob and is Updated, the third brings nothing new and is Unchanged.
  const BatchIntake whole =
      take_in({sample_row("x:1", "elsewhere"), sample_row("a:1"), again, sample_row("a:1")});
  EXPECT_FALSE(whole.error);
  EXPECT_EQ(whole.results, (std::vector<RowIntake>{{RowIntake::Kind::ForeignSubnet},
                                                   RowIntake::of(Merge::Inserted),
                                                   RowIntake::of(Merge::Updated),
                                                   RowIntake::of(Merge::Unchanged)}));

  // Six rows give three results. The copy with bob is now Unchanged, since the first batch stored
  // him; "bad" fails, and neither x:3 nor b:2 is looked at, although x:3 would only have been
  // foreign.
  const BatchIntake cut =
      take_in({sample_row("x:2", "elsewhere"), sample_row("b:1"), again, sample_row("bad"),
               sample_row("x:3", "elsewhere"), sample_row("b:2")});
  // An ASSERT, because the next lines dereference the error.
  ASSERT_TRUE(cut.error);
  EXPECT_THAT(*cut.error, ::testing::StartsWith("notif join bad: "));
  EXPECT_THAT(*cut.error, ::testing::HasSubstr("refused by the test"));
  EXPECT_EQ(cut.results, (std::vector<RowIntake>{{RowIntake::Kind::ForeignSubnet},
                                                 RowIntake::of(Merge::Inserted),
                                                 RowIntake::of(Merge::Unchanged)}));
  EXPECT_TRUE(stored("b:1", "home"));
  EXPECT_FALSE(stored("b:2", "home"));
  EXPECT_EQ(spooled("alice").size(), 2u);  // a:1 and b:1
  // A row merged before the failure goes through the whole of surfacing, the seen mark included.
  EXPECT_EQ(stored("b:1", "home")->seen, std::set<std::string>{"alice"});
}

// Each row's failure gets a log line of its own and does not stop the loop. The intake itself
// reports no error, as take_batch() checks, because the rows were merged before surfacing began.
TEST_F(FeedIntake, ASurfacingFailureIsReportedAndTheNextRowGoesOn) {
  make_session("alice", 10);
  fs::create_directories(owlery() / "alice" / "spool.db");  // cannot be a database
  take_batch({sample_row("a:1"), sample_row("a:2")});
  EXPECT_THAT(log_.lines(),
              ElementsAre(::testing::StartsWith("NOTIF_FEED_SURFACE_FAIL:a:1: deliver: "),
                          ::testing::StartsWith("NOTIF_FEED_SURFACE_FAIL:a:2: deliver: ")));
  // Storing does not depend on delivery: the row stays although no session got it.
  EXPECT_TRUE(stored("a:2", "home"));
}

// ---- the feed over a real connection ----------------------------------------------------------

class FeedOverQuic : public FeedIntake {
 protected:
  // The base constructor saved the roster without the sender, whose node id comes from its broker.
  // It is added and the file saved again before dispatch starts, or the sender's rows would be
  // refused as NotAMember.
  FeedOverQuic() {
    roster_.put_member("home", sender_.node_id(), "sender", "id", std::nullopt, "0", 1);
    EXPECT_TRUE(roster_.save(files_.membership.roster).ok());
    DaemonDispatch dispatch;
    // The shared_ptr has a deleter that does nothing, since clock_ belongs to the fixture. The
    // fixture must therefore outlive the route's use of the clock.
    dispatch.routes.emplace().set(
        InboundRoute::NotifFeed,
        notif_feed_route(files_, std::shared_ptr<const Clock>(&clock_, [](auto*) {})));
    dispatch.config.dirs = {owlery(), home() / "releases", home() / "scratch"};
    dispatch.config.logger = dispatch_log_;
    dispatch.run_loop = false;  // push() hands each stream over, for its outcome
    EXPECT_TRUE(receiver_.daemon().start_dispatch(std::move(dispatch)).ok());
  }
  // Dispatch stops before any member is destroyed, so the route cannot use clock_ after its end.
  ~FeedOverQuic() override { (void)receiver_.daemon().stop_dispatch(); }

  // The sender's pump step: the rows as one feed on a fresh stream, then the receiver's
  // dispatcher serving that stream.
  DispatchOutcome push(const std::vector<store::NotifRow>& rows, std::string extra = {}) {
    // One NDJSON line per row, with `extra` appended as it is, so a test can add a line that is no
    // record.
    std::string feed;
    for (const auto& row : rows)
      feed += net::encode_ndjson_line(net::NotifRecord{net::NotifFeedRow{row}});
    feed += extra;
    BrainConn link = sender_.connect();
    auto dialled = link.net_dial(receiver_.host().addr_json(), next_op_++);
    if (!dialled) return DispatchOutcome::failed("dial: " + dialled.error().message);
    auto opened = link.net_stream_open(dialled->conn_id, next_op_++);
    if (!opened) return DispatchOutcome::failed("open: " + opened.error().message);
    auto sent = link.net_stream_send(opened->stream_id,
                                     {reinterpret_cast<const uint8_t*>(feed.data()), feed.size()},
                                     next_op_++, true);
    if (!sent) return DispatchOutcome::failed("send: " + sent.error().message);
    BrainConn watch = receiver_.connect();
    std::optional<NetStreamInfo> inbound;
    std::optional<std::string> listing_failed;
    (void)test_support::eventually([&] {
      // A failed listing also ends the wait, so push() returns the listing's error at once and
      // does not run out the time as "no inbound stream".
      const auto streams = watch.net_streams();
      if (!streams) {
        listing_failed = streams.error().message;
        return true;
      }
      for (const auto& s : *streams)
        if (!s.initiated_locally && s.next_seq > 0 && seen_.insert(s.stream_id).second) {
          // The stream must come from the other side, have a next_seq above 0 and not have been
          // taken by an earlier push. The insert into seen_ stands last in the condition: a stream
          // that is not ready yet is not marked, and can still be taken on a later try.
          inbound = s;
          return true;
        }
      return false;
    });
    if (listing_failed) return DispatchOutcome::failed("list: " + *listing_failed);
    if (!inbound) return DispatchOutcome::failed("no inbound stream");
    // Serves the stream in the test's own call. When push() returns, the feed has been handled and
    // the stores can be checked without waiting.
    return receiver_.daemon().dispatcher()->handle_inbound_stream(inbound->stream_id,
                                                                  inbound->remote_id_hex);
  }

  testing::LoopbackBroker receiver_{dir_.path()};
  testing::LoopbackBroker sender_{dir_.path() / "sender"};
  std::shared_ptr<MemoryLogger> dispatch_log_ = std::make_shared<MemoryLogger>();
  std::set<uint64_t> seen_;
  uint64_t next_op_ = 1;
};

// The number in the outcome counts the records read, not the rows stored: two rows of an unknown
// subnet count as 2 and leave nothing behind.
TEST_F(FeedOverQuic, EveryRowIsCountedAndNewOnesSurface) {
  make_session("alice", 10);
  EXPECT_EQ(push({sample_row("x:1", "unknown"), sample_row("x:2", "unknown")}).debug_form(),
            R"x(Served("notif feed: 2 record(s)"))x");
  // The line that is no record is left out of the count and does not fail the feed; both rows
  // before it are surfaced.
  EXPECT_EQ(push({sample_row("a:1"), sample_row("a:2")}, "not a record\n").debug_form(),
            R"x(Served("notif feed: 2 record(s)"))x");
  EXPECT_EQ(spooled("alice").size(), 2u);
  // A repeated row is counted again, but the spool stays at 2.
  EXPECT_EQ(push({sample_row("a:1")}).debug_form(), R"x(Served("notif feed: 1 record(s)"))x");
  EXPECT_EQ(spooled("alice").size(), 2u);
  EXPECT_FALSE(stored("x:1", "unknown"));
}

// A row is stored as its sender had it: one that arrives dismissed must not come back to life
// here and be pushed on to the rest of the subnet as undismissed.
TEST_F(FeedOverQuic, ANewRowIsStoredWithTheDismissedFlagItWasSentWith) {
  auto dismissed = sample_row("d:1");
  dismissed.dismissed = true;
  EXPECT_EQ(push({dismissed, sample_row("u:1")}).debug_form(),
            R"x(Served("notif feed: 2 record(s)"))x");
  // The ASSERTs guard the dereferences below. u:1 is the control: it shows that the flag follows
  // each row and is not set for the whole feed.
  ASSERT_TRUE(stored("d:1", "home"));
  ASSERT_TRUE(stored("u:1", "home"));
  EXPECT_TRUE(stored("d:1", "home")->dismissed);
  EXPECT_FALSE(stored("u:1", "home")->dismissed);
}

// The same cut as in the batch test, seen from the dispatcher: the outcome is Failed with the
// store's message, a:1 is stored and surfaced, and a:3, behind the failing row, is not stored.
TEST_F(FeedOverQuic, AMergeErrorEndsTheFeedButWhatCameBeforeItIsKeptAndSurfaced) {
  make_session("alice", 10);
  refuse_notif_id("bad");
  const auto outcome = push({sample_row("a:1"), sample_row("bad"), sample_row("a:3")});
  EXPECT_THAT(outcome.debug_form(), ::testing::StartsWith(R"(Failed("notif join bad: )"));
  EXPECT_THAT(outcome.debug_form(), ::testing::HasSubstr("refused by the test"));
  EXPECT_TRUE(stored("a:1", "home"));
  EXPECT_FALSE(stored("a:3", "home"));
  EXPECT_EQ(spooled("alice").size(), 1u);
  EXPECT_EQ(stored("a:1", "home")->seen, std::set<std::string>{"alice"});
}

// Puts a directory where the database file was, so it cannot be opened. The route was set up while
// the file was still good, so the failure is expected from an open made when the feed arrives.
TEST_F(FeedOverQuic, AStoreThatCannotOpenFailsTheFeedUnread) {
  fs::remove(files_.notifs_db);
  fs::create_directories(files_.notifs_db / "in-the-way");
  store_.reset();
  EXPECT_THAT(push({sample_row("a:1")}).debug_form(), ::testing::StartsWith("Failed("));
}

}  // namespace
}  // namespace qel::daemon::notif_test
