// Lines per second through the application's logger, against spdlog alone writing to the same
// rolling file sink. Filtered-out lines should cost next to nothing.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>

#include <filesystem>
#include <memory>

#include "foundation/Logger.h"
#include "native/BaseLogFileManager.h"
#include "native/LoggerObjc.h"
#include "platform/log/LogFramework.h"
#include "platform/log/RollingFileSink.h"
#include "platform/store/Places.h"

namespace {

// One text for all the logging benchmarks, so their rates can be compared line for line.
const std::string kLine = "DFULoader StartDownloadingFunc(): block 312 of 1024 written, status = 0";

struct LogFolder {
    // The root is redirected before the logger is installed and its outputs are added, so that the
    // outputs are set up with the temporary root in place.
    LogFolder() {
        root = std::filesystem::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        platform::store::SetRootForTesting(root.string());
        LoggerObjc::Install();
        Logger::SharedInstance().AddLoger();
    }
    // The outputs are removed first, so the logger is no longer writing when its folder is
    // deleted.
    ~LogFolder() {
        platform::log::Framework::RemoveAllOutputs();
        std::filesystem::remove_all(root);
    }
    std::filesystem::path root;
};

// Built at the first call and kept until the process ends, so the outputs are added once however
// often the library calls the benchmarks.
LogFolder& Folder() {
    static LogFolder folder;
    return folder;
}

// Level and encryption are process-wide, so both are set here instead of relying on what an
// earlier benchmark left.
void BM_LoggerPlain(benchmark::State& state) {
    Folder();
    Logger::setLogLevel(LogLevels::Info);
    Logger::SetIsLogEncrypted(false);
    for (auto _ : state)
        Logger::Info(kLine);
    // Runs after the loop has stopped the timer: the time is what the caller spends per line, and
    // lines still waiting are not carried into the next benchmark.
    platform::log::Framework::Flush();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerPlain);

void BM_LoggerEncrypted(benchmark::State& state) {
    Folder();
    Logger::setLogLevel(LogLevels::Info);
    Logger::SetIsLogEncrypted(true);
    for (auto _ : state)
        Logger::Info(kLine);
    platform::log::Framework::Flush();
    // Put back to plain so that later benchmarks do not inherit the encryption.
    Logger::SetIsLogEncrypted(false);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerEncrypted);

void BM_LoggerFilteredOut(benchmark::State& state) {
    Folder();
    Logger::setLogLevel(LogLevels::Info);
    for (auto _ : state)
        Logger::Debug(kLine);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerFilteredOut);

void BM_TraceScopeFilteredOut(benchmark::State& state) {
    Folder();
    Logger::setLogLevel(LogLevels::Info);
    for (auto _ : state) {
        // Constructed and destroyed within each iteration, so both ends of the scope are timed.
        TraceScope trace("DFULoader", "DownloadDFU");
        benchmark::DoNotOptimize(&trace);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceScopeFilteredOut);

void BM_SpdlogAloneSameSink(benchmark::State& state) {
    const auto folder = Folder().root / "spdlog-alone";
    // Declared before the sink and the logger, so it is destroyed after them: the sink's callback
    // holds a bare pointer to it and the logger only a weak one. It has 8192 slots and one thread;
    // with the block policy a full queue makes the caller wait instead of losing lines.
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    // Flushed as the application's output is: whenever the writer has caught up.
    auto sink = std::make_shared<platform::log::RollingFileSink>(
        std::make_shared<BaseLogFileManager>(folder.string()), platform::log::RollingSettings{},
        [queue = pool.get()] { return queue->queue_size() == 0; });
    auto logger =
        std::make_shared<spdlog::async_logger>("alone", sink, pool, spdlog::async_overflow_policy::block);
    // Joined ahead of the loop, so building the text is not timed.
    const std::string prepared = " | " + kLine;
    for (auto _ : state)
        logger->info(prepared);
    logger->flush();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogAloneSameSink);

}  // namespace
