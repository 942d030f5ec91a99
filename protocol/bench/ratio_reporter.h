// Our benchmarks report each figure as a ratio against a peer measured in the same run. This
// reporter prints Google Benchmark's usual table, then one "ratio ...: N.NNx" line per pair.
// With --benchmark_repetitions=N the median of the repetitions is used, else the mean of the runs.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vok::bench {

struct Ratio {
    std::string what;
    std::string ours;  // benchmark function names, e.g. "BM_decrypt_command"
    std::string peer;
};

// A run that failed or was skipped has no figure. Google Benchmark 1.8 replaced the run's
// `error_occurred` flag with `skipped`; Debian 12 ships 1.7, Debian 13 ships 1.9.
template <typename R>
bool run_has_no_figure(const R& run) {
    if constexpr (requires { run.skipped; }) {
        return static_cast<int>(run.skipped) != 0;
    } else {
        return run.error_occurred;
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run_has_no_figure(run)) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                median_[name] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                auto& [sum, count] = runs_[name];
                sum += run.GetAdjustedRealTime();
                ++count;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& r : ratios_) {
            const double ours = figure(r.ours), peer = figure(r.peer);
            if (ours > 0 && peer > 0) std::printf("ratio %s: %.2fx\n", r.what.c_str(), ours / peer);
        }
        (void)std::fflush(stdout);
    }

private:
    double figure(const std::string& name) const {
        if (auto m = median_.find(name); m != median_.end()) return m->second;
        if (auto r = runs_.find(name); r != runs_.end() && r->second.second > 0)
            return r->second.first / r->second.second;
        return 0;
    }

    std::vector<Ratio> ratios_;
    std::map<std::string, double> median_;
    std::map<std::string, std::pair<double, int>> runs_;  // sum of times per call, and count
};

/// Runs the benchmarks named on the command line and prints the ratios after the table.
inline int run_with_ratios(int argc, char** argv, std::vector<Ratio> ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace vok::bench
