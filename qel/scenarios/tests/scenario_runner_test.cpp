// The scenario runner: its command line, its report, its exit status, and one scenario's
// failure never keeping the next from running.
#include "qel/scenarios/scenario_runner.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <streambuf>

#include "qel/scenarios/scenario_process.hpp"

namespace qel::scenarios {
namespace {

struct RunReport {
  // Starts at a value no test expects, so a status that was never set cannot pass for a result.
  int status = -1;
  std::string out, err;
  std::vector<std::string> ran;
};

// Runs the scenario runner over two small scenarios that note their names as they run. The flags
// choose how each one ends, and the report gathers status, output and run order.
class RunnerTest : public ::testing::Test {
 protected:
  // The bodies read the flags when they run, not when the table is built. They point back at the
  // fixture, so the table must not outlive it.
  std::vector<Scenario> table() {
    return {
        {"first",
         [this]() -> ScenarioStatus {
           // Fails while holding the scenario lock.
           auto lock = process_.lock_scenarios();
           // Noted only once the lock is held, so a name in the list also shows that the scenario
           // before it had let the lock go.
           ran_.push_back("first");
           if (fail_first_) return Err{std::string("never converged: first")};
           return {};
         }},
        {"second",
         [this]() -> ScenarioStatus {
           auto lock = process_.lock_scenarios();
           ran_.push_back("second");
           if (throw_second_) throw std::runtime_error("boom");
           return {};
         }},
    };
  }
  RunReport run(std::vector<std::string> args) {
    std::ostringstream out, err;
    RunReport r;
    // Lets one test call this several times, as the command line tables do, with each report
    // listing its own run only.
    ran_.clear();
    r.status = run_scenarios(table(), args, out, err);
    r.out = out.str();
    r.err = err.str();
    r.ran = ran_;
    return r;
  }

  // One process for both bodies, so that they compete for the same lock.
  ScenarioProcess process_;
  std::vector<std::string> ran_;
  bool fail_first_ = false;
  bool throw_second_ = false;
};

TEST_F(RunnerTest, EveryScenarioPassingExitsZero) {
  const RunReport r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_NE(r.out.find("scenario first ... ok"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("scenario result: ok. 2 passed; 0 failed"), std::string::npos) << r.out;
}

// The lock guard goes out of scope when the first body returns its error. Were the lock still
// held, the second scenario would wait for it and never note its name. One failure among passes is
// enough for status 101.
TEST_F(RunnerTest, AFailureHoldingTheLockStillLetsTheNextScenarioRun) {
  fail_first_ = true;
  const RunReport r = run({});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_NE(r.out.find("scenario first ... FAILED"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    never converged: first\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("scenario second ... ok"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 passed; 1 failed"), std::string::npos) << r.out;
}

// The exception must not leave the runner: it becomes an ordinary failure of that scenario, with
// the exception's text in the report.
TEST_F(RunnerTest, AScenarioThatThrowsFailsWithItsText) {
  throw_second_ = true;
  const RunReport r = run({"second"});
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.out.find("stopped by an exception: boom"), std::string::npos) << r.out;
}

TEST_F(RunnerTest, CommandLineTable) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> ran;
    // An empty text makes no demand, because searching for it succeeds in any string, an empty one
    // included.
    std::string out_has, err_has;
  } cases[] = {
      {{"second", "first"}, 0, {"second", "first"}, "running 2 scenarios", ""},
      {{"second", "second"}, 0, {"second"}, "running 1 scenario\n", ""},
      {{"--list"}, 0, {}, "first\nsecond\n", ""},
      {{"--help"}, 0, {}, "usage: qel-core", ""},
      {{"first", "-h"}, 0, {}, "usage: qel-core", ""},
      {{"third"}, 2, {}, "", "unknown scenario 'third'"},
      {{"first", "third"}, 2, {}, "", "unknown scenario 'third'"},
      {{"--fast"}, 2, {}, "", "unknown option '--fast'"},
      {{"daemon", "run", "--detached"}, 2, {}, "", "`daemon run --detached` is refused"},
  };
  // The table shows that scenarios run in the order given and that a repeated name runs once. One
  // unknown name stops the run before anything starts: "first third" does not run first. Help wins
  // over a valid name in front of it.
  for (const auto& c : cases) {
    const RunReport r = run(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.ran, c.ran) << line;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << line << "\n" << r.err;
  }
}

// Stricter than the table above, as standard output must stay empty. The whole command line has to
// be checked before the usage or the list is printed, since the bad argument may come after the
// option.
TEST_F(RunnerTest, ABadArgumentIsRefusedWhateverElseIsGiven) {
  const struct {
    std::vector<std::string> args;
    std::string err_has;
  } cases[] = {
      {{"--list", "extra"}, "unknown scenario 'extra'"},
      {{"extra", "--list"}, "unknown scenario 'extra'"},
      {{"--bogus", "--help"}, "unknown option '--bogus'"},
      {{"--help", "--bogus"}, "unknown option '--bogus'"},
      {{"--help", "third"}, "unknown scenario 'third'"},
      {{"--list", "-x"}, "unknown option '-x'"},
  };
  for (const auto& c : cases) {
    const RunReport r = run(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_TRUE(r.ran.empty()) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << line << "\n" << r.err;
  }
}

TEST_F(RunnerTest, AUsageOrListThatCannotBeWrittenIsAFailure) {
  for (const std::string arg : {"--help", "--list"}) {
    // A stream without a buffer is in a failed state from the start.
    std::ostream unwritable(nullptr);  // every write fails, as on a full disk
    std::ostringstream err;
    EXPECT_EQ(run_scenarios(table(), {arg}, unwritable, err), 101) << arg;
    EXPECT_NE(err.str().find("could not write"), std::string::npos) << arg << err.str();
    EXPECT_TRUE(ran_.empty());
  }
}

// Takes the first `room` bytes written, then fails every write, as a disk that fills up.
class FillingBuf : public std::streambuf {
 public:
  explicit FillingBuf(size_t room) : room_(room) {}
  std::string taken;

 protected:
  // No buffer area is ever set up, so each character written arrives here and the count is exact
  // to the byte. Returning eof is what puts the stream into its failed state.
  int_type overflow(int_type c) override {
    // An eof argument carries no character to store, so it succeeds without using up room.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (taken.size() >= room_) return traits_type::eof();
    taken += traits_type::to_char_type(c);
    return c;
  }

 private:
  size_t room_;
};

// Results that do not arrive fail the run however the scenarios did: when nothing can be
// written no scenario runs; when the output fills up part-way, the run ends as a failure.
TEST_F(RunnerTest, ResultsThatCannotBeWrittenFailTheRun) {
  const struct {
    const char* what;
    // The first line is 20 bytes long, so with that much room it just fits and the next byte
    // written fails. With room 0 the very first byte fails.
    size_t room;
    std::vector<std::string> ran;
  } cases[] = {
      {"nothing can be written", 0, {}},
      {"the output fills up after the first line",
       std::string("running 2 scenarios\n").size(),
       {"first", "second"}},
  };
  for (const auto& c : cases) {
    FillingBuf buf(c.room);
    std::ostream out(&buf);
    std::ostringstream err;
    // These runs bypass the fixture's helper, which would otherwise clear the list.
    ran_.clear();
    bool prepared = false;
    RunnerHooks hooks;
    // Preparation comes after the first output line has been written, so with no room at all it is
    // not reached either.
    hooks.before_first = [&]() -> ScenarioStatus {
      prepared = true;
      return {};
    };
    EXPECT_EQ(run_scenarios(table(), {}, out, err, hooks), 101) << c.what;
    EXPECT_EQ(ran_, c.ran) << c.what;
    EXPECT_EQ(prepared, !c.ran.empty()) << c.what;
    EXPECT_NE(err.str().find("could not write the results"), std::string::npos)
        << c.what << err.str();
  }
}

// What a new user needs from the usage: the statuses a run ends with, signals included, and
// what TMPDIR must be.
TEST_F(RunnerTest, TheUsageNamesEveryExitStatusAndWhatTmpdirMustBe) {
  const RunReport r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* part :
       {"0 when every scenario passed", "101 when one failed", "2 for a bad command line",
        "128 + n when signal n", "SIGINT 2", "SIGTERM 15", "TMPDIR", "must be an absolute"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  }
}

// A signal gives status 128 plus its number, 143 for 15 and 130 for 2, and takes precedence over
// the 101 of a failed scenario. The hook reads the variable afresh at each call, so a signal set
// from inside a body is seen once that body returns.
TEST_F(RunnerTest, AStoppedRunStartsNoFurtherScenarioAndEndsWithTheSignal) {
  std::optional<int> signal;
  RunnerHooks hooks;
  hooks.interrupted = [&] { return signal; };
  std::vector<Scenario> scenarios = table();
  // The first is stopped while it runs, and fails on the stop.
  scenarios[0].body = [&]() -> ScenarioStatus {
    ran_.push_back("first");
    signal = 15;
    return Err{std::string("stopped: B registry holds pump-ag@A")};
  };
  std::ostringstream out, err;
  EXPECT_EQ(run_scenarios(scenarios, {}, out, err, hooks), 128 + 15);
  EXPECT_EQ(ran_, (std::vector<std::string>{"first"}));
  EXPECT_NE(out.str().find("scenario first ... interrupted"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("interrupted by signal 15"), std::string::npos) << out.str();

  // Stopped before any scenario started.
  ran_.clear();
  // Already set when the run begins, so the runner has to ask before the first scenario and not
  // only between two.
  signal = 2;
  std::ostringstream out2;
  EXPECT_EQ(run_scenarios(table(), {}, out2, err, hooks), 128 + 2);
  EXPECT_TRUE(ran_.empty());
}

TEST_F(RunnerTest, AFailedPreparationFailsTheRunWithoutStartingAnyScenario) {
  std::ostringstream out, err;
  RunnerHooks hooks;
  // The error's text goes to the report on standard output, where scenario failures are shown too.
  hooks.before_first = []() -> ScenarioStatus { return Err{std::string("temp dir: no space")}; };
  EXPECT_EQ(run_scenarios(table(), {}, out, err, hooks), 101);
  EXPECT_TRUE(ran_.empty());
  EXPECT_NE(out.str().find("temp dir: no space"), std::string::npos);
}

}  // namespace
}  // namespace qel::scenarios
