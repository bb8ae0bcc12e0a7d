// A console reporter that also remembers each benchmark's real and processor seconds per
// pass, so that a benchmark's main can print its own figures (and their ratios) after the run.
// Plain text output: the figure lines printed afterwards start at the beginning of a line.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

class PassTimes : public benchmark::ConsoleReporter {
 public:
  PassTimes() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      real_[run.benchmark_name()] = run.real_accumulated_time / double(run.iterations);
      cpu_[run.benchmark_name()] = run.cpu_accumulated_time / double(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Seconds per pass of the named benchmark; none when it did not run or took no time.
  std::optional<double> real(const std::string& name) const { return positive(real_, name); }
  std::optional<double> cpu(const std::string& name) const { return positive(cpu_, name); }

 private:
  static std::optional<double> positive(const std::map<std::string, double>& m,
                                        const std::string& name) {
    auto it = m.find(name);
    if (it == m.end() || it->second <= 0) return std::nullopt;
    return it->second;
  }
  std::map<std::string, double> real_;
  std::map<std::string, double> cpu_;
};
