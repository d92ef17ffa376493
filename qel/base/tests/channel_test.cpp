// The one thread queue: order, bounds, closing from either side, deadlines, and a last item
// that arrives together with the end.

#include "qel/base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qel {
namespace {

using namespace std::chrono_literals;

TEST(Channel, UnboundedKeepsOrderAcrossThreadsAndEndsWithTheLastSender) {
  auto [tx, rx] = make_channel<int>(0);
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(tx.try_send(i), SendResult::Accepted);
  });
  int expected = 0;
  while (auto v = rx.recv()) ASSERT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 10000);
  EXPECT_TRUE(rx.drained());
}

TEST(Channel, BoundedRefusesWhenFullAndTheReceiverCanClose) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendResult::Accepted);
  EXPECT_EQ(tx.try_send(2), SendResult::Accepted);
  EXPECT_EQ(tx.try_send(3), SendResult::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(3), SendResult::Accepted);
  rx.close();
  EXPECT_EQ(tx.try_send(4), SendResult::Closed);
  EXPECT_EQ(rx.try_recv(), 2);  // what was queued is still received
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_FALSE(rx.try_recv());
}

TEST(Channel, RecvUntilTellsTimeOutFromTheEnd) {
  auto [tx, rx] = make_channel<int>(0);
  std::optional<int> out;
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1ms, out), RecvStatus::TimedOut);
  ASSERT_EQ(tx.try_send(7), SendResult::Accepted);
  // An item already queued is taken even with a deadline in the past.
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() - 1s, out), RecvStatus::Item);
  EXPECT_EQ(out, 7);
  tx = Sender<int>();
  EXPECT_EQ(rx.recv_until(std::nullopt, out), RecvStatus::Closed);
}

TEST(Channel, TheLastItemArrivesTogetherWithTheEnd) {
  auto [tx, rx] = make_channel<int>(0);
  EXPECT_EQ(tx.send_last(9), SendResult::Accepted);
  EXPECT_TRUE(rx.senders_gone());  // before the item is even taken
  EXPECT_EQ(rx.recv(), 9);
  EXPECT_FALSE(rx.recv());
  EXPECT_EQ(tx.try_send(1), SendResult::Closed);  // the handle let go
}

TEST(Channel, ADroppedReceiverRefusesSenders) {
  auto [tx, rx] = make_channel<std::vector<int>>(0);
  ASSERT_EQ(tx.try_send({1, 2}), SendResult::Accepted);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send({3}), SendResult::Closed);
}

TEST(Channel, BatchesTakeWhatIsQueuedInOrderUpToTheirSize) {
  for (std::size_t capacity : {std::size_t{0}, std::size_t{8}}) {
    auto [tx, rx] = make_channel<int>(capacity);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(tx.try_send(i), SendResult::Accepted);
    std::vector<int> batch;
    ASSERT_TRUE(rx.recv_batch(batch, 3, 0us));
    EXPECT_EQ(batch, (std::vector<int>{0, 1, 2})) << capacity;
    ASSERT_EQ(tx.try_send(5), SendResult::Accepted);
    tx = Sender<int>();
    ASSERT_TRUE(rx.recv_batch(batch, 3, 50us));
    EXPECT_EQ(batch, (std::vector<int>{3, 4, 5})) << capacity;
    EXPECT_FALSE(rx.recv_batch(batch, 3, 50us)) << capacity;  // ended and empty
    EXPECT_TRUE(batch.empty());
  }
}

// A receiver asleep for its next batch is woken by a send; one that lingers is not, and still
// takes what came while it lingered once the linger ends.
TEST(Channel, ASleepingBatchReceiverIsWokenAndALingeringOneCollects) {
  auto [tx, rx] = make_channel<int>(64);
  std::vector<int> batch;
  std::thread late([&tx = tx] {
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(tx.try_send(1), SendResult::Accepted);
  });
  ASSERT_TRUE(rx.recv_batch(batch, 64, 1ms));  // lingers 1 ms, then sleeps until the send
  late.join();
  EXPECT_EQ(batch, std::vector<int>{1});

  std::thread burst([&tx = tx] {
    for (int i = 2; i < 12; ++i) ASSERT_EQ(tx.try_send(i), SendResult::Accepted);
  });
  std::vector<int> all;
  while (all.size() < 10) {
    ASSERT_TRUE(rx.recv_batch(batch, 64, 2ms));
    all.insert(all.end(), batch.begin(), batch.end());
  }
  burst.join();
  EXPECT_EQ(all, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// A lingering receiver given a batch size is woken as soon as that many items are queued, long
// before its linger would end.
TEST(Channel, ALingeringReceiverIsWokenByAFullBatch) {
  for (std::size_t capacity : {std::size_t{0}, std::size_t{8}}) {
    auto [tx, rx] = make_channel<int>(capacity);
    std::thread burst([&tx = tx] {
      std::this_thread::sleep_for(5ms);
      for (int i = 1; i <= 3; ++i) ASSERT_EQ(tx.try_send(i), SendResult::Accepted);
    });
    // Whatever part of the burst a call finds queued, the next one waits for the rest only:
    // without the wake-up a call waits for the hour.
    std::vector<int> all, batch;
    while (all.size() < 3) {
      ASSERT_TRUE(rx.recv_batch(batch, 64, std::chrono::hours(1), 3 - all.size()));
      all.insert(all.end(), batch.begin(), batch.end());
    }
    burst.join();
    EXPECT_EQ(all, (std::vector<int>{1, 2, 3})) << capacity;
  }
}

// A waiting send holds its sender until the receiver takes an item, by any of its ways of
// taking, and gives up once the receiver closes.
TEST(Channel, AWaitingSendWaitsForRoomAndGivesUpWhenTheReceiverCloses) {
  enum class Take { Recv, Batch, Close };
  for (Take take : {Take::Recv, Take::Batch, Take::Close}) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_EQ(tx.send_waiting(1), SendResult::Accepted);  // room: no wait
    std::atomic<bool> sent{false};
    SendResult result = SendResult::Full;
    std::thread sender([&, &tx = tx] {
      result = tx.send_waiting(2);
      sent = true;
    });
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(sent.load()) << static_cast<int>(take);  // the channel is full
    std::vector<int> batch;
    switch (take) {
      case Take::Recv:
        EXPECT_EQ(rx.recv(), 1);
        break;
      case Take::Batch:
        EXPECT_TRUE(rx.recv_batch(batch, 8, 0us));
        break;
      case Take::Close:
        rx.close();
        break;
    }
    sender.join();
    if (take == Take::Close) {
      EXPECT_EQ(result, SendResult::Closed);
    } else {
      EXPECT_EQ(result, SendResult::Accepted);
      EXPECT_EQ(rx.recv(), 2);
    }
  }
}

}  // namespace
}  // namespace qel
