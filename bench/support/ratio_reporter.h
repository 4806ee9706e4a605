// The console reporter of the benchmark programs that print ratios: Google Benchmark's table as
// usual, and the real time per iteration of every run kept by name, so that the program can print
// "rival / ours" for the pairs it measured in the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tarn::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a log of the run stays plain text.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      // Repeated runs (--benchmark_repetitions): the median stands for the benchmark. It comes
      // after the repetitions, so it replaces whichever of them came last.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
    }
  }

  // The real time per iteration of a run (its median when repeated), -1 when it did not run.
  double time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? -1 : it->second;
  }

  // Prints ours / rival as a multiple of the rival's time (below 1: ours is faster) with the goal
  // beside it; nothing when either run is missing.
  void printRatio(const std::string& ours, const std::string& rival, double goal) const {
    const auto a = times_.find(ours), b = times_.find(rival);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("ratio %-28s / %-28s = %.2f (goal: at most %.1f)\n", ours.c_str(), rival.c_str(),
                a->second / b->second, goal);
  }

  // The same for a path whose cost is only reported: no goal.
  void printRatio(const std::string& ours, const std::string& rival) const {
    const auto a = times_.find(ours), b = times_.find(rival);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("ratio %-28s / %-28s = %.2f (no goal)\n", ours.c_str(), rival.c_str(), a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace tarn::bench
