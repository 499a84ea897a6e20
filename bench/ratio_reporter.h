// A console reporter that also keeps each run's time per iteration, so that a benchmark program
// can print its ratios against the peer measured in the same run.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                // Keyed without a "/min_time:..." suffix, as the programs name their runs.
                std::string name = run.benchmark_name();
                const auto suffix = name.find("/min_time:");
                if (suffix != std::string::npos) {
                    name.erase(suffix);
                }
                times[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};
