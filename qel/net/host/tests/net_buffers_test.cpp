// The presence log and the per-stream chunk buffer: numbering, caps, replay and subscribers.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qel/base/mutex.hpp"
#include "qel/net/host/op_bound.hpp"
#include "qel/net/host/presence_log.hpp"
#include "qel/net/host/stream_buffer.hpp"
#include "qel/net/testing/recording_subscriber.hpp"
#include "testing/eventually.hpp"

namespace qel::net {
namespace {

using testing::RecordingSubscriber;

// Drives the presence log and the stream buffer directly, with no network, and checks the text of
// the operation bound. The tests push entries, attach recording subscribers and compare the
// sequence numbers they were handed; the helper here collects those from presence events and
// chunks alike and skips end events. A stream reader has two separate reasons to stop: unread data
// that nobody has taken, charged to budgets that streams can share, and a subscriber with too
// large a backlog. In both cases the reader leaves a callback with resume_when_room, and the tests
// count that it runs once, when room returns.
std::vector<uint64_t> seqs(const std::vector<NetHostEvent>& events) {
  std::vector<uint64_t> out;
  for (const auto& e : events) {
    if (auto* p = std::get_if<NetPresenceEvent>(&e)) out.push_back(p->seq);
    if (auto* c = std::get_if<NetStreamChunk>(&e)) out.push_back(c->seq);
  }
  return out;
}

std::vector<uint8_t> piece(size_t n, uint8_t fill = 7) {
  return std::vector<uint8_t>(n, fill);
}

TEST(PresenceLog, KeepsTheNewest4096AndReplaysFromTheAskedSeq) {
  PresenceLog log;
  // The 4097 pushes get numbers 0 to 4096. With room for 4096 entries number 0 falls out, so a
  // replay asked from 0 starts at 1.
  for (uint64_t i = 0; i < 4097; ++i) log.push("connected", i, "id");
  auto sub = std::make_shared<RecordingSubscriber>();
  log.subscribe(sub, 0);
  auto got = seqs(sub->events());
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got.front(), 1u);
  EXPECT_EQ(got.back(), 4096u);
}

TEST(PresenceLog, SubscribingAtNextSeqReplaysNothingThenDeliversLive) {
  PresenceLog log;
  log.push("connected", 1, "id");
  auto sub = std::make_shared<RecordingSubscriber>();
  // After one push next_seq is 1, so entry 0 is not replayed and the next push, which gets number
  // 1, arrives live.
  log.subscribe(sub, log.next_seq());
  EXPECT_TRUE(sub->events().empty());
  log.push("disconnected", 1, "id");
  EXPECT_EQ(seqs(sub->events()), std::vector<uint64_t>{1});
}

TEST(PresenceLog, ASecondSubscriberReplacesTheFirstAndSurvivesItsUnsubscribe) {
  PresenceLog log;
  auto first = std::make_shared<RecordingSubscriber>();
  auto second = std::make_shared<RecordingSubscriber>();
  log.subscribe(first, 0);
  log.subscribe(second, 0);
  // The first subscriber was already replaced, so this late unsubscribe must go by identity and
  // leave the second one in place.
  log.unsubscribe(first);
  log.push("connected", 1, "id");
  EXPECT_TRUE(first->events().empty());
  EXPECT_EQ(second->events().size(), 1u);
}

// Of what went to subscribers only the newest kReplayBytes stay, counted with each chunk's cost;
// every chunk is numbered all the same.
TEST(StreamBuffer, KeepsTheNewestOfWhatSubscribersHadAndCountsEveryChunk) {
  StreamBuffer buffer(9);
  auto live = std::make_shared<RecordingSubscriber>();
  // Attached before the pushes, so every chunk counts as delivered and falls under the replay
  // limit. Without a subscriber the chunks would be unread and held under other rules.
  buffer.attach(live, 0);
  constexpr size_t kChunk = 1000;
  // Four times the replay limit in payload alone, so old chunks have to be dropped whatever
  // kChunkCost adds.
  constexpr size_t kPushed = 4 * StreamBuffer::kReplayBytes / kChunk;
  for (size_t i = 0; i < kPushed; ++i) buffer.push(piece(kChunk));
  EXPECT_EQ(seqs(live->events()).size(), kPushed) << "the subscriber had every one";
  auto late = std::make_shared<RecordingSubscriber>();
  buffer.attach(late, 0);
  auto got = seqs(late->events());
  // Each chunk is charged its 1000 bytes plus kChunkCost, and the division rounds down because
  // chunks are kept or dropped whole.
  const size_t kept = StreamBuffer::kReplayBytes / (kChunk + StreamBuffer::kChunkCost);
  ASSERT_EQ(got.size(), kept);
  EXPECT_EQ(got.back(), kPushed - 1);
  EXPECT_EQ(buffer.next_seq(), kPushed);
  // The cost decides how many chunks stay, but held_bytes reports their payload alone.
  EXPECT_EQ(buffer.held_bytes(), kept * kChunk);
}

// Each read is one chunk with a number of its own, read by anyone or not: a stream that received
// 4097 keeps the newest 4096, so a subscriber from 0 is handed seq 1 to 4096.
TEST(StreamBuffer, EveryReadIsAChunkAndTheNewest4096Stay) {
  StreamBuffer buffer(4);
  // push returns the number it gave the chunk. The byte is that number modulo 256, so the oldest
  // chunk kept, number 1, holds the byte 1.
  for (int i = 0; i < 4097; ++i) EXPECT_EQ(buffer.push({static_cast<uint8_t>(i)}), uint64_t(i));
  EXPECT_EQ(buffer.next_seq(), 4097u);
  EXPECT_FALSE(buffer.must_pause()) << "4097 one-byte chunks are far from the unread bound";
  auto sub = std::make_shared<RecordingSubscriber>();
  buffer.attach(sub, 0);
  auto got = seqs(sub->events());
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got.front(), 1u);
  EXPECT_EQ(got.back(), 4096u);
  EXPECT_EQ(std::get<NetStreamChunk>(sub->events().front()).data, std::vector<uint8_t>{1});
}

// With nobody subscribed, what arrives is unread: past kMaxUnread (counted with each chunk's cost)
// or a full budget the stream must pause, until a subscriber takes it all.
TEST(StreamBuffer, UnreadDataIsBoundedUntilASubscriberTakesIt) {
  // The budget is four times what one buffer may hold unread, so the buffer's own bound is reached
  // first here.
  auto conn = std::make_shared<UnreadBudget>(StreamBuffer::kMaxUnread * 4);
  StreamBuffer buffer(5, {conn});
  size_t pushed = 0;
  for (int i = 0; i < 1000; ++i, ++pushed) buffer.push({static_cast<uint8_t>(i)});
  EXPECT_EQ(buffer.next_seq(), 1000u) << "one-byte pieces are chunks of their own";
  EXPECT_EQ(conn->used(), 1000u * (1 + StreamBuffer::kChunkCost));
  EXPECT_FALSE(buffer.must_pause());
  // Fullness is tested before each push, so the last chunk may overshoot the bound. That is why
  // held_bytes below is allowed up to one kMaxChunk more than kMaxUnread.
  while (!buffer.full()) {
    buffer.push(piece(StreamBuffer::kMaxChunk));
    pushed += StreamBuffer::kMaxChunk;
  }
  EXPECT_TRUE(buffer.must_pause());
  EXPECT_LT(buffer.held_bytes(), StreamBuffer::kMaxUnread + StreamBuffer::kMaxChunk);

  int resumed = 0;
  // The buffer is full, so the callback is stored and not run at once.
  buffer.resume_when_room([&] { ++resumed; });
  EXPECT_EQ(resumed, 0);
  auto reader = std::make_shared<RecordingSubscriber>();
  // attach hands over the unread chunks, returns their charge to the budget and runs the stored
  // callback before it returns, so the checks below need no waiting.
  buffer.attach(reader, 0);
  EXPECT_EQ(resumed, 1) << "a subscriber took what was unread";
  EXPECT_EQ(conn->used(), 0u);
  EXPECT_FALSE(buffer.must_pause());
  std::string got;
  for (const auto& e : reader->events())
    if (auto* c = std::get_if<NetStreamChunk>(&e)) got.append(c->data.begin(), c->data.end());
  // `pushed` counts bytes: 1000 from the one-byte chunks, plus kMaxChunk for each large one.
  EXPECT_EQ(got.size(), pushed) << "nothing unread was dropped";
  EXPECT_EQ(got.substr(0, 3), std::string({0, 1, 2}));
}

// Streams that share a budget pause together once it is full, and read again when any of them
// gives its share back, taken by a reader or dropped with the stream.
TEST(StreamBuffer, AFullBudgetPausesEveryStreamOfItUntilOneGivesBack) {
  // The budget equals one buffer's own bound, so the first stream can use it up alone.
  auto conn = std::make_shared<UnreadBudget>(StreamBuffer::kMaxUnread);
  // Held by pointer so that it can be destroyed in mid-test while the other stream lives on.
  auto a = std::make_unique<StreamBuffer>(1, StreamBuffer::Budgets{conn});
  StreamBuffer b(2, {conn});
  while (!a->full()) a->push(piece(StreamBuffer::kMaxChunk));
  EXPECT_TRUE(b.full()) << "b holds nothing, but its connection's budget is spent";
  int resumed = 0;
  b.resume_when_room([&] { ++resumed; });
  EXPECT_EQ(resumed, 0);
  a.reset();
  EXPECT_EQ(resumed, 1) << "the dropped stream gave its share back";
  EXPECT_EQ(conn->used(), 0u);
  EXPECT_FALSE(b.full());
}

TEST(StreamBuffer, ReplayOfAFinishedStreamEndsWithTheEndEvent) {
  StreamBuffer buffer(3);
  buffer.push(piece(StreamBuffer::kMaxChunk));
  buffer.push(piece(StreamBuffer::kMaxChunk));
  buffer.finish();
  auto from_one = std::make_shared<RecordingSubscriber>();
  buffer.attach(from_one, 1);
  auto events = from_one->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<NetStreamChunk>(events[0]).seq, 1u);
  // The end event carries the number after the last chunk: chunks 0 and 1 were pushed, so it says
  // 2.
  EXPECT_EQ(std::get<NetStreamEnd>(events[1]).next_seq, 2u);

  auto at_end = std::make_shared<RecordingSubscriber>();
  // Asking from 2 leaves no chunk to replay, yet the end must still be reported, or a late
  // subscriber would wait forever.
  buffer.attach(at_end, 2);
  ASSERT_EQ(at_end->events().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<NetStreamEnd>(at_end->events()[0]));
}

// A subscriber whose backlog the test sets, and that keeps the resumes it is handed.
class BackedUpSubscriber : public RecordingSubscriber {
 public:
  size_t backlog_bytes() const override { return backlog; }
  // Stores the callback and never runs it, so the test decides when, and how often, the subscriber
  // reports that it has drained.
  void when_drained(uint64_t, std::function<void()> resume) override {
    MutexLock lock(mu);
    resumes.push_back(std::move(resume));
  }
  size_t resume_count() {
    MutexLock lock(mu);
    return resumes.size();
  }
  // Returns a copy, so the caller runs the callback after `mu` is released.
  std::function<void()> resume(size_t i) {
    MutexLock lock(mu);
    return resumes[i];
  }
  // Atomic because one thread sets it while the buffer may be reading it from another, without
  // taking `mu`.
  std::atomic<size_t> backlog = 0;
  Mutex mu;
  std::vector<std::function<void()>> resumes GUARDED_BY(mu);
};

TEST(StreamBuffer, IsCongestedOnlyWhileItsSubscriberHoldsTooMuch) {
  StreamBuffer buffer(4);
  EXPECT_FALSE(buffer.congested()) << "nobody subscribed: the reader never waits";
  auto slow = std::make_shared<BackedUpSubscriber>();
  buffer.attach(slow, 0);
  slow->backlog = StreamBuffer::kPauseBytes - 1;
  EXPECT_FALSE(buffer.congested());
  // The limit is inclusive: one byte less did not count as congested, exactly kPauseBytes does.
  slow->backlog = StreamBuffer::kPauseBytes;
  EXPECT_TRUE(buffer.congested());
  int resumed = 0;
  buffer.resume_when_room([&] { ++resumed; });
  EXPECT_EQ(resumed, 0);
  ASSERT_EQ(slow->resume_count(), 1u);
  // The backlog is still at the limit here: the subscriber's callback is enough to resume the
  // reader.
  slow->resume(0)();
  slow->resume(0)();  // a late second call from the subscriber resumes nothing twice
  EXPECT_EQ(resumed, 1);
}

TEST(StreamBuffer, APausedReaderResumesWhenItsSubscriberIsReplacedOrLeaves) {
  // Either way out must release the reader, because the stuck subscriber may never call back.
  for (bool replace : {true, false}) {
    StreamBuffer buffer(4);
    auto stuck = std::make_shared<BackedUpSubscriber>();
    stuck->backlog = StreamBuffer::kPauseBytes;
    buffer.attach(stuck, 0);
    int resumed = 0;
    buffer.resume_when_room([&] { ++resumed; });
    ASSERT_EQ(resumed, 0);
    if (replace) {
      buffer.attach(std::make_shared<RecordingSubscriber>(), 0);
    } else {
      buffer.detach(stuck);
    }
    EXPECT_EQ(resumed, 1) << (replace ? "replaced" : "left");
    EXPECT_FALSE(buffer.congested());
    stuck->resume(0)();  // the stuck one drains at last: nothing more happens
    EXPECT_EQ(resumed, 1);
  }
}

TEST(StreamBuffer, AWriterWaitsWhileTheSubscriberIsCongestedAndGivesUpAtItsDeadline) {
  StreamBuffer buffer(4);
  auto slow = std::make_shared<BackedUpSubscriber>();
  slow->backlog = StreamBuffer::kPauseBytes;
  buffer.attach(slow, 0);
  // The deadline has already come, so a congested buffer gives the writer false instead of
  // blocking it.
  EXPECT_FALSE(buffer.wait_for_room(std::chrono::steady_clock::now()));

  // Plays the subscriber's side: it polls until a callback has been left, then empties the backlog
  // and reports it drained.
  std::thread drain([&] {
    // Whatever the writer handed over is drained once it waits.
    (void)test_support::eventually([&] {
      if (!buffer.congested()) return true;
      std::function<void()> resume;
      {
        MutexLock lock(slow->mu);
        if (!slow->resumes.empty()) {
          // The backlog drops before the callback runs, so a writer woken by it finds room when it
          // looks again.
          slow->backlog = 0;
          resume = slow->resumes.back();
        }
      }
      // Called outside the lock, because a path back into when_drained would need the same mutex.
      if (resume) resume();
      return false;
    });
  });
  // The deadline is far off, so true can only mean that the drain made room.
  EXPECT_TRUE(buffer.wait_for_room(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  drain.join();
}

TEST(OpBound, IsWrittenAsADuration) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  // From one second up the text is in seconds, with a fraction only where needed: 1500 gives
  // "1.5s" and 1001 gives "1.001s". Below that it is in milliseconds, and 60000 stays "60s", with
  // no minutes.
  for (auto c : {Case{10000, "10s"}, Case{1500, "1.5s"}, Case{500, "500ms"}, Case{1001, "1.001s"},
                 Case{1, "1ms"}, Case{60000, "60s"}}) {
    EXPECT_EQ(format_bound(std::chrono::milliseconds(c.ms)), c.text) << c.ms;
  }
  auto err = bound_exceeded(std::chrono::milliseconds(500));
  EXPECT_EQ(err.kind, IoKind::Other);
  EXPECT_EQ(err.message,
            "broker QUIC op exceeded the 500ms bound (peer unresponsive) — failing as an ordinary "
            "per-peer error");
}

}  // namespace
}  // namespace qel::net
