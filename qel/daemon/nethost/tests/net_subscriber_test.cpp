// The queue between the network host and one brain connection: handing an event over never
// waits on the brain, and the brain gets every event in the host's order once it reads.

#include "qel/daemon/nethost/net_subscriber.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "qel/base/base64.hpp"
#include "qel/daemon/testing/broker_test_support.hpp"

namespace qel::daemon {
namespace {

using broker_test::next_frame;
using broker_test::writer_pair;

// Delivers twice what the queue holds before the streams it feeds are paused, on stream 3,
// with nobody reading; returns the chunks delivered.
uint64_t back_up(net::NetSubscriber& subscriber) {
  const std::vector<uint8_t> piece(65536, 'x');
  const uint64_t chunks = WriterQueue::kResumeBytes * 2 / piece.size();
  for (uint64_t seq = 0; seq < chunks; ++seq)
    subscriber.deliver(net::NetStreamChunk{3, seq, piece});
  return chunks;
}

TEST(NetSubscriber, ABrainThatDoesNotReadHoldsUpNoDelivery) {
  // The table first: its threads are joined after the connection is gone.
  SubscriberTable table{std::make_shared<NullLogger>()};
  auto pair = writer_pair(4096);
  auto subscriber = table.for_writer(pair.writer);
  EXPECT_EQ(table.for_writer(pair.writer), subscriber) << "one queue per connection";
  EXPECT_EQ(table.find(pair.writer.get()), subscriber);

  // Far more than the socket holds: every hand-over returns while nobody reads.
  const std::vector<uint8_t> piece(1000, 'x');
  constexpr uint64_t kChunks = 500;
  subscriber->deliver(net::NetPresenceEvent{0, "connected", 1, "ab"});
  for (uint64_t seq = 0; seq < kChunks; ++seq)
    subscriber->deliver(net::NetStreamChunk{3, seq, piece});
  subscriber->deliver(net::NetStreamEnd{3, kChunks});
  subscriber.reset();  // the host let go: what is queued is still written

  auto presence = next_frame(pair.far);
  ASSERT_TRUE(presence.ok());
  EXPECT_EQ(presence->kind, "net-presence-event");
  for (uint64_t seq = 0; seq < kChunks; ++seq) {
    auto data = next_frame(pair.far);
    ASSERT_TRUE(data.ok());
    ASSERT_EQ(data->kind, "net-stream-data");
    EXPECT_EQ(data->payload.find("seq")->as_uint(), seq);
    EXPECT_EQ(b64_decode(data->payload.find("data_b64")->as_string())->size(), piece.size());
  }
  auto end = next_frame(pair.far);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end->kind, "net-stream-eof");
  EXPECT_EQ(end->payload.find("next_seq")->as_uint(), kChunks);
  EXPECT_TRUE(broker_test::eventually([&] { return table.find(pair.writer.get()) == nullptr; }));
}

TEST(NetSubscriber, EveryStreamPausedForABackedUpQueueResumesOnceTheBrainReads) {
  SubscriberTable table{std::make_shared<NullLogger>()};
  auto pair = writer_pair(4096);
  auto subscriber = table.for_writer(pair.writer);
  const uint64_t chunks = back_up(*subscriber);
  ASSERT_GT(subscriber->backlog_bytes(), WriterQueue::kResumeBytes);

  // Two streams fed by this one queue wait on it; neither may be forgotten.
  std::atomic<int> resumed_3 = 0, resumed_4 = 0;
  subscriber->when_drained(3, [&] { ++resumed_3; });
  subscriber->when_drained(4, [&] { ++resumed_4; });
  subscriber->when_drained(3, [&] { ++resumed_3; });  // the same stream again: kept once
  EXPECT_EQ(resumed_3 + resumed_4, 0);

  for (uint64_t seq = 0; seq < chunks; ++seq) ASSERT_TRUE(next_frame(pair.far).ok());
  EXPECT_TRUE(broker_test::eventually([&] { return resumed_3 == 1 && resumed_4 == 1; }));
  EXPECT_LE(subscriber->backlog_bytes(), WriterQueue::kResumeBytes);

  // Already drained: at once.
  subscriber->when_drained(5, [&] { ++resumed_4; });
  EXPECT_EQ(resumed_4, 2);
}

TEST(NetSubscriber, AQueueThatGoesAwayResumesTheStreamsPausedForIt) {
  SubscriberTable table{std::make_shared<NullLogger>()};
  auto pair = writer_pair(4096);
  auto subscriber = table.for_writer(pair.writer);
  const uint64_t chunks = back_up(*subscriber);
  std::atomic<int> resumed = 0;
  subscriber->when_drained(3, [&] { ++resumed; });
  EXPECT_EQ(resumed, 0);
  subscriber.reset();
  EXPECT_EQ(resumed, 1);
  // What was queued is still written; then the queue's thread ends.
  for (uint64_t seq = 0; seq < chunks; ++seq) ASSERT_TRUE(next_frame(pair.far).ok());
  EXPECT_TRUE(broker_test::eventually([&] { return table.find(pair.writer.get()) == nullptr; }));
}

}  // namespace
}  // namespace qel::daemon
