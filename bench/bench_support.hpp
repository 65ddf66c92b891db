// What the benchmarks share: a console reporter that keeps each run's time
// per iteration (real or CPU) and its rate by name, so a program can print its
// figure beside its peer's after the runs, and the main loop around it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_support {

enum class Clock { Real, Cpu };

class FigureReporter : public benchmark::ConsoleReporter {
 public:
  explicit FigureReporter(Clock clock) : clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      times_[run.benchmark_name()] = clock_ == Clock::Real ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) rates_[run.benchmark_name()] = rate->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Time per iteration in the benchmark's unit, by its full name.
  std::optional<double> time(const std::string& name) const { return find(times_, name); }
  // Items per second, where the benchmark counts items.
  std::optional<double> rate(const std::string& name) const { return find(rates_, name); }
  // time(a) / time(b), nothing when either is missing or b took no time.
  std::optional<double> ratio(const std::string& a, const std::string& b) const {
    auto x = time(a);
    auto y = time(b);
    if (!x || !y || *y == 0) return std::nullopt;
    return *x / *y;
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  static std::optional<double> find(const std::map<std::string, double>& in, const std::string& name) {
    auto it = in.find(name);
    if (it == in.end()) return std::nullopt;
    return it->second;
  }

  Clock clock_;
  std::map<std::string, double> times_;
  std::map<std::string, double> rates_;
};

// Runs the benchmarks named on the command line through a reporter on
// `clock`, then `summary` with what they measured; 1 on an unknown argument.
inline int run_benchmarks(int argc, char** argv, Clock clock,
                          const std::function<void(const FigureReporter&)>& summary) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FigureReporter reporter(clock);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_support
