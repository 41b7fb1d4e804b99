#include "platform/log/LogFramework.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/log/RollingFileSink.h"

namespace platform::log {

namespace {

struct State {
    std::mutex mutex;
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<RollingFileSink> sink;
    std::shared_ptr<spdlog::async_logger> logger;
    std::atomic<bool> hasOutput{false};
    std::atomic<std::uint64_t> nextTicket{0};
    std::atomic<pid_t> writerProcess{0};  // the process the writer thread runs in, once there is one
};

State& TheState() {
    static auto* state = new State();  // lines may still come from other threads during exit
    return *state;
}

spdlog::level::level_enum LevelOf(Flag flag) {
    switch (flag) {
        case Flag::Error:
            return spdlog::level::err;
        case Flag::Warning:
            return spdlog::level::warn;
        case Flag::Info:
            return spdlog::level::info;
        case Flag::Debug:
            return spdlog::level::debug;
        case Flag::Verbose:
            return spdlog::level::trace;
    }
    return spdlog::level::info;
}

std::pair<std::shared_ptr<spdlog::async_logger>, std::shared_ptr<RollingFileSink>> Current() {
    auto& state = TheState();
    std::lock_guard guard(state.mutex);
    return {state.logger, state.sink};
}

// Whether the writer runs in this process: a child made by fork() has a copy of the outputs without the
// thread that serves them, and of locks a thread of the parent may have held.
bool InWritersProcess() {
    const pid_t writer = TheState().writerProcess.load();
    return writer == 0 || writer == ::getpid();
}

bool Barrier(const std::shared_ptr<spdlog::async_logger>& logger,
             const std::shared_ptr<RollingFileSink>& sink, std::chrono::milliseconds longest) {
    const std::uint64_t ticket = ++TheState().nextTicket;
    logger->log(spdlog::level::critical, std::to_string(ticket));
    return sink->WaitForBarrier(ticket, longest);
}

// Writes out what was handed over (`longest` at most) and removes the outputs; whether it was written.
bool Remove(std::chrono::milliseconds longest) {
    auto [logger, sink] = Current();
    const bool written = !logger || Barrier(logger, sink, longest);
    auto& state = TheState();
    std::lock_guard guard(state.mutex);
    state.hasOutput = false;
    state.logger.reset();
    state.sink.reset();
    return written;
}

}  // namespace

void Framework::AddFileOutput(std::shared_ptr<LogFileManager> manager, RollingSettings settings) {
    if (!InWritersProcess()) return;
    auto& state = TheState();
    std::lock_guard guard(state.mutex);
    if (!state.pool) {
        state.pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
        state.writerProcess = ::getpid();
    }
    // The pool outlives every sink: the state never lets go of it.
    spdlog::details::thread_pool* pool = state.pool.get();
    auto sink = std::make_shared<RollingFileSink>(std::move(manager), settings,
                                                  [pool] { return pool->queue_size() == 0; });
    auto logger = std::make_shared<spdlog::async_logger>("corvane", sink, state.pool,
                                                         spdlog::async_overflow_policy::block);
    logger->set_level(spdlog::level::trace);
    state.sink = std::move(sink);
    state.logger = std::move(logger);
    state.hasOutput = true;
}

bool Framework::HasOutput() { return TheState().hasOutput.load(std::memory_order_relaxed); }

void Framework::Log(Flag flag, std::string_view text, bool synchronous) {
    if (!HasOutput() || !InWritersProcess()) return;
    auto [logger, sink] = Current();
    if (!logger) return;
    logger->log(LevelOf(flag), text);
    if (synchronous) Barrier(logger, sink, kLongestWait);
}

bool Framework::Flush(std::chrono::milliseconds longest) {
    if (!InWritersProcess()) return true;
    auto [logger, sink] = Current();
    return !logger || Barrier(logger, sink, longest);
}

std::string Framework::CurrentLogFilePath() {
    auto [logger, sink] = Current();
    return sink ? sink->CurrentPath() : std::string();
}

void Framework::RemoveAllOutputs() {
    if (InWritersProcess()) Remove(kLongestWait);
}

bool Framework::End(std::chrono::milliseconds longest) {
    if (!InWritersProcess()) return true;
    if (!Remove(longest)) return false;
    std::shared_ptr<spdlog::details::thread_pool> pool;
    {
        auto& state = TheState();
        std::lock_guard guard(state.mutex);
        pool = std::move(state.pool);
    }
    pool.reset();  // the last hold: its thread is joined
    return true;
}

}  // namespace platform::log
