// The presence log and the per-stream chunk buffer: numbering, caps, replay and subscribers.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qel/net/host/op_bound.hpp"
#include "qel/net/host/presence_log.hpp"
#include "qel/net/host/stream_buffer.hpp"
#include "qel/net/testing/recording_subscriber.hpp"

namespace qel::net {
namespace {

using testing::RecordingSubscriber;

std::vector<uint64_t> seqs(const std::vector<NetHostEvent>& events) {
  std::vector<uint64_t> out;
  for (const auto& e : events) {
    if (auto* p = std::get_if<NetPresenceEvent>(&e)) out.push_back(p->seq);
    if (auto* c = std::get_if<NetStreamChunk>(&e)) out.push_back(c->seq);
  }
  return out;
}

TEST(PresenceLog, KeepsTheNewest4096AndReplaysFromTheAskedSeq) {
  PresenceLog log;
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
  log.unsubscribe(first);
  log.push("connected", 1, "id");
  EXPECT_TRUE(first->events().empty());
  EXPECT_EQ(second->events().size(), 1u);
}

TEST(StreamBuffer, KeepsTheNewest4096ChunksAndCountsEveryOne) {
  StreamBuffer buffer(9);
  for (int i = 0; i < 4097; ++i) buffer.push({static_cast<uint8_t>(i)});
  auto sub = std::make_shared<RecordingSubscriber>();
  buffer.attach(sub, 0);
  auto got = seqs(sub->events());
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got.front(), 1u);
  EXPECT_EQ(buffer.next_seq(), 4097u);
}

TEST(StreamBuffer, ReplayOfAFinishedStreamEndsWithTheEndEvent) {
  StreamBuffer buffer(3);
  buffer.push({1});
  buffer.push({2});
  buffer.finish();
  auto from_one = std::make_shared<RecordingSubscriber>();
  buffer.attach(from_one, 1);
  auto events = from_one->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<NetStreamChunk>(events[0]).seq, 1u);
  EXPECT_EQ(std::get<NetStreamEnd>(events[1]).next_seq, 2u);

  auto at_end = std::make_shared<RecordingSubscriber>();
  buffer.attach(at_end, 2);
  ASSERT_EQ(at_end->events().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<NetStreamEnd>(at_end->events()[0]));
}

// A subscriber whose backlog the test sets, and that keeps the resumes it is handed.
class BackedUpSubscriber : public RecordingSubscriber {
 public:
  size_t backlog_bytes() const override { return backlog; }
  void when_drained(uint64_t, std::function<void()> resume) override {
    std::lock_guard lock(mu);
    resumes.push_back(std::move(resume));
  }
  std::atomic<size_t> backlog = 0;
  std::mutex mu;
  std::vector<std::function<void()>> resumes;  // guarded by mu
};

TEST(StreamBuffer, IsCongestedOnlyWhileItsSubscriberHoldsTooMuch) {
  StreamBuffer buffer(4);
  EXPECT_FALSE(buffer.congested()) << "nobody subscribed: the reader never waits";
  auto slow = std::make_shared<BackedUpSubscriber>();
  buffer.attach(slow, 0);
  slow->backlog = StreamBuffer::kPauseBytes - 1;
  EXPECT_FALSE(buffer.congested());
  slow->backlog = StreamBuffer::kPauseBytes;
  EXPECT_TRUE(buffer.congested());
  int resumed = 0;
  buffer.resume_when_drained([&] { ++resumed; });
  EXPECT_EQ(resumed, 0);
  ASSERT_EQ(slow->resumes.size(), 1u);
  slow->resumes[0]();
  slow->resumes[0]();  // a late second call from the subscriber resumes nothing twice
  EXPECT_EQ(resumed, 1);
}

TEST(StreamBuffer, APausedReaderResumesWhenItsSubscriberIsReplacedOrLeaves) {
  for (bool replace : {true, false}) {
    StreamBuffer buffer(4);
    auto stuck = std::make_shared<BackedUpSubscriber>();
    stuck->backlog = StreamBuffer::kPauseBytes;
    buffer.attach(stuck, 0);
    int resumed = 0;
    buffer.resume_when_drained([&] { ++resumed; });
    ASSERT_EQ(resumed, 0);
    if (replace) {
      buffer.attach(std::make_shared<RecordingSubscriber>(), 0);
    } else {
      buffer.detach(stuck);
    }
    EXPECT_EQ(resumed, 1) << (replace ? "replaced" : "left");
    EXPECT_FALSE(buffer.congested());
    stuck->resumes[0]();  // the stuck one drains at last: nothing more happens
    EXPECT_EQ(resumed, 1);
  }
}

TEST(StreamBuffer, AWriterWaitsWhileTheSubscriberIsCongestedAndGivesUpAtItsDeadline) {
  StreamBuffer buffer(4);
  auto slow = std::make_shared<BackedUpSubscriber>();
  slow->backlog = StreamBuffer::kPauseBytes;
  buffer.attach(slow, 0);
  EXPECT_FALSE(buffer.wait_while_congested(std::chrono::steady_clock::now()));

  std::thread drain([&] {
    // Whatever the writer handed over is drained once it waits.
    while (buffer.congested()) {
      std::function<void()> resume;
      {
        std::lock_guard lock(slow->mu);
        if (!slow->resumes.empty()) {
          slow->backlog = 0;
          resume = slow->resumes.back();
        }
      }
      if (resume) resume();
      std::this_thread::yield();
    }
  });
  EXPECT_TRUE(
      buffer.wait_while_congested(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  drain.join();
}

TEST(OpBound, IsWrittenAsADuration) {
  struct Case {
    int64_t ms;
    const char* text;
  };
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
