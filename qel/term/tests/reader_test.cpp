#include "qel/term/reader.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "testing/eventually.hpp"

namespace qel::term {
namespace {

// A view into `s`, which has to outlive it.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct QueryCase {
  std::vector<std::string> reads;
  std::size_t expected;
};

class CursorQueryCount : public testing::TestWithParam<QueryCase> {};

TEST_P(CursorQueryCount, CarriesPartialMatchesAcrossReads) {
  // One `state` serves all reads of a case; starting again at 0 for each read would miss the query
  // split into `ESC [` and `6 n`.
  int state = 0;
  std::size_t total = 0;
  for (const auto& read : GetParam().reads) total += count_cursor_queries(state, bytes_of(read));
  EXPECT_EQ(total, GetParam().expected);
}

// An ESC in the middle of a match starts a new match instead of just ending the old one, so `ESC [
// ESC [ 6 n` counts once. The last case ends in a lone ESC, which stays a partial match and adds
// nothing.
INSTANTIATE_TEST_SUITE_P(Cases, CursorQueryCount,
                         testing::Values(QueryCase{{"\x1b[6n"}, 1},
                                         QueryCase{{"ab\x1b[", "6ncd"}, 1},
                                         QueryCase{{"\x1b[6n\x1b[6n"}, 2},
                                         QueryCase{{"\x1b\x1b[6n"}, 1}, QueryCase{{"\x1b[7n"}, 0},
                                         QueryCase{{"\x1b", "[", "6", "n"}, 1},
                                         QueryCase{{"[6n"}, 0}, QueryCase{{""}, 0},
                                         QueryCase{{"\x1b[\x1b[6n"}, 1},
                                         QueryCase{{"\x1b[6", "\x1b[6n"}, 1},
                                         QueryCase{{std::string(5000, 'a') + "\x1b[6n" +
                                                        std::string(3000, 'b') + "\x1b"},
                                                   1}));

// A source fed by the test, one read per pushed text; an empty push ends the output.
class ScriptedSource {
 public:
  void push(std::string read) {
    std::lock_guard lock(mu_);
    reads_.push_back(std::move(read));
    cv_.notify_all();
  }
  // The returned function keeps a pointer to this object, so the object has to outlive the
  // reader's last read. A call blocks until a text has been pushed.
  OutputSource source() {
    return [this](void* buf, std::size_t len) -> IoResult<std::size_t> {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !reads_.empty(); });
      std::string next = std::move(reads_.front());
      reads_.pop_front();
      // Bytes beyond `len` are dropped, not kept for the next read, so a pushed text has to fit
      // the reader's buffer.
      std::size_t n = std::min(len, next.size());
      std::copy_n(next.data(), n, static_cast<char*>(buf));
      return n;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> reads_;
};

struct Recorded {
  std::mutex mu;
  std::condition_variable cv;
  std::string input;  // what reached the program's input
  std::vector<std::string> chunks;
  bool input_seen_before_first_chunk = false;
};

TEST(OutputReader, AnswersQueriesBeforeTheChunkReachesTheSinkAndCountsBytes) {
  ThreadGroup threads;
  ScriptedSource script;
  auto rec = std::make_shared<Recorded>();
  auto writer = std::make_shared<SurfaceWriter>([rec](std::string_view bytes) -> IoStatus {
    std::lock_guard lock(rec->mu);
    rec->input += bytes;
    return {};
  });
  auto reader =
      start_output_reader(threads, script.source(), writer, [rec](std::span<const uint8_t> c) {
        std::lock_guard lock(rec->mu);
        // `chunks` is empty only at the first call, so the flag records whether an answer had been
        // written by then.
        if (rec->chunks.empty()) rec->input_seen_before_first_chunk = !rec->input.empty();
        rec->chunks.emplace_back(reinterpret_cast<const char*>(c.data()), c.size());
      });
  script.push("x\x1b[6n\x1b[6ny");
  script.push("\x1b[");
  script.push("6n");
  script.push("");  // end of output: no sink call
  ASSERT_TRUE(reader);
  ASSERT_TRUE(test_support::eventually([&] { return reader->ended(); }));

  std::lock_guard lock(rec->mu);
  EXPECT_TRUE(rec->input_seen_before_first_chunk);
  EXPECT_EQ(rec->input, "\x1b[1;1R\x1b[1;1R\x1b[1;1R");
  ASSERT_EQ(rec->chunks.size(), 3u);
  EXPECT_EQ(rec->chunks[0], "x\x1b[6n\x1b[6ny");  // passed on unchanged
  EXPECT_EQ(reader->replies(), 3u);
  // The first push has 10 bytes (`x`, two queries of 4, `y`), the two halves of the third query 2
  // each.
  EXPECT_EQ(reader->bytes(), 14u);
}

TEST(OutputReader, InterruptedReadsAreRetriedAndOtherFailuresEnd) {
  ThreadGroup threads;
  int calls = 0;
  std::vector<std::string> got;
  std::mutex mu;
  auto reader = start_output_reader(
      threads,
      [&calls](void* buf, std::size_t) -> IoResult<std::size_t> {
        ++calls;
        if (calls == 1) return Err{IoError::make(IoKind::Interrupted, "eintr")};
        if (calls == 2) {
          static_cast<char*>(buf)[0] = 'a';
          return std::size_t{1};
        }
        return Err{IoError::make(IoKind::Other, "gone")};
      },
      std::make_shared<SurfaceWriter>([](std::string_view) -> IoStatus { return {}; }),
      [&](std::span<const uint8_t> c) {
        std::lock_guard lock(mu);
        got.emplace_back(reinterpret_cast<const char*>(c.data()), c.size());
      });
  ASSERT_TRUE(reader);
  ASSERT_TRUE(test_support::eventually([&] { return reader->ended(); }));
  std::lock_guard lock(mu);
  EXPECT_EQ(got, std::vector<std::string>{"a"});
  // One interrupted call, one with data, one failed: a fourth would mean that the failure was
  // retried too. `calls` has no lock, so it is read only after the thread has left its loop.
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace qel::term
