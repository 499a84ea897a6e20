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
                // Keyed without the "/min_time:..." and "/repeats:..." suffixes, as the programs
                // name their runs; with --benchmark_repetitions the fastest repetition counts, the
                // one least disturbed by whatever else the machine was doing.
                std::string name = run.benchmark_name();
                for (const char* suffix : {"/repeats:", "/min_time:"}) {
                    const auto at = name.find(suffix);
                    if (at != std::string::npos) {
                        name.erase(at);
                    }
                }
                const double time = run.GetAdjustedRealTime();
                const auto known = times.find(name);
                if (known == times.end() || time < known->second) {
                    times[name] = time;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};
