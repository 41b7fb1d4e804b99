// The entry of the benchmarks that run on the headset test world: the main run loop bound to this
// thread, the bundle's resources from the source tree.
#include <string>

#include "bench/BenchMain.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/store/Places.h"

int main(int argc, char** argv) {
    platform::RunLoop::BindMainThread();
    platform::store::SetResourcesFolderForTesting(std::string(CORVANE_SOURCE_DIR) + "/resources");
    return RunBenchmarks(argc, argv);
}
