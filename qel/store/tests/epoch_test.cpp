/*
 * Exercises EpochCounter, a u64 count kept as decimal text in a file. Opening reads the starting
 * value and falls back to 0 when the file holds no usable count; next() stores the following
 * number and then hands it out, while current() reports the value held in memory. The tests go
 * from parsing to failed writes, two counters on one file, and overflow.
 */
#include "qel/store/epoch.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "qel/store/tests/store_test_files.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::store {
namespace {

using test_support::ScratchDir;
using testing::file_text;
using testing::put_file;

// Blanks around the digits are dropped, U+3000 (bytes e3 80 80) included; its literal is split so
// that the 7 does not join the hex escape. 18446744073709551615 is the largest u64 and is kept,
// while one more gives 0 instead of wrapping.
TEST(EpochCounterOpen, FileTextGivesTheStartingValue) {
  const struct {
    const char* text;
    uint64_t value;
  } cases[] = {
      {"41", 41},
      {"41\n", 41},
      {"  41 \t", 41},
      {"\xe3\x80\x80"
       "7",
       7},
      {"-3", 0},
      {"12ab", 0},
      {"", 0},
      {"18446744073709551616", 0},
      {"18446744073709551615", UINT64_MAX},
      {"4 1", 0},
      {"\xff", 0},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    put_file(dir / "epoch", c.text);
    EXPECT_EQ(EpochCounter::open(dir / "epoch").current(), c.value) << c.text;
  }
  EXPECT_EQ(EpochCounter::open(dir / "absent").current(), 0u);
}

// A gigabyte of holes is no count: it is refused from its size instead of being read into
// memory, the count starts over, and the first value replaces the file.
TEST(EpochCounterOpen, AHugeFileIsNotReadAndIsReplacedByTheFirstValue) {
  ScratchDir dir;
  put_file(dir / "epoch", "41");
  std::filesystem::resize_file(dir / "epoch", 1ull << 30);
  struct rusage before {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
  auto counter = EpochCounter::open(dir / "epoch");
  struct rusage after {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
  // On Linux ru_maxrss is a peak in KiB, so memory already freed again still shows. The allowance
  // is 64 MiB against a file of 1 GiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak KiB grew by the file";
  EXPECT_EQ(counter.current(), 0u);
  ASSERT_EQ(counter.next().value(), 1u);
  EXPECT_EQ(file_text(dir / "epoch"), "1");
  // Blanks around a count, well within the bound, are still read.
  put_file(dir / "epoch", "41" + std::string(3000, ' '));
  EXPECT_EQ(EpochCounter::open(dir / "epoch").current(), 41u);
}

TEST(EpochCounterNext, WritesBeforeHandingOutAndCreatesDirectories) {
  ScratchDir dir;
  auto counter = EpochCounter::open(dir / "a" / "b" / "epoch");
  ASSERT_EQ(counter.next().value(), 1u);
  EXPECT_EQ(file_text(dir / "a" / "b" / "epoch"), "1");
  put_file(dir / "n", "41\n");
  auto from41 = EpochCounter::open(dir / "n");
  EXPECT_EQ(from41.next().value(), 42u);
  // A second counter reads 42 back, so the number had reached the file.
  EXPECT_EQ(EpochCounter::open(dir / "n").current(), 42u);
}

// A regular file stands where a directory is needed, so the write fails. The count stays at 0, and
// the retry gives 1 and not 2.
TEST(EpochCounterNext, FailedWriteLosesNoNumber) {
  ScratchDir dir;
  put_file(dir / "blocker", "a file where the directory should be");
  auto counter = EpochCounter::open(dir / "blocker" / "epoch");
  EXPECT_FALSE(counter.next());
  EXPECT_EQ(counter.current(), 0u);
  std::filesystem::remove(dir / "blocker");
  EXPECT_EQ(counter.next().value(), 1u);
}

// The file is read at opening: b takes two numbers, and a still reports 0.
TEST(EpochCounterNext, HoldsItsOwnValueWhileAnotherAdvancesTheFile) {
  ScratchDir dir;
  auto a = EpochCounter::open(dir / "e");
  auto b = EpochCounter::open(dir / "e");
  ASSERT_TRUE(b.next());
  ASSERT_TRUE(b.next());
  EXPECT_EQ(a.current(), 0u);
}

// Wrapping to 0 would hand out old numbers again, so the process must end. EXPECT_DEATH makes the
// call in a child process.
TEST(EpochCounterDeathTest, OverflowStopsTheProcess) {
  ScratchDir dir;
  put_file(dir / "e", "18446744073709551615");
  auto counter = EpochCounter::open(dir / "e");
  EXPECT_EQ(counter.current(), UINT64_MAX);
  EXPECT_DEATH((void)counter.next(), "epoch counter overflowed u64");
}

}  // namespace
}  // namespace qel::store
