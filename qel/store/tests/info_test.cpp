/*
 * Covers the session record info.json: reading and writing it, setters that change a field under a
 * lock, and the liveness checks. read_info gives a typed record, while read_info_value is content
 * with well-formed JSON. A setter needs a record to start from, holds .info.lock and writes by way
 * of info.json.tmp; later tests block either file from outside. The last test lets two processes
 * update one record together.
 */
#include "qel/store/info.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "qel/base/read_file.hpp"
#include "qel/store/session_dir.hpp"
#include "testing/lock_held_elsewhere.hpp"
#include "testing/planted_fifo.hpp"
#include "testing/returns_within.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::store {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

// Just the required keys, byte for byte as write_info puts them out. Tests compare whole files
// with this text, so key order and spacing matter.
const std::string kRequired =
    R"({"id":"pump-ag","started":"now","pid":1234,"session_id":"s","state":"ready_agent"})";

// Bypasses write_info so that malformed text can be planted too.
void put(const fs::path& dir, const std::string& text) {
  fs::create_directories(dir);
  std::ofstream(dir / "info.json", std::ios::binary | std::ios::trunc) << text;
}

// Swaps the closing brace for a comma, the extra members and a new brace. Nothing is escaped or
// checked, which is how rows come to hold a repeated key or a stray byte.
std::string with(const std::string& extra) {
  return kRequired.substr(0, kRequired.size() - 1) + "," + extra + "}";
}

TEST(InfoRecord, RequiredKeysRoundTripExactly) {
  ScratchDir dir;
  const auto record = InfoJson::make("pump-ag", "now", 1234, "s", "ready_agent");
  ASSERT_TRUE(write_info(dir.path(), record).ok());
  EXPECT_EQ(read_whole_file(dir / "info.json").value_or(""), kRequired);
  EXPECT_EQ(read_info(dir.path()), record);
}

// The columns differ where the JSON is well formed but does not fit the record: a pid of
// 4294967296, one past the largest u32, gives a value and no record, and so does a repeated key.
// Trailing text, a byte that is not UTF-8 and an oversized file give neither. A pid written as
// text is accepted.
TEST(InfoRecord, ReadingTable) {
  const struct {
    const char* what;
    std::string text;
    bool record;  // read_info gives a record
    bool value;   // read_info_value gives a value
  } cases[] = {
      {"pid as text", R"({"id":"a","started":"b","pid":"1234","session_id":"c","state":"d"})", true,
       true},
      {"pid negative", R"({"id":"a","started":"b","pid":-1,"session_id":"c","state":"d"})", false,
       true},
      {"pid fraction", R"({"id":"a","started":"b","pid":1.5,"session_id":"c","state":"d"})", false,
       true},
      {"pid too big", R"({"id":"a","started":"b","pid":4294967296,"session_id":"c","state":"d"})",
       false, true},
      {"pid null", R"({"id":"a","started":"b","pid":null,"session_id":"c","state":"d"})", false,
       true},
      {"unknown key", with(R"("extra":[1,2])"), true, true},
      {"null optional", with(R"("cwd":null)"), true, true},
      {"viewer_count -1", with(R"("viewer_count":-1)"), false, true},
      {"viewer_count too big", with(R"("viewer_count":4294967296)"), false, true},
      {"controllable as text", with(R"("controllable":"true")"), false, true},
      {"id missing", R"({"started":"b","pid":1,"session_id":"c","state":"d"})", false, true},
      {"key twice", with(R"("state":"e")"), false, true},
      {"trailing text", kRequired + "x", false, false},
      {"not UTF-8", with("\"cwd\":\"\xff\""), false, false},
      {"psyche error", with(R"("psyche_host_error":{"reason":"r","ts":"t","attempts":3})"), true,
       true},
      {"psyche error incomplete", with(R"("psyche_host_error":{"reason":"r","ts":"t"})"), false,
       true},
      // No record is that large: the file is not read.
      {"over the bound", with(R"("cwd":")" + std::string(kMaxInfoJsonBytes, 'x') + "\""), false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    put(dir.path(), c.text);
    EXPECT_EQ(read_info(dir.path()).has_value(), c.record);
    EXPECT_EQ(read_info_value(dir.path()).has_value(), c.value);
  }
  ScratchDir empty;
  EXPECT_FALSE(read_info(empty.path()).has_value());
}

// Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
// would hang.
TEST(InfoRecord, AFifoIsNoRecordAndIsNotWaitedOn) {
  using namespace std::chrono_literals;
  ScratchDir dir;
  test_support::PlantedFifo fifo(info_json_path(dir.path()));
  // Starts as true so that the last check passes only if the call came back and gave no record.
  bool record = true;
  EXPECT_TRUE(test_support::returns_within(
      1s, [&] { record = read_info(dir.path()).has_value(); }, [&] { fifo.release_waiters(); }));
  EXPECT_FALSE(record);
}

// Setters write back the fields the record knows, so the "extra" key planted first is gone from
// the expected text. Fields appear in the record's own order and not in the order they were set:
// driven_by is set third but comes before viewer_count.
TEST(InfoRecord, SettersRemoveWhatTheyClear) {
  ScratchDir dir;
  put(dir.path(), with(R"("extra":1)"));
  ASSERT_TRUE(set_info_viewer_count(dir.path(), 3).ok());
  ASSERT_TRUE(set_info_input_backpressure(dir.path(), true).ok());
  ASSERT_TRUE(set_info_driven_by(dir.path(), "ctl").ok());
  ASSERT_TRUE(set_info_rest_state(dir.path(), "dormant", 77).ok());
  EXPECT_EQ(read_whole_file(dir / "info.json").value_or(""),
            with(R"("driven_by":"ctl","viewer_count":3,"rest_state":"dormant",)"
                 R"("dormant_since_ms":77,"input_backpressure":true)"));
  // Zero, false and nullopt take the key out of the file instead of storing an empty value. The
  // rest state stays as "active", and only its dormant_since_ms goes.
  ASSERT_TRUE(set_info_viewer_count(dir.path(), 0).ok());
  ASSERT_TRUE(set_info_input_backpressure(dir.path(), false).ok());
  ASSERT_TRUE(set_info_driven_by(dir.path(), std::nullopt).ok());
  ASSERT_TRUE(set_info_rest_state(dir.path(), "active", std::nullopt).ok());
  EXPECT_EQ(read_whole_file(dir / "info.json").value_or(""), with(R"("rest_state":"active")"));
}

// An update does not invent a record. The lock is taken before the record is looked for, so an
// empty .info.lock is left even though the update fails. A directory that does not exist gives the
// same error kind.
TEST(InfoRecord, LockedUpdateNeedsARecord) {
  ScratchDir dir;
  auto status = set_info_viewer_count(dir.path(), 1);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, IoKind::NotFound);
  EXPECT_EQ(status.error().message, "info.json absent or unreadable");
  EXPECT_EQ(fs::file_size(dir / ".info.lock"), 0u);
  auto missing = set_info_viewer_count(dir / "absent", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

// A text status settles the matter, and only the exact spelling "online" counts as alive. Without
// one, session_looks_alive goes by the recorded pid and assumes alive when the record is missing
// or its pid is no number. agent_looks_alive goes by the pid it is passed: the row with a live
// recorded pid is still false for the dead one.
TEST(InfoRecord, LivenessTable) {
  // It still fits a u32, so the record can be read and the liveness check has to deal with the
  // number.
  const std::string dead_pid = "4000000000";  // beyond any pid_t the kernel hands out
  const std::string live_pid = std::to_string(::getpid());
  const struct {
    const char* what;
    std::optional<std::string> text;
    bool session_alive;
    bool agent_alive_with_dead_pid;
  } cases[] = {
      {"online, dead pid",
       R"({"id":"a","started":"b","pid":)" + dead_pid +
           R"(,"session_id":"c","state":"d","status":"online"})",
       true, true},
      {"offline", with(R"("status":"offline")"), false, false},
      {"Online in other case", with(R"("status":"Online")"), false, false},
      {"no status, pid 0", R"({"id":"a","started":"b","pid":0,"session_id":"c","state":"d"})",
       false, false},
      {"no status, live pid",
       R"({"id":"a","started":"b","pid":)" + live_pid + R"(,"session_id":"c","state":"d"})", true,
       false},
      {"no status, pid text", R"({"id":"a","started":"b","pid":"x","session_id":"c","state":"d"})",
       true, false},
      {"unparsable", std::string("{"), true, false},
      {"missing", std::nullopt, true, false},
      {"status not text", R"({"status":1,"pid":0})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir base;
    const auto dir = base / "agent";
    fs::create_directories(dir);
    if (c.text) put(dir, *c.text);
    EXPECT_EQ(session_looks_alive(dir), c.session_alive);
    EXPECT_EQ(agent_looks_alive("agent", 4000000000u, base.path()), c.agent_alive_with_dead_pid);
    // Without a status the caller's pid decides, so this test's own running process makes the
    // agent alive even where the record is broken or missing.
    if (!c.text || c.text->find("status") == std::string::npos) {
      EXPECT_TRUE(agent_looks_alive("agent", static_cast<uint32_t>(::getpid()), base.path()));
    }
  }
  ScratchDir base;
  EXPECT_FALSE(agent_looks_alive("../escape", 0, base.path()));
}

// Another process that keeps the session's lock, or the record write's, for good: the update
// fails once its wait is over, naming the locked file, and leaves the record as it was; once
// the lock is let go, updates go through again.
TEST(InfoRecord, ALockHeldElsewhereFailsTheUpdateInsteadOfStallingIt) {
  using namespace std::chrono_literals;
  // An update needs both locks, so each is held in turn, and the 50 ms wait has to end in TimedOut
  // for either.
  for (const char* locked : {".info.lock", "info.json.tmp"}) {
    SCOPED_TRACE(locked);
    ScratchDir dir;
    put(dir.path(), kRequired);
    test_support::LockHeldElsewhere held(dir / locked);
    // If the lock were not really held, the update would go through and the checks below would say
    // nothing about waiting.
    ASSERT_TRUE(held.held());
    std::optional<IoStatus> updated;
    // Five seconds is a hundred times the wait, so a slow machine passes and a stalled update does
    // not.
    EXPECT_TRUE(test_support::returns_within(
        5s,
        [&] {
          updated = update_info_locked(
              dir.path(), [](InfoJson& r) { r.rest_state = "dormant"; }, 50ms);
        },
        [&] { held.release(); }));
    ASSERT_TRUE(updated.has_value());
    ASSERT_FALSE(updated->ok());
    EXPECT_EQ(updated->error().kind, IoKind::TimedOut);
    EXPECT_NE(updated->error().message.find((dir / locked).string()), std::string::npos)
        << updated->error().message;
    EXPECT_EQ(read_whole_file(dir / "info.json").value_or(""), kRequired);

    held.release();
    ASSERT_TRUE(set_info_rest_state(dir.path(), "dormant", 5).ok());
    EXPECT_EQ(read_info(dir.path())->rest_state, "dormant");
  }
}

// What is left at the record's temporary (a FIFO, a link) neither stalls nor fails an update,
// this one or any later one, and nothing is written through the link.
TEST(InfoRecord, WhatIsLeftAtTheTemporaryBlocksNoUpdate) {
  using namespace std::chrono_literals;
  // The link's target is in a directory of its own, so a change to it can only come through the
  // link.
  ScratchDir outside;
  const auto victim = outside.write("victim", "keep me");
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a FIFO");
    ScratchDir dir;
    put(dir.path(), kRequired);
    std::optional<test_support::PlantedFifo> fifo;
    if (link) {
      fs::create_symlink(victim, dir / "info.json.tmp");
    } else {
      fifo.emplace(dir / "info.json.tmp");
    }
    // The first update meets the planted object, the second whatever the first one left behind.
    for (const char* state : {"dormant", "active"}) {
      std::optional<IoStatus> updated;
      EXPECT_TRUE(test_support::returns_within(
          2s, [&] { updated = set_info_rest_state(dir.path(), state, std::nullopt); },
          [&] {
            if (fifo) fifo->release_waiters();
          }));
      ASSERT_TRUE(updated.has_value());
      ASSERT_TRUE(updated->ok()) << updated->error().message;
      EXPECT_EQ(read_info(dir.path())->rest_state, state);
    }
    EXPECT_EQ(read_whole_file(victim).value_or(""), "keep me");
  }
}

// Two processes, two threads each, set different fields of one record at once: no update is lost.
TEST(InfoRecord, ConcurrentLockedUpdatesKeepEveryChange) {
  ScratchDir dir;
  put(dir.path(), kRequired);
  // Each update rewrites the whole record, so without the lock one writer would put back another's
  // old value. Every thread counts its field up to 30, so whichever process finishes last, the
  // field must end at 30.
  auto hammer = [&](bool viewers) {
    int failures = 0;
    for (uint32_t i = 1; i <= 30; ++i) {
      auto status = viewers ? set_info_viewer_count(dir.path(), i)
                            : set_info_driven_by(dir.path(), "d" + std::to_string(i));
      if (!status.ok()) ++failures;
    }
    return failures;
  };
  // The fork comes before this test starts a thread, because a child inherits only the thread that
  // called fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The failure count becomes the child's exit status; it is at most 60, which fits the eight
    // bits a status has. Leaving by _exit keeps the child from running the rest of the test
    // program.
    std::atomic<int> failures{0};
    std::thread t([&] { failures += hammer(true); });
    failures += hammer(false);
    t.join();
    ::_exit(failures.load());
  }
  std::atomic<int> failures{0};
  std::thread t([&] { failures += hammer(true); });
  failures += hammer(false);
  t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(failures.load(), 0);
  auto record = read_info(dir.path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->viewer_count, 30u);
  EXPECT_EQ(record->driven_by, "d30");
}

}  // namespace
}  // namespace qel::store
