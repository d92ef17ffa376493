#pragma once
// The rows of a benchmark that times several ways of copying the same payload in turn, run by
// run. Each row copies the whole payload and then a single byte: the one-byte copy costs what
// the row pays whatever the size (processes started, a request made and answered, a file set up
// and committed), so a row's net time, the whole copy's less the one-byte copy's in the same run,
// is what its bytes cost. Reported per row: wall times with their spread, the one-byte and net
// times, for work done in this process its peak memory, and for rows that dial a connection of
// their own, their times with the dial. Against a reference row (an outside tool), run by run:
// the whole ratio (reference time over the row's) and the per-byte ratio (net time over net
// time). A row whose tool is missing is skipped and says so, on standard error and in the
// benchmark's label.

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

// What a row copies in one of its runs.
enum class Payload { Whole, OneByte };

// Whether a row's own dial counts in a comparison: left out against a reference that had its
// connection before the timer too (scp and rsync over the ssh master), counted against one whose
// every run makes its own (curl).
enum class Dial { Excluded, Included };

struct TimedRow {
  std::string name;
  std::string missing;  // empty when the row runs; else why it does not
  bool in_process = false;
  // Per run, for the whole payload and for one byte: the timed seconds and the dial before them.
  std::vector<ToolRun> whole, one_byte;
  double peak_mib = 0;    // the highest of the whole runs, of work done in this process
  double growth_mib = 0;  // the most a run's peak rose above the resident size it began with

  bool dials() const {
    return std::any_of(whole.begin(), whole.end(),
                       [](const ToolRun& r) { return r.connect_seconds > 0; });
  }
  // The whole copy's seconds, run by run.
  std::vector<double> whole_seconds(Dial dial = Dial::Excluded) const {
    return seconds_of(whole, dial);
  }
  std::vector<double> one_byte_seconds(Dial dial = Dial::Excluded) const {
    return seconds_of(one_byte, dial);
  }
  // Whole less one byte, run by run.
  std::vector<double> net_seconds(Dial dial = Dial::Excluded) const {
    std::vector<double> net = whole_seconds(dial);
    const std::vector<double> one = one_byte_seconds(dial);
    for (size_t i = 0; i < net.size(); ++i) net[i] -= one[i];
    return net;
  }

 private:
  static std::vector<double> seconds_of(const std::vector<ToolRun>& runs, Dial dial) {
    std::vector<double> out;
    for (const ToolRun& r : runs)
      out.push_back(r.seconds + (dial == Dial::Included ? r.connect_seconds : 0));
    return out;
  }
};

class TimedRows {
 public:
  // A row of work done inside this process (the daemons): its peak is the process's.
  void add(std::string name, std::function<ToolRun(Payload)> run, std::string missing = {}) {
    auto row = std::make_unique<Entry>();
    row->row.name = std::move(name);
    row->row.missing = std::move(missing);
    row->row.in_process = true;
    row->run = [this, run = std::move(run)](Payload payload) {
      reset_peak_memory();
      const double before = resident_memory_mib();
      const ToolRun r = run(payload);
      last_peak_mib_ = peak_memory_mib();
      last_growth_mib_ = last_peak_mib_ - before;
      return r;
    };
    rows_.push_back(std::move(row));
  }
  // A row run by an outside tool.
  void add_tool(std::string name, std::function<ToolRun(Payload)> run, std::string missing = {}) {
    auto row = std::make_unique<Entry>();
    row->row.name = std::move(name);
    row->row.missing = std::move(missing);
    row->run = std::move(run);
    rows_.push_back(std::move(row));
  }

  // Every row that can run, once with the whole payload and once with one byte, in the order
  // added; `record` false for a warm-up.
  void run_all(bool record = true) {
    for (auto& e : rows_) {
      if (!e->row.missing.empty()) continue;
      const ToolRun whole = e->run(Payload::Whole);
      const double peak = last_peak_mib_, growth = last_growth_mib_;
      const ToolRun one = e->run(Payload::OneByte);
      if (!record) continue;
      e->row.whole.push_back(whole);
      e->row.one_byte.push_back(one);
      if (!e->row.in_process) continue;
      e->row.peak_mib = std::max(e->row.peak_mib, peak);
      e->row.growth_mib = std::max(e->row.growth_mib, growth);
    }
  }

  // Per row: "<row>_ms_median|min|max|stddev" (whole copy), "<row>_MiB_s" for `mib` of payload,
  // "<row>_1B_ms_…" (one byte), "<row>_net_ms_…" (whole less one byte), "<row>_dialled_ms_…"
  // for a row that dials its own connection, and for work done in this process,
  // "<row>_peak_MiB" and "<row>_peak_growth_MiB" (above where the run began: what the work itself
  // held, apart from what the process kept from before).
  void report(benchmark::State& state, double mib) const {
    std::string skipped;
    for (const auto& e : rows_) {
      const TimedRow& r = e->row;
      if (!r.missing.empty()) {
        std::fprintf(stderr, "bench: row %s skipped: %s\n", r.name.c_str(), r.missing.c_str());
        skipped += (skipped.empty() ? "skipped: " : ", ") + r.name;
        continue;
      }
      if (r.whole.empty()) continue;
      const Spread s = report_spread_ms(state, r.name, r.whole_seconds());
      state.counters[r.name + "_MiB_s"] = mib / s.median;
      report_spread_ms(state, r.name + "_1B", r.one_byte_seconds());
      report_spread_ms(state, r.name + "_net", r.net_seconds());
      if (r.dials()) report_spread_ms(state, r.name + "_dialled", r.whole_seconds(Dial::Included));
      if (!r.in_process) continue;
      state.counters[r.name + "_peak_MiB"] = r.peak_mib;
      state.counters[r.name + "_peak_growth_MiB"] = r.growth_mib;
    }
    if (!skipped.empty()) state.SetLabel(skipped);
  }

  // Run by run, `reference`'s time over `row`'s (above 1: `row` was the faster), with `row`'s
  // dial counted or not: "<row>[_dialled]_vs_<reference>_median" and "_worst" (the lowest) for
  // the whole copy, "…_per_byte_median" and "…_per_byte_worst" for the net times.
  void report_ratio(benchmark::State& state, const std::string& row, const std::string& reference,
                    Dial dial = Dial::Excluded) const {
    const TimedRow* a = find(row);
    const TimedRow* b = find(reference);
    if (!a || !b || a->whole.empty() || a->whole.size() != b->whole.size()) return;
    const std::string name = row + (dial == Dial::Included ? "_dialled" : "") + "_vs_" + reference;
    report_ratio_of(state, name, a->whole_seconds(dial), b->whole_seconds());
    report_ratio_of(state, name + "_per_byte", a->net_seconds(dial), b->net_seconds());
  }

 private:
  struct Entry {
    TimedRow row;
    std::function<ToolRun(Payload)> run;
  };
  // The runs where both times are above zero (a net time can fall to zero or below in the noise
  // of a small payload; such a run has no ratio). Nothing when none is.
  static void report_ratio_of(benchmark::State& state, const std::string& name,
                              const std::vector<double>& row,
                              const std::vector<double>& reference) {
    std::vector<double> ratio;
    for (size_t i = 0; i < row.size(); ++i)
      if (row[i] > 0 && reference[i] > 0) ratio.push_back(reference[i] / row[i]);
    if (ratio.empty()) return;
    const Spread s = spread_of(ratio);
    state.counters[name + "_median"] = s.median;
    state.counters[name + "_worst"] = s.min;
  }
  const TimedRow* find(const std::string& name) const {
    for (const auto& e : rows_)
      if (e->row.name == name) return &e->row;
    return nullptr;
  }
  std::vector<std::unique_ptr<Entry>> rows_;
  double last_peak_mib_ = 0, last_growth_mib_ = 0;
};

}  // namespace qel::bench
