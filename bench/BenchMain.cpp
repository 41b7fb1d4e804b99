/*
 * Takes refused arguments and finished runs through the same library shutdown and program end, so
 * only the status tells them apart.
 */
#include "bench/BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/end/ProgramEnd.h"

int RunBenchmarks(int argc, char** argv, const std::function<void()>& afterwards) {
    benchmark::Initialize(&argc, argv);
    // Stays 1 when an argument is not recognized; then neither the benchmarks nor `afterwards`
    // run.
    int status = 1;
    if (!benchmark::ReportUnrecognizedArguments(argc, argv)) {
        benchmark::RunSpecifiedBenchmarks();
        if (afterwards) afterwards();
        status = 0;
    }
    benchmark::Shutdown();
    return platform::EndProgram(status, platform::EndBudget(std::chrono::seconds(20)));
}
