// The entry of the benchmarks that need nothing before they run.
#include "bench/BenchMain.h"

int main(int argc, char** argv) { return RunBenchmarks(argc, argv); }
