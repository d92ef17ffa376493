/*
 * Checks one session object on its own, with no program behind it. Output chunks are pushed by
 * hand, connections are subscribed as controller or viewer through the writer of a pair, and the
 * frames are read back from the far end as short text. Calls that change the session are made with
 * its mu held; frames are read after it is released, since forwarders carry them from the queues
 * to the connections. A recording mirror and a hand-moved clock take the place of info records and
 * real time, so order and timeouts can be compared exactly.
 */
#include "qel/daemon/broker/broker_session.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "qel/daemon/protocol/msg_events.hpp"
#include "qel/daemon/testing/broker_test_support.hpp"

namespace qel::daemon {
namespace {

using broker_test::eventually;
using broker_test::next_frame;
using broker_test::writer_pair;
using broker_test::WriterPair;

// Keeps each mirror call as one line of text, in call order, so a test compares a whole history at
// once. Its mutex is its own and does not depend on the session's lock.
struct RecordingMirror final : InfoMirror {
  std::mutex mu;
  std::vector<std::string> calls;
  void set_driven_by(std::string_view ep, const std::optional<std::string>& by) override {
    add(std::string(ep) + " driven_by=" + by.value_or("-"));
  }
  void set_viewer_count(std::string_view ep, uint32_t n) override {
    add(std::string(ep) + " viewers=" + std::to_string(n));
  }
  void set_input_backpressure(std::string_view ep, bool on) override {
    add(std::string(ep) + " backpressure=" + (on ? "1" : "0"));
  }
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

class SessionTest : public testing::Test {
 protected:
  // ring_cap counts chunks, not bytes. The session starts with 24 rows and 80 columns, the "size
  // 24x80" that a viewer reads first.
  std::shared_ptr<BrokerSession> make(std::string endpoint = "", uint64_t ring_cap = 4096) {
    return std::make_shared<BrokerSession>(1, ring_cap, std::move(endpoint), 24, 80,
                                           checked_info_mirror(mirror_), clock_, threads_);
  }
  // Takes mu itself, so tests call it with the lock released. push_output only reports that the
  // controller has to go; the removal happens here, under the same lock, with the gen it returned.
  static void push(BrokerSession& s, const std::string& text) {
    std::lock_guard lock(s.mu);
    auto [drop, gen] = s.push_output(std::make_shared<const std::string>(text));
    if (drop) s.clear_controller_if(gen);
  }
  // (kind, seq or size text) of the next frame.
  static std::string next(const WriterPair& p) {
    auto e = next_frame(p.far);
    // A failed read turns into text in angle brackets, which matches no expected frame, so the
    // comparison fails and shows the cause.
    if (!e) return "<" + e.error().message + ">";
    if (e->kind == "output") return "output " + std::to_string(e->payload.find("seq")->as_uint());
    if (e->kind == "size")
      return "size " + std::to_string(e->payload.find("rows")->as_uint()) + "x" +
             std::to_string(e->payload.find("cols")->as_uint());
    if (e->kind == "displaced") return "displaced " + e->payload.find("by")->as_string();
    return e->kind;
  }

  // Declared first: the forwarders are joined once every session and connection of a test
  // is gone.
  ThreadGroup threads_;
  std::shared_ptr<RecordingMirror> mirror_ = std::make_shared<RecordingMirror>();
  // Time moves only when a test advances it, so a stall does not depend on how fast the machine
  // runs.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1000);
};

std::string outcome_name(const SubscribeOutcome& o) {
  // The labels rest on the order of the alternatives in SubscribeOutcome: reordering them could
  // mislabel results without a compile error.
  switch (o.index()) {
    case 0:
      return "controller";
    case 1:
      return "viewer";
    case 2:
      return "busy:" + std::get<SubscribeBusyControlled>(o).by;
    default:
      return "took_control";
  }
}

TEST_F(SessionTest, SubscribeDecidesBetweenViewerControllerAndTakeOver) {
  struct Case {
    bool holder;                      // a controller is installed first
    std::optional<std::string> held;  // its by
    AttachIntent intent;
    std::optional<std::string> by;
    std::string outcome;
    bool requester_controls;
  };
  // A holder without a name gives way to Control and Take alike, and the outcome is plain
  // "controller". A named one gives way only to its own name or to Take; "took_control" marks the
  // take-over from another name. Control without a name falls back to viewer, while under another
  // name it is refused as "busy:B".
  const Case cases[] = {
      {false, std::nullopt, AttachIntent::Control, "A", "controller", true},
      {true, std::nullopt, AttachIntent::Take, "A", "controller", true},
      {true, std::nullopt, AttachIntent::Control, std::nullopt, "controller", true},
      {true, "B", AttachIntent::Control, std::nullopt, "viewer", false},
      {true, "B", AttachIntent::Control, "A", "busy:B", false},
      {true, "B", AttachIntent::Take, "A", "took_control", true},
      {true, "B", AttachIntent::Control, "B", "controller", true},
      {true, "B", AttachIntent::Viewer, "A", "viewer", false},
  };
  for (const auto& c : cases) {
    auto s = make();
    auto holder = writer_pair();
    auto requester = writer_pair();
    std::lock_guard lock(s->mu);
    if (c.holder) s->install_controller(holder.writer, c.held, 0);
    auto outcome = s->subscribe(requester.writer, 0, c.intent, c.by);
    EXPECT_EQ(outcome_name(outcome), c.outcome)
        << c.held.value_or("-") << " vs " << c.by.value_or("-");
    EXPECT_EQ(s->is_controller(requester.writer.get()), c.requester_controls);
  }
}

TEST_F(SessionTest, TakeOverDisplacesANamedHolderAndStopsItsOutput) {
  auto s = make();
  auto b = writer_pair();
  auto a = writer_pair();
  {
    std::lock_guard lock(s->mu);
    s->install_controller(b.writer, "B", 0);
  }
  push(*s, "one");
  EXPECT_EQ(next(b), "output 0");
  {
    std::lock_guard lock(s->mu);
    // from_seq 1 skips "one", which is seq 0 and still in the ring; from 0, A would read "output
    // 0" first.
    EXPECT_EQ(outcome_name(s->subscribe(a.writer, 1, AttachIntent::Take, "A")), "took_control");
    EXPECT_EQ(s->controller_by(), std::optional<std::string>("A"));
  }
  EXPECT_EQ(next(b), "displaced A");
  push(*s, "two");
  EXPECT_EQ(next(a), "output 1");
  // The displaced holder's forwarder has ended: nothing more reaches it.
  pollfd p{b.far.native_handle(), POLLIN, 0};
  // poll with a zero timeout returns 0 when nothing waits to be read. A closed connection can
  // count as readable, so a hang-up is accepted too.
  EXPECT_TRUE(eventually([&] {
    p.revents = 0;
    return ::poll(&p, 1, 0) == 0 || (p.revents & POLLHUP);
  }));
}

TEST_F(SessionTest, ViewersAreCappedAt32ExceptForBylessControlRequests) {
  auto s = make();
  std::vector<WriterPair> viewers;
  auto holder = writer_pair();
  std::lock_guard lock(s->mu);
  s->install_controller(holder.writer, "B", 0);
  for (int i = 0; i < 32; ++i) {
    viewers.push_back(writer_pair());
    EXPECT_EQ(outcome_name(s->subscribe(viewers.back().writer, UINT64_MAX, AttachIntent::Viewer,
                                        std::nullopt)),
              "viewer");
  }
  auto extra = writer_pair();
  EXPECT_EQ(outcome_name(s->subscribe(extra.writer, 0, AttachIntent::Viewer, std::nullopt)),
            "busy:viewer cap reached");
  EXPECT_EQ(outcome_name(s->subscribe(extra.writer, 0, AttachIntent::Control, std::nullopt)),
            "viewer");
  EXPECT_EQ(s->viewer_count(), 33u);
  // One departure is not enough: 33 viewers less one is 32, which is still the cap. The second
  // leaves 31, and there is room again.
  s->leave(viewers[0].writer.get());
  s->leave(extra.writer.get());
  EXPECT_EQ(outcome_name(s->subscribe(extra.writer, 0, AttachIntent::Viewer, std::nullopt)),
            "viewer");
}

TEST_F(SessionTest, BacklogsStartAtFromSeqWithinTheRing) {
  struct Case {
    AttachIntent intent;
    uint64_t from;
    std::vector<std::string> frames;
  };
  // A viewer gets the size first, a controller does not. A from below the ring starts at the
  // oldest kept chunk, so 0 yields 2, 3, 4; UINT64_MAX lies past the newest and yields no backlog.
  const Case cases[] = {
      {AttachIntent::Viewer, 0, {"size 24x80", "output 2", "output 3", "output 4"}},
      {AttachIntent::Viewer, 4, {"size 24x80", "output 4"}},
      {AttachIntent::Viewer, UINT64_MAX, {"size 24x80"}},
      {AttachIntent::Control, 3, {"output 3", "output 4"}},
  };
  for (const auto& c : cases) {
    auto s = make("", 3);
    for (int i = 0; i < 5; ++i) push(*s, "chunk");  // the ring keeps seqs 2, 3, 4
    auto p = writer_pair();
    {
      std::lock_guard lock(s->mu);
      (void)s->subscribe(p.writer, c.from, c.intent, std::nullopt);
    }
    for (const auto& want : c.frames) EXPECT_EQ(next(p), want) << c.from;
    push(*s, "live");  // then live output follows the backlog
    EXPECT_EQ(next(p), "output 5");
  }
}

TEST_F(SessionTest, AStalledViewerIsEvictedAndToldAfterItsQueuedEvents) {
  auto s = make("alice");
  auto viewer = writer_pair(4096);  // a connection that stops reading
  {
    std::lock_guard lock(s->mu);
    (void)s->subscribe(viewer.writer, 0, AttachIntent::Viewer, std::nullopt);
  }
  std::string chunk(1024, 'x');
  // The connection fills, its forwarder blocks and the queue grows until a push evicts the viewer.
  // The bound of 2000 only keeps a failure from looping for ever.
  for (int i = 0; i < 2000 && s->viewer_count() > 0; ++i) push(*s, chunk);
  EXPECT_EQ(s->viewer_count(), 0u);
  // It reads again: an unbroken run of output from seq 0, then the eviction notice.
  EXPECT_EQ(next(viewer), "size 24x80");
  uint64_t expected = 0;
  std::string frame;
  while ((frame = next(viewer)) == "output " + std::to_string(expected)) ++expected;
  EXPECT_EQ(frame, "viewer_evicted");
  // What was queued is still delivered after the eviction, so at least a full queue of outputs
  // comes before the notice.
  EXPECT_GE(expected, kViewerChannelCap);
  auto calls = mirror_->take();
  EXPECT_EQ(calls, (std::vector<std::string>{"alice viewers=1", "alice viewers=0"}));
}

// The frames after the last "output" of an unbroken run from `first` to `last`: "" when the
// run breaks somewhere.
std::string after_outputs(const WriterPair& p, uint64_t first, uint64_t last,
                          const std::function<std::string(const WriterPair&)>& next) {
  for (uint64_t seq = first; seq <= last; ++seq)
    if (next(p) != "output " + std::to_string(seq)) return "";
  return next(p);
}

TEST_F(SessionTest, TheExitQueuesBehindEachSubscribersOutputAndAFullViewerIsEvictedInstead) {
  auto s = make("alice");
  auto ctl = writer_pair();
  {
    std::lock_guard lock(s->mu);
    s->install_controller(ctl.writer, std::nullopt, 0);
  }
  // These make about 400 KiB of backlog, which keeps the stuck viewer's forwarder blocked while
  // the live chunks queue up behind it.
  for (int i = 0; i < 100; ++i) push(*s, std::string(4096, 'x'));  // seqs 0..99
  // One viewer stuck writing its backlog to a connection that does not read: its queue takes
  // the live chunks up to the brim. Another follows from the live edge later on and has room.
  auto stuck = writer_pair(4096);
  auto keeping_up = writer_pair();
  {
    std::lock_guard lock(s->mu);
    s->add_viewer(stuck.writer, 0);
  }
  for (int i = 0; i < 56; ++i) push(*s, "y");  // seqs 100..155
  {
    std::lock_guard lock(s->mu);
    s->add_viewer(keeping_up.writer, UINT64_MAX);
  }
  // keeping_up joined at seq 156 and so queues at most 200 of these chunks, which leaves room for
  // the exit. The stuck viewer's queue receives all kViewerChannelCap live chunks.
  for (size_t i = 56; i < kViewerChannelCap; ++i) push(*s, "y");  // seqs 156..355
  const uint64_t last = 100 + kViewerChannelCap - 1;
  {
    std::lock_guard lock(s->mu);
    // Both are still subscribed: a full queue evicts only when one more frame arrives, and here
    // that frame is the exit.
    ASSERT_EQ(s->viewer_count(), 2u);
    s->end(make_frame(record_envelope(ExitEvent{1, 0})));
    EXPECT_TRUE(s->ended());
    EXPECT_EQ(s->viewer_count(), 0u);
    EXPECT_FALSE(s->is_controller(ctl.writer.get()));
  }
  EXPECT_EQ(after_outputs(ctl, 0, last, next), "exit");
  EXPECT_EQ(next(keeping_up), "size 24x80");
  EXPECT_EQ(after_outputs(keeping_up, 156, last, next), "exit");
  EXPECT_EQ(next(stuck), "size 24x80");
  EXPECT_EQ(after_outputs(stuck, 0, last, next), "viewer_evicted");

  // A subscriber that comes after the end gets what the ring holds, then the exit.
  auto late = writer_pair();
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(outcome_name(s->subscribe(late.writer, last - 1, AttachIntent::Viewer, "L")),
              "viewer");
  }
  EXPECT_EQ(next(late), "size 24x80");
  EXPECT_EQ(after_outputs(late, last - 1, last, next), "exit");
}

TEST_F(SessionTest, AControllerStalledForFiveSecondsIsDropped) {
  auto s = make("alice");
  auto ctl = writer_pair(4096);
  {
    std::lock_guard lock(s->mu);
    s->install_controller(ctl.writer, "B", 0);
  }
  std::string chunk(64, 'x');
  // The 2000 chunks beyond the queue's capacity cover what the connection and the forwarder take
  // in.
  for (size_t i = 0; i < kControllerChannelCap + 2000; ++i) push(*s, chunk);
  {
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->is_controller(ctl.writer.get()));  // full, but not for long enough
  }
  clock_->advance_ms(kControllerStallMs);
  // The drop comes out of a push, not of the clock alone: this one finds that the queue has been
  // full for the whole limit.
  push(*s, chunk);
  std::lock_guard lock(s->mu);
  EXPECT_FALSE(s->is_controller(ctl.writer.get()));
  EXPECT_EQ(mirror_->take(), (std::vector<std::string>{"alice driven_by=B", "alice driven_by=-"}));
}

TEST_F(SessionTest, ResumeSeqFollowsWhatControllersReceivedWithoutAGap) {
  auto s = make();
  auto ctl = writer_pair();
  {
    std::lock_guard lock(s->mu);
    s->install_controller(ctl.writer, std::nullopt, 0);
  }
  for (int i = 0; i < 10; ++i) push(*s, "c");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(next(ctl), "output " + std::to_string(i));
  // Seqs 0 to 9 arrived, so the next one wanted is 10. It is waited for, since a frame can be read
  // here before the session has noted its delivery.
  EXPECT_TRUE(eventually([&] { return s->resume_seq() == 10; }));
  // Without saturation the successor would wrap to 0, which asks for the whole ring.
  EXPECT_EQ(saturating_next(UINT64_MAX), UINT64_MAX);
}

TEST_F(SessionTest, MirrorsFollowSubscribersOnlyForValidEndpointIds) {
  // Only "alice" passes the check around the mirror; with the other names not one call may reach
  // it.
  for (std::string endpoint : {"alice", "", "../evil", "a/b", ".."}) {
    auto s = make(endpoint);
    auto ctl = writer_pair();
    auto viewer = writer_pair();
    std::lock_guard lock(s->mu);
    s->install_controller(ctl.writer, std::nullopt, 0);
    (void)s->subscribe(viewer.writer, 0, AttachIntent::Viewer, std::nullopt);
    (void)s->subscribe(viewer.writer, 0, AttachIntent::Take, "A");
    // The same connection is viewer and controller by now, so one leave reports both: driven_by=-
    // and then viewers=0. The first driven_by=- in the list is the by-less install.
    s->leave(viewer.writer.get());
    auto calls = mirror_->take();
    if (endpoint == "alice") {
      EXPECT_EQ(calls, (std::vector<std::string>{"alice driven_by=-", "alice viewers=1",
                                                 "alice driven_by=A", "alice driven_by=-",
                                                 "alice viewers=0"}));
    } else {
      EXPECT_TRUE(calls.empty()) << endpoint;
    }
  }
}

TEST_F(SessionTest, ResizeSendsSizeToViewersOnly) {
  auto s = make();
  auto ctl = writer_pair();
  auto viewer = writer_pair();
  {
    std::lock_guard lock(s->mu);
    s->install_controller(ctl.writer, std::nullopt, 0);
    (void)s->subscribe(viewer.writer, UINT64_MAX, AttachIntent::Viewer, std::nullopt);
    s->apply_size(30, 100);
  }
  EXPECT_EQ(next(viewer), "size 24x80");
  EXPECT_EQ(next(viewer), "size 30x100");
  // The marker replaces a wait for silence: a size frame sent to the controller would come out
  // ahead of it.
  push(*s, "x");
  EXPECT_EQ(next(ctl), "output 0");  // no size event went to the controller before it
}

}  // namespace
}  // namespace qel::daemon
