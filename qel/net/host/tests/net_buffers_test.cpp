// The presence log and the per-stream chunk buffer: numbering, caps, replay and subscribers.

#include <gtest/gtest.h>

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
