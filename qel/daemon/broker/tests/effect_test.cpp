/*
 * Checks a text journal that remembers which side effects were carried out, so that one already
 * done is not run again. The first tests hand text straight to the replay, whole or cut into
 * pieces, and compare the set of keys it finds. The later ones open a journal on a scratch file,
 * run effects through it, and look at the exact bytes written or at what a second open of the same
 * path remembers. For the network kinds, a run writes a PENDING line, calls the effect and then
 * writes a DONE line; replay counts the DONE lines alone.
 */
#include "qel/daemon/broker/effect.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "qel/daemon/testing/broker_test_support.hpp"

namespace qel::daemon {
namespace {

using test_support::ScratchDir;

// Binary mode keeps each byte as it is on disk, which the exact comparisons rely on. A file that
// cannot be opened reads as empty text.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The temporary stream is destroyed at the end of the statement,
// which flushes and closes the file, so a journal opened next sees all of the text.
void write_all(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// An empty Status means success; the string is the type of the error a failing effect would carry.
Status<std::string> ok_effect() {
  return {};
}

TEST(JournalReplay, ReadsOnlyCompleteWellFormedDoneLines) {
  struct Case {
    std::string text;
    std::set<EffectKey> applied;
  };
  // A malformed line gives no key but does not fail the replay. Numbers may carry a plus sign but
  // not a minus, and must fit 64 bits: 18446744073709551615 is the largest accepted, and one more
  // is skipped instead of wrapping round to 0.
  const Case cases[] = {
      {"", {}},
      {"DONE 0 7\n", {{0, 7}}},
      {"PENDING 0 7 net-dial\n", {}},
      {"DONE 0\n", {}},
      {"DONE 0 x\n", {}},
      {"DONE 0 -5\n", {}},
      {"done 0 7\n", {}},
      {"\n\n", {}},
      {"DONE +3 +5\n", {{3, 5}}},
      {"  DONE   1\t2  extra tokens\r\n", {{1, 2}}},
      {"DONE 0 18446744073709551615\n", {{0, UINT64_MAX}}},
      {"DONE 0 18446744073709551616\n", {}},
      {"DONE 0 1\nDONE 0 4", {{0, 1}}},  // the torn last line is not trusted
  };
  for (const auto& c : cases) {
    auto r = replay_journal_text(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.applied) << c.text;
  }
  // Bytes that are not UTF-8 fail the whole replay, even though a good DONE line comes before
  // them.
  EXPECT_FALSE(replay_journal_text("DONE 0 1\n\xff\xfe\n").ok());
}

// A line is read from its first kMaxJournalLineBytes; the rest of a longer line holds only
// tokens that are never read, and is checked for UTF-8 and dropped.
TEST(JournalReplay, ALongLineIsReadFromItsHeadOnly) {
  const std::size_t kBound = kMaxJournalLineBytes;
  const std::string far(2 * kBound, 'x');
  // "é" (two bytes) straddling the bound, then more of them.
  const std::string straddling = "DONE 3 4 " + std::string(kBound - 10, 'y') + "\xc3\xa9\xc3\xa9";
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::set<EffectKey>> applied;  // none: the replay fails
  };
  // The paddings are counted from the bound. "DONE 3 4 " is 9 bytes, and with kBound - 10 letters
  // that makes kBound - 1, so the first byte of "é" is the last one inside. "DONE 0" with kBound -
  // 8 blanks makes kBound - 2, so two of the four sevens fall inside.
  const Case cases[] = {
      {"a long last token", "DONE 0 7 " + far + "\n", std::set<EffectKey>{{0, 7}}},
      {"blanks past the bound", "DONE 0 7" + std::string(2 * kBound, ' ') + "tail\n",
       std::set<EffectKey>{{0, 7}}},
      {"the key past the bound", std::string(kBound, ' ') + "DONE 0 7\n", std::set<EffectKey>{}},
      // The bound cuts "7777" after "77": a cut token is no key, not the key 77.
      {"the key cut by the bound", "DONE 0" + std::string(kBound - 8, ' ') + "7777\n",
       std::set<EffectKey>{}},
      {"lines after a long one", far + "\nDONE 1 2\n" + far + "\r\nDONE 3 4\n",
       std::set<EffectKey>{{1, 2}, {3, 4}}},
      {"a character across the bound", straddling + "\n", std::set<EffectKey>{{3, 4}}},
      {"not UTF-8 far past the bound", "DONE 0 7 " + far + "\xff\n", std::nullopt},
      {"a character cut short before the line end", "DONE 0 7 " + far + "\xc3\n", std::nullopt},
      {"a long torn last line is never read", "DONE 0 7\n" + far + "\xff",
       std::set<EffectKey>{{0, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = replay_journal_text(c.text);
    EXPECT_EQ(r.ok(), c.applied.has_value());
    // Both sides are tested before they are dereferenced, so a wrong outcome is reported by the
    // check above and the remaining cases still run.
    if (r.ok() && c.applied) {
      EXPECT_EQ(*r, *c.applied);
    }
  }
}

// However the file is cut into pieces (a character or the bound falling between two), the
// replay reads the same keys and refuses the same lines.
TEST(JournalReplay, PiecesOfAnySizeReadAsTheWhole) {
  const std::size_t kBound = kMaxJournalLineBytes;
  // These mix characters of two, three and four bytes with long lines. In the second text 9 +
  // (kBound - 12) bytes come before the first four-byte character, so three of its bytes lie
  // inside the bound and one outside. The third text breaks a character off past the bound, and
  // the fourth ends without a newline.
  const std::string texts[] = {
      "PENDING 0 7 net-dial\nDONE 0 7\n\u00e9\u4e2d\U0001f600 DONE\nDONE 5 6 \u4e2d\n",
      "DONE 1 1 " + std::string(kBound - 12, 'a') + "\U0001f600\U0001f600\nDONE 2 2\n",
      "DONE 1 1 " + std::string(kBound + 100, 'a') + "\xe4\xb8\nDONE 2 2\n",
      "DONE 0" + std::string(kBound - 8, ' ') + "7777\nDONE 8 9\r\nDONE 0 4",
      "DONE 1 1\n\xed\xa0\x80\n",  // a surrogate
  };
  for (const std::string& text : texts) {
    const auto whole = replay_journal_text(text);
    // One byte a piece splits every multi-byte character, while the last two sizes put the first
    // cut just before and just after the bound.
    for (std::size_t size :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, kBound - 1, kBound + 1}) {
      SCOPED_TRACE(std::to_string(size) + " bytes a piece");
      JournalReplay replay;
      IoStatus fed;
      // Feeding stops at the first refusal. substr shortens the last piece when the text runs out.
      for (std::size_t at = 0; at < text.size() && fed.ok(); at += size) {
        fed = replay.feed(std::string_view(text).substr(at, size));
      }
      ASSERT_EQ(fed.ok(), whole.ok()) << text.substr(0, 40);
      if (whole.ok()) {
        EXPECT_EQ(replay.applied(), *whole);
      }
      EXPECT_EQ(replay.ends_mid_line(), text.back() != '\n');
    }
  }
}

// A gigabyte of holes in the journal (one line of NUL bytes) is replayed piece by piece: the
// keys around it are read, and memory never holds more than a piece and a line.
TEST(EffectJournal, AHugeJournalIsReplayedInBoundedMemory) {
  ScratchDir dir;
  const auto path = dir.path() / "effects.log";
  write_all(path, "DONE 0 7\n");
  // Growing the file fills it with zero bytes up to 1 GiB. The newline appended next ends that
  // line, so the second key starts a line of its own. NUL is valid UTF-8, so the long line is not
  // refused.
  std::filesystem::resize_file(path, 1ull << 30);
  { std::ofstream(path, std::ios::binary | std::ios::app) << "\nDONE 0 9\n"; }
  // ru_maxrss is a high-water mark that does not fall again, so the difference is what the open
  // added to the earlier peak. The limit of 64 * 1024 KiB is 64 MiB, far below the size of the
  // file.
  struct rusage before {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
  auto j = EffectJournal::open(path);
  struct rusage after {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
  ASSERT_TRUE(j.ok()) << j.error().message;
  EXPECT_TRUE((*j)->is_applied(0, 7));
  EXPECT_TRUE((*j)->is_applied(0, 9));
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak KiB grew too much";
}

TEST(EffectJournal, MissingFileAndParentsAreCreatedAndDurableRunsAreWritten) {
  ScratchDir dir;
  auto path = dir.path() / "a" / "b" / "effects.log";
  auto j = EffectJournal::open(path);
  ASSERT_TRUE(j.ok()) << j.error().message;
  int runs = 0;
  auto r = (*j)->run(0, 42, EffectKind::NetDial, [&]() -> Status<std::string> {
    ++runs;
    // The pending line is on disk before the effect starts.
    EXPECT_EQ(read_all(path), "PENDING 0 42 net-dial\n");
    return {};
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, EffectOutcome::Applied);
  EXPECT_EQ(read_all(path), "PENDING 0 42 net-dial\nDONE 0 42\n");
  // Kinds share one key space.
  auto again = (*j)->run(0, 42, EffectKind::NetSend, [&]() -> Status<std::string> {
    ++runs;
    return {};
  });
  EXPECT_EQ(*again, EffectOutcome::AlreadyApplied);
  EXPECT_EQ(runs, 1);
}

TEST(EffectJournal, PendingWithoutDoneRunsAgainAndDoneSurvivesReopen) {
  ScratchDir dir;
  auto path = dir.path() / "effects.log";
  // Key 7 was started but never recorded as done, so whether its effect took place is unknown. The
  // journal chooses to run it again, which means an effect can happen twice across a crash.
  write_all(path, "PENDING 0 7 net-send\nDONE 0 8\n");
  auto j = EffectJournal::open(path);
  ASSERT_TRUE(j.ok());
  int runs = 0;
  auto count = [&]() -> Status<std::string> {
    ++runs;
    return {};
  };
  EXPECT_EQ(*(*j)->run(0, 7, EffectKind::NetSend, count), EffectOutcome::Applied);
  EXPECT_EQ(*(*j)->run(0, 8, EffectKind::NetDial, count), EffectOutcome::AlreadyApplied);
  EXPECT_EQ(runs, 1);
  // The file is only appended to: the old PENDING line stays, key 7 gets a fresh pair, and the
  // skipped key 8 adds nothing.
  EXPECT_EQ(read_all(path), "PENDING 0 7 net-send\nDONE 0 8\nPENDING 0 7 net-send\nDONE 0 7\n");
}

TEST(EffectJournal, PtyEffectsStayInMemoryForOneProcessLife) {
  ScratchDir dir;
  auto path = dir.path() / "effects.log";
  {
    // The inner scope destroys this journal before the file is read and opened again, so nothing
    // held in memory can carry over.
    auto j = EffectJournal::open(path);
    EXPECT_EQ(*(*j)->run(3, 5, EffectKind::Pty, ok_effect), EffectOutcome::Applied);
    EXPECT_EQ(*(*j)->run(3, 5, EffectKind::Pty, ok_effect), EffectOutcome::AlreadyApplied);
    // Both numbers make the key: 4, 5 is new although 3, 5 has been applied.
    EXPECT_EQ(*(*j)->run(4, 5, EffectKind::Pty, ok_effect), EffectOutcome::Applied);
  }
  EXPECT_EQ(read_all(path), "");
  auto reopened = EffectJournal::open(path);
  EXPECT_EQ(*(*reopened)->run(3, 5, EffectKind::Pty, ok_effect), EffectOutcome::Applied);
}

TEST(EffectJournal, AFailedEffectLeavesItsKeyUnapplied) {
  ScratchDir dir;
  auto j = EffectJournal::open(dir.path() / "effects.log");
  auto r = (*j)->run(0, 1, EffectKind::NetSend,
                     []() -> Status<std::string> { return Err{std::string("no such stream 9")}; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no such stream 9");
  // The same journal object accepts the key again, so the failure is not remembered in memory as a
  // completed run.
  EXPECT_EQ(*(*j)->run(0, 1, EffectKind::NetSend, ok_effect), EffectOutcome::Applied);
}

TEST(EffectJournal, ATornLastLineIsIgnoredAndTheNextLineStartsFresh) {
  ScratchDir dir;
  auto path = dir.path() / "effects.log";
  write_all(path, "PENDING 0 42 net-dial\nDONE 0 4");  // a crash cut "DONE 0 42" short
  auto j = EffectJournal::open(path);
  ASSERT_TRUE(j.ok());
  EXPECT_FALSE((*j)->is_applied(0, 4));
  EXPECT_EQ(*(*j)->run(0, 9, EffectKind::NetSend, ok_effect), EffectOutcome::Applied);
  // Destroys the first journal, so the checks below depend on the file alone.
  j->reset();
  auto reopened = EffectJournal::open(path);
  EXPECT_TRUE((*reopened)->is_applied(0, 9));
  // Merely adding a newline after the torn text would complete it as "DONE 0 4", and this open
  // would then take key 4 for done.
  EXPECT_FALSE((*reopened)->is_applied(0, 4));
  EXPECT_FALSE((*reopened)->is_applied(0, 42));
}

TEST(EffectJournal, ConcurrentRunsOfOneKeyExecuteOnce) {
  ScratchDir dir;
  auto j = EffectJournal::open(dir.path() / "effects.log");
  std::atomic<int> runs{0};
  std::atomic<int> applied{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = (*j)->run(0, 77, EffectKind::NetSend, [&]() -> Status<std::string> {
        ++runs;
        // Yielding in the middle of the effect gives the other threads a chance to ask for the
        // same key before it is recorded as done.
        std::this_thread::yield();
        return {};
      });
      if (r.ok() && *r == EffectOutcome::Applied) ++applied;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(applied.load(), 1);
}

TEST(EffectJournal, TwoJournalsShareOneFileWithoutTearingLines) {
  ScratchDir dir;
  auto path = dir.path() / "effects.log";
  auto a = EffectJournal::open(path);
  auto b = EffectJournal::open(path);
  ASSERT_TRUE(a.ok() && b.ok());
  // Each thread has its own journal object and its own first number, so no key is shared and the
  // file is the only thing they contend for.
  std::thread ta([&] {
    for (uint64_t i = 0; i < 200; ++i) (void)(*a)->run(1, i, EffectKind::NetSend, ok_effect);
  });
  std::thread tb([&] {
    for (uint64_t i = 0; i < 200; ++i) (void)(*b)->run(2, i, EffectKind::NetSend, ok_effect);
  });
  ta.join();
  tb.join();
  // A DONE line broken up by the other writer would not parse, and its key would be missing here.
  // All 400 keys must be found.
  auto reopened = EffectJournal::open(path);
  for (uint64_t i = 0; i < 200; ++i) {
    EXPECT_TRUE((*reopened)->is_applied(1, i));
    EXPECT_TRUE((*reopened)->is_applied(2, i));
  }
}

TEST(EffectJournal, AnUnreadableJournalFailsTheOpen) {
  ScratchDir dir;
  auto path = dir.path() / "effects.log";
  // The byte c3 opens a two-byte character, but 28 cannot continue one, so the line is not UTF-8
  // and the open fails despite the good first line.
  write_all(path, "DONE 0 1\n\xc3\x28\n");
  EXPECT_FALSE(EffectJournal::open(path).ok());
  EXPECT_FALSE(EffectJournal::open(dir.path()).ok());  // a directory is no journal
}

}  // namespace
}  // namespace qel::daemon
