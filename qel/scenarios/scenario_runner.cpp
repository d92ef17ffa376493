/*
 * Turns the driver's command line into a list of scenarios, runs them one after another and
 * reduces the results to an exit status. The whole command line is settled first, by choose(),
 * which either fills the list or gives a status that ends the call there. The loop in
 * run_scenarios() then gives each scenario a fresh thread through run_one() and asks the
 * interrupted hook around it. Results go to one stream whose failure sticks, so checking it after
 * the heading and at the end is enough to notice lost output.
 */
#include "qel/scenarios/scenario_runner.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "qel/base/float_text.hpp"

namespace qel::scenarios {
namespace {

constexpr std::string_view kUsage =
    "usage: qel-core [--list | --help | NAME...]\n"
    "\n"
    "Runs the end-to-end scenarios of the daemon: two daemons in this process, each with its\n"
    "network host and broker on the loopback interface, the peer pump on one and the inbound\n"
    "dispatcher on the other. With no NAME, runs every scenario.\n"
    "\n"
    "  --list    print the scenario names, one per line\n"
    "  --help    print this text\n"
    "\n"
    "The run makes its folders in TMPDIR (/tmp when it is unset), which must be an absolute\n"
    "path, and removes them when it ends; what a run killed outright left there is removed by\n"
    "the next run.\n"
    "\n"
    "Exit status: 0 when every scenario passed; 101 when one failed, or the results could not\n"
    "be written; 2 for a bad command line; 128 + n when signal n stopped the run (SIGHUP 1,\n"
    "SIGINT 2, SIGTERM 15: 129, 130, 143).\n";

// Starts out as failed, so the paths that catch an exception only have to fill in the message.
struct Outcome {
  bool passed = false;
  std::string message;
  double seconds = 0;
};

// Whether what was written to `out` arrived, told on `err` when it did not. Text that never
// arrived is no answer: a reader would take the empty output for the whole.
bool delivered(std::ostream& out, std::ostream& err, std::string_view what) {
  // Buffered text can still fail to be written, so the stream's state means something only after
  // the flush.
  out.flush();
  if (out) return true;
  err << "qel-core: could not write the " << what << "\n" << std::flush;
  return false;
}

Outcome run_one(const Scenario& scenario) {
  Outcome outcome;
  const auto start = std::chrono::steady_clock::now();
  // Each scenario on a thread of its own, as the daemons it drives expect of their callers.
  std::thread thread([&] {
    // An exception that left the thread's function would end the whole process through
    // std::terminate, so each one becomes a failed outcome here.
    try {
      ScenarioStatus status = scenario.body();
      outcome.passed = status.ok();
      if (!status.ok()) outcome.message = std::move(status).error();
    } catch (const std::exception& e) {
      outcome.message = std::string("stopped by an exception: ") + e.what();
    } catch (...) {
      outcome.message = "stopped by an exception";
    }
  });
  // The thread writes to outcome by reference; the join makes those writes visible and keeps
  // outcome alive until they are done.
  thread.join();
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return outcome;
}

// The scenarios to run, or the exit status of a command line that runs none.
std::optional<int> choose(const std::vector<Scenario>& table, const std::vector<std::string>& args,
                          std::ostream& out, std::ostream& err,
                          std::vector<const Scenario*>& chosen) {
  // Only the first argument counts here: "daemon" in a later place is looked up below like any
  // scenario name.
  if (!args.empty() && args[0] == "daemon") {
    err << "qel-core: this program is the scenario driver; it has no daemon entry, so `";
    for (size_t i = 0; i < args.size(); ++i) err << (i ? " " : "") << args[i];
    err << "` is refused (the daemon is started by its own program)\n";
    return kExitUsage;
  }
  // Every argument is checked before any is acted on, so a bad one is refused whatever else is
  // given beside it.
  bool help = false;
  bool list = false;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      help = true;
      continue;
    }
    if (arg == "--list") {
      list = true;
      continue;
    }
    if (arg.starts_with("-")) {
      err << "qel-core: unknown option '" << arg << "'\n" << kUsage;
      return kExitUsage;
    }
    auto it =
        std::find_if(table.begin(), table.end(), [&](const Scenario& s) { return s.name == arg; });
    if (it == table.end()) {
      err << "qel-core: unknown scenario '" << arg << "' (qel-core --list names them)\n";
      return kExitUsage;
    }
    // Pointers into the table are compared, so a repeated name runs once, at its first place: "b a
    // b" runs b, then a. The table must stay unchanged while they are in use.
    if (std::find(chosen.begin(), chosen.end(), &*it) == chosen.end()) chosen.push_back(&*it);
  }
  // Names given beside --help or --list have been checked but are not run, and --help wins when
  // both are given.
  if (help || list) {
    if (help) {
      out << kUsage;
    } else {
      for (const Scenario& s : table) out << s.name << "\n";
    }
    return delivered(out, err, help ? "usage" : "scenario list") ? kExitPassed : kExitFailed;
  }
  if (args.empty()) {
    for (const Scenario& s : table) chosen.push_back(&s);
  }
  return std::nullopt;
}

}  // namespace

int run_scenarios(const std::vector<Scenario>& table, const std::vector<std::string>& args,
                  std::ostream& out, std::ostream& err, const RunnerHooks& hooks) {
  std::vector<const Scenario*> chosen;
  // This tests whether a status is present, not its value: the 0 of a successful --help ends the
  // call too.
  if (auto status = choose(table, args, out, err, chosen)) return *status;

  out << "running " << chosen.size() << (chosen.size() == 1 ? " scenario" : " scenarios") << "\n";
  // Scenarios whose results nobody could read are not worth their run.
  if (!delivered(out, err, "results")) return kExitFailed;
  // Either hook may be left empty, and calling an empty std::function throws, so each is tested
  // before use.
  if (hooks.before_first) {
    ScenarioStatus ready = hooks.before_first();
    if (!ready.ok()) {
      out << "every scenario FAILED before starting: " << ready.error() << "\n";
      return kExitFailed;
    }
  }
  int passed = 0;
  int failed = 0;
  for (const Scenario* scenario : chosen) {
    if (hooks.interrupted) {
      if (const std::optional<int> signal = hooks.interrupted()) {
        out << "\nscenario run interrupted by signal " << *signal << ". " << passed << " passed; "
            << failed << " failed\n";
        (void)delivered(out, err, "results");
        return kExitSignalBase + *signal;
      }
    }
    const Outcome outcome = run_one(*scenario);
    // A scenario that passed although a signal came is still printed and counted as ok; the check
    // before the next scenario then ends the run. One that failed counts on neither side: with two
    // passed before it and signal 2, the line says 2 passed, 0 failed, and the status is 130.
    if (!outcome.passed && hooks.interrupted) {
      if (const std::optional<int> signal = hooks.interrupted()) {
        // What it failed on was the stop, not the daemons.
        out << "scenario " << scenario->name << " ... interrupted\n"
            << "\nscenario run interrupted by signal " << *signal << ". " << passed << " passed; "
            << failed << " failed\n";
        (void)delivered(out, err, "results");
        return kExitSignalBase + *signal;
      }
    }
    out << "scenario " << scenario->name << " ... " << (outcome.passed ? "ok" : "FAILED") << " ("
        << fixed_float_text(outcome.seconds, 2) << " s)\n";
    if (!outcome.passed) out << "    " << outcome.message << "\n";
    // Flushed each time, so a reader sees a result before the next scenario, which may take long,
    // begins.
    out << std::flush;
    (outcome.passed ? passed : failed)++;
  }
  out << "\nscenario result: " << (failed == 0 ? "ok" : "FAILED") << ". " << passed << " passed; "
      << failed << " failed\n";
  // Output lost at any point of the loop is noticed here and gives 101 even when every scenario
  // passed.
  if (!delivered(out, err, "results")) return kExitFailed;
  return failed == 0 ? kExitPassed : kExitFailed;
}

}  // namespace qel::scenarios
