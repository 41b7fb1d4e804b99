#pragma once

#include <functional>

// Runs the benchmarks the command line names, then `afterwards` (a summary of them), then ends the
// program as every program here ends (platform::EndProgram): no thread a benchmark started (the HTTP
// client's worker, the queues' pool) outlives main. The exit status.
int RunBenchmarks(int argc, char** argv, const std::function<void()>& afterwards = {});
