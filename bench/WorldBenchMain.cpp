// The entry of the benchmarks that run on the headset test world: the main run loop bound to this
// thread, the bundle's resources from the source tree.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/dispatch/RunLoop.h"
#include "platform/store/Places.h"
#include "tests/support/ProgramEnd.h"

int main(int argc, char** argv) {
    platform::RunLoop::BindMainThread();
    platform::store::SetResourcesFolderForTesting(std::string(CORVANE_SOURCE_DIR) + "/resources");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return testsupport::EndProgram(0);
}
