// One run of the self-driving subnet scenario in this process, split into the time it spends
// setting up (hosts, brokers, stores, the commit and the staged release) and the time it spends
// waiting for each kind of state to cross between the two daemons. A process runs it once (the
// shared home is the process's): bench/scenario_times.sh runs it ten times.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "qel/scenarios/scenario_process.hpp"
#include "qel/scenarios/scenarios.hpp"

namespace {

using namespace qel::scenarios;
using Clock = std::chrono::steady_clock;

// Left to the process's end, like the driver's.
ScenarioProcess* const process = new ScenarioProcess;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void BM_SelfDriveOnce(benchmark::State& state) {
  if (!process->ensure_shared_home()) std::abort();
  std::map<std::string, double> waited_ms;
  WaitBounds waits;
  waits.waited = [&](std::string_view label, Clock::duration took) {
    waited_ms[std::string(label)] += ms(took);
  };
  for (auto _ : state) {
    const auto start = Clock::now();
    auto status = self_drive_the_subnet(*process, ScenarioSeeds::random(), waits);
    const double total = ms(Clock::now() - start);
    if (!status.ok()) {
      std::fprintf(stderr, "scenario failed: %s\n", status.error().c_str());
      std::abort();
    }
    double waiting = 0;
    for (const auto& [label, t] : waited_ms) waiting += t;
    state.counters["total_ms"] = total;
    state.counters["waiting_ms"] = waiting;
    state.counters["setup_ms"] = total - waiting;
    state.counters["w1_registry_ms"] = waited_ms["B registry holds pump-ag@A"];
    state.counters["w2_notif_ms"] = waited_ms["B notif store holds A's row"];
    state.counters["w3_branch_ms"] = waited_ms["A pulled the registry-derived mind"];
    state.counters["w4_release_ms"] = waited_ms["A staged the propagated release"];
    state.counters["w5_consent_ms"] = waited_ms["A holds the consent notif"];
  }
}
BENCHMARK(BM_SelfDriveOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Like the driver: stop what the scenario left running, remove its directories, and end
  // without tearing anything down under a thread that would not stop.
  auto wound_down = std::make_shared<std::promise<void>>();
  std::future<void> done = wound_down->get_future();
  std::thread([wound_down] {
    (void)process->wind_down(std::chrono::seconds(10));
    wound_down->set_value();
  }).detach();
  (void)done.wait_for(std::chrono::seconds(15));
  std::fflush(nullptr);
  _exit(0);
}
