#pragma once
// The rows of a benchmark that times several ways of doing the same work in turn, run by run:
// each row's wall times and, for work done in this process, its peak memory, reported with their
// spread, and the ratio of a reference row (an outside tool) to another row run by run. A row whose
// tool is missing is skipped and says so, on standard error and in the benchmark's label.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/peak_memory.hpp"
#include "bench/reference_tools.hpp"
#include "bench/spread.hpp"

namespace qel::bench {

struct TimedRow {
  std::string name;
  std::string missing;  // empty when the row runs; else why it does not
  std::vector<double> seconds;
  bool in_process = false;
  double peak_mib = 0;    // the highest of the runs, of work done in this process
  double growth_mib = 0;  // the most a run's peak rose above the resident size it began with
};

class TimedRows {
 public:
  // A row of work done inside this process (the daemons): its peak is the process's.
  void add(std::string name, std::function<double()> run, std::string missing = {}) {
    auto row = std::make_unique<Entry>();
    row->row.name = std::move(name);
    row->row.missing = std::move(missing);
    row->row.in_process = true;
    row->run = [this, run = std::move(run)] {
      reset_peak_memory();
      const double before = resident_memory_mib();
      const double s = run();
      last_peak_mib_ = peak_memory_mib();
      last_growth_mib_ = last_peak_mib_ - before;
      return ToolRun{s};
    };
    rows_.push_back(std::move(row));
  }
  // A row run by an outside tool.
  void add_tool(std::string name, std::function<ToolRun()> run, std::string missing = {}) {
    auto row = std::make_unique<Entry>();
    row->row.name = std::move(name);
    row->row.missing = std::move(missing);
    row->run = std::move(run);
    rows_.push_back(std::move(row));
  }

  // Every row that can run, once, in the order added; `record` false for a warm-up.
  void run_all(bool record = true) {
    for (auto& e : rows_) {
      if (!e->row.missing.empty()) continue;
      const ToolRun r = e->run();
      if (!record) continue;
      e->row.seconds.push_back(r.seconds);
      if (!e->row.in_process) continue;
      e->row.peak_mib = std::max(e->row.peak_mib, last_peak_mib_);
      e->row.growth_mib = std::max(e->row.growth_mib, last_growth_mib_);
    }
  }

  // "<row>_ms_median|min|max|stddev", "<row>_MiB_s" for `mib` of work and, for work done in
  // this process, "<row>_peak_MiB" and "<row>_peak_growth_MiB" (above where the run began: what
  // the work itself held, apart from what the process kept from before).
  void report(benchmark::State& state, double mib) const {
    std::string skipped;
    for (const auto& e : rows_) {
      const TimedRow& r = e->row;
      if (!r.missing.empty()) {
        std::fprintf(stderr, "bench: row %s skipped: %s\n", r.name.c_str(), r.missing.c_str());
        skipped += (skipped.empty() ? "skipped: " : ", ") + r.name;
        continue;
      }
      if (r.seconds.empty()) continue;
      const Spread s = report_spread_ms(state, r.name, r.seconds);
      state.counters[r.name + "_MiB_s"] = mib / s.median;
      if (!r.in_process) continue;
      state.counters[r.name + "_peak_MiB"] = r.peak_mib;
      state.counters[r.name + "_peak_growth_MiB"] = r.growth_mib;
    }
    if (!skipped.empty()) state.SetLabel(skipped);
  }

  // Run by run, `reference`'s seconds over `row`'s (above 1: `row` was the faster):
  // "<row>_vs_<reference>_median" and "_worst" (the lowest).
  void report_ratio(benchmark::State& state, const std::string& row,
                    const std::string& reference) const {
    const TimedRow* a = find(row);
    const TimedRow* b = find(reference);
    if (!a || !b || a->seconds.empty() || a->seconds.size() != b->seconds.size()) return;
    std::vector<double> ratio;
    for (size_t i = 0; i < a->seconds.size(); ++i) ratio.push_back(b->seconds[i] / a->seconds[i]);
    const Spread s = spread_of(ratio);
    state.counters[row + "_vs_" + reference + "_median"] = s.median;
    state.counters[row + "_vs_" + reference + "_worst"] = s.min;
  }

 private:
  struct Entry {
    TimedRow row;
    std::function<ToolRun()> run;
  };
  const TimedRow* find(const std::string& name) const {
    for (const auto& e : rows_)
      if (e->row.name == name) return &e->row;
    return nullptr;
  }
  std::vector<std::unique_ptr<Entry>> rows_;
  double last_peak_mib_ = 0, last_growth_mib_ = 0;
};

}  // namespace qel::bench
