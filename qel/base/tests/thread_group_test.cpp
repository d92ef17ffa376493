// Owned threads: nothing a group started outlives its join, not even threads its own threads
// started while it was being joined.

#include "qel/base/thread_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "testing/process_counts.hpp"

namespace qel {
namespace {

using test_support::thread_count;

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
};

TEST(ThreadGroup, JoinAllLeavesNoThreadEvenOnesStartedByItsOwnThreads) {
  const int before = thread_count();
  std::atomic<int> ran{0};
  Gate gate;
  {
    ThreadGroup group;
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(group.start("worker", [&] {
        gate.wait();
        // Started while join_all() may already be running: it is still joined.
        EXPECT_TRUE(group.start("child", [&] { ++ran; }));
        ++ran;
      }));
    EXPECT_EQ(group.size(), 4u);
    EXPECT_EQ(thread_count(), before + 4);
    gate.release();
    group.join_all();
    EXPECT_EQ(ran.load(), 8);
    EXPECT_EQ(group.size(), 0u);
    EXPECT_EQ(thread_count(), before);
    EXPECT_FALSE(group.start("late", [&] { ++ran; })) << "a joined group starts nothing";
  }
  EXPECT_EQ(ran.load(), 8);
}

}  // namespace
}  // namespace qel
