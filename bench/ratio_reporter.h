// The benchmarks' common report: the console output as usual, then for each benchmark the
// ratio of its median time at a large size to its median at a small one, against the goal.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tally {

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[run.run_name.function_name][run.run_name.args] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // One line per benchmark that ran at both sizes (their arguments, e.g. "10" and "10000").
    void print_ratios(const char* small, const char* large, const char* what, double goal) const
    {
        for (const auto& [name, by_size] : medians_) {
            auto s = by_size.find(small), l = by_size.find(large);
            if (s == by_size.end() || l == by_size.end()) continue;
            const double ratio = l->second / s->second;
            std::printf("%s %s %s / %s %s: %.3f (goal <= %.1f): %s\n", name.c_str(), large, what,
                        small, what, ratio, goal, ratio <= goal ? "met" : "NOT MET");
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> medians_;  // function -> args -> median
};

// The whole main() of a size-ratio benchmark: runs every registered benchmark, calls
// `finish` (closing the files the benchmarks opened), then prints the ratio lines.
inline int run_ratio_benchmarks(int argc, char** argv, const char* small, const char* large,
                                const char* what, double goal, void (*finish)() = nullptr)
{
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (finish) finish();
    reporter.print_ratios(small, large, what, goal);
    return 0;
}

}  // namespace tally
