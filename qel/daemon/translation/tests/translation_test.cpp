#include "qel/daemon/translation/translation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>

#include "qel/daemon/testing/broker_test_support.hpp"

namespace qel::daemon {
namespace {

using broker_test::eventually;
using test_support::ScratchDir;

// What reached the program's input, in order.
struct Typed {
  std::mutex mu;
  std::string bytes;
  std::string get() {
    std::lock_guard lock(mu);
    return bytes;
  }
};

class TranslationTest : public testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    auto p = dir_.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  std::shared_ptr<InputQueue> queue() {
    return InputQueue::create(
        threads_,
        [typed = typed_](const std::string& chunk) {
          std::lock_guard lock(typed->mu);
          typed->bytes += chunk;
        },
        "", nullptr, 64);
  }
  TranslationOptions options(std::chrono::milliseconds deadline) {
    TranslationOptions o;
    o.commit_deadline = deadline;
    o.write_bound = std::chrono::milliseconds(50);
    return o;
  }

  ThreadGroup threads_;  // declared first: joined after everything the tests made is gone
  ScratchDir dir_;
  std::shared_ptr<Typed> typed_ = std::make_shared<Typed>();
};

TEST_F(TranslationTest, CommittedInjectTypesKeysThenReleasesHeldRawInputInOrder) {
  // Types X and Enter for an event, and commits only once raw input has been announced.
  auto bin = script("commit.sh", R"(while IFS= read -r line; do
  case "$line" in
    *'"type":"init"'*) ;;
    *'"type":"event"'*) printf '%s\n' '{"text":"X"}' '{"key":"enter"}' ;;
    *'"type":"input"'*) printf '%s\n' '{"commit":true}' ;;
  esac
done
)");
  auto state =
      start_translation(threads_, "alice", queue(), bin, options(std::chrono::seconds(20)));
  ASSERT_TRUE(state);
  ASSERT_EQ(state->inject_sender.try_send("hello"), SendResult::Accepted);
  ASSERT_TRUE(eventually([&] { return typed_->get() == "X\r"; }));
  // The inject is in flight: raw input is held back, not typed between the keys.
  EXPECT_TRUE(state->hold_if_gated("raw"));
  state->notify_input();
  ASSERT_TRUE(eventually([&] { return typed_->get() == "X\rraw"; }));
  EXPECT_FALSE(state->is_faulted());
  ASSERT_TRUE(eventually([&] { return !state->hold_if_gated("direct"); }));
}

TEST_F(TranslationTest, NoCommitBeforeTheDeadlineFaultsAndLaterInjectsGoRaw) {
  auto bin = script("silent.sh", "while IFS= read -r line; do :; done\n");
  auto state =
      start_translation(threads_, "alice", queue(), bin, options(std::chrono::milliseconds(0)));
  ASSERT_TRUE(state);
  ASSERT_EQ(state->inject_sender.try_send("first"), SendResult::Accepted);
  ASSERT_TRUE(eventually([&] { return state->is_faulted(); }));
  // Once faulted, an inject still accepted by the channel is typed raw, never lost.
  if (state->inject_sender.try_send("later") == SendResult::Accepted) {
    EXPECT_TRUE(eventually([&] { return typed_->get() == "later"; }));
  }
  EXPECT_FALSE(state->hold_if_gated("raw"));  // the gate is closed for good
}

TEST_F(TranslationTest, ATranslatorWhoseOutputEndsIsGivenUp) {
  auto bin = script("quits.sh", "read -r line\nexit 0\n");
  auto state =
      start_translation(threads_, "alice", queue(), bin, options(std::chrono::seconds(20)));
  ASSERT_TRUE(state);
  ASSERT_EQ(state->inject_sender.try_send("hello"), SendResult::Accepted);
  EXPECT_TRUE(eventually([&] { return state->is_faulted(); }));
}

TEST_F(TranslationTest, ATranslatorThatStopsReadingCannotHoldTheSession) {
  auto bin = script("deaf.sh", "exec sleep 30\n");
  auto state =
      start_translation(threads_, "alice", queue(), bin, options(std::chrono::seconds(20)));
  ASSERT_TRUE(state);
  // More than a pipe holds: the write gives up after its bound and the inject is typed raw.
  std::string big(256 * 1024, 'a');
  ASSERT_EQ(state->inject_sender.try_send(big), SendResult::Accepted);
  ASSERT_TRUE(eventually([&] { return state->is_faulted(); }));
  EXPECT_TRUE(eventually([&] { return typed_->get() == big; }));
}

TEST_F(TranslationTest, AMissingTranslatorLeavesTheSessionWithoutTranslation) {
  auto state = start_translation(threads_, "alice", queue(), (dir_.path() / "missing").string(),
                                 options(std::chrono::seconds(1)));
  EXPECT_FALSE(state);
}

TEST(InputQueue, AFullQueueRefusesAndMirrorsBackpressureOncePerChange) {
  ThreadGroup threads;  // joined last, once the queue and its writer are let go
  struct Mirror final : InfoMirror {
    std::mutex mu;
    std::vector<bool> flags;
    void set_driven_by(std::string_view, const std::optional<std::string>&) override {}
    void set_viewer_count(std::string_view, uint32_t) override {}
    void set_input_backpressure(std::string_view, bool on) override {
      std::lock_guard lock(mu);
      flags.push_back(on);
    }
  };
  auto mirror = std::make_shared<Mirror>();
  // A program that stops reading: the writer blocks until released.
  auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto open = std::make_shared<bool>(false);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  // However the test ends, the writer is let go so that its thread can be joined.
  struct OpenAtEnd {
    std::shared_ptr<std::pair<std::mutex, std::condition_variable>> gate;
    std::shared_ptr<bool> open;
    ~OpenAtEnd() {
      {
        std::lock_guard lock(gate->first);
        *open = true;
      }
      gate->second.notify_all();
    }
  } open_at_end{gate, open};
  auto q = InputQueue::create(
      threads,
      [gate, open, entered](const std::string&) {
        entered->store(true);
        std::unique_lock lock(gate->first);
        gate->second.wait(lock, [&] { return *open; });
      },
      "alice", mirror, 2);
  ASSERT_EQ(q->enqueue("1"), EnqueueResult::Accepted);
  ASSERT_TRUE(eventually([&] { return entered->load(); }));  // blocked writing chunk 1
  ASSERT_EQ(q->enqueue("2"), EnqueueResult::Accepted);
  ASSERT_EQ(q->enqueue("3"), EnqueueResult::Accepted);
  EXPECT_EQ(q->enqueue("4"), EnqueueResult::Full);
  EXPECT_EQ(q->enqueue("5"), EnqueueResult::Full);
  EXPECT_TRUE(q->backpressure());
  {
    std::lock_guard lock(gate->first);
    *open = true;
  }
  gate->second.notify_all();
  ASSERT_TRUE(eventually([&] { return q->enqueue("6") == EnqueueResult::Accepted; }));
  EXPECT_FALSE(q->backpressure());
  std::lock_guard lock(mirror->mu);
  EXPECT_EQ(mirror->flags, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace qel::daemon
