#include "platform/log/LogFramework.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>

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

void Barrier(const std::shared_ptr<spdlog::async_logger>& logger,
             const std::shared_ptr<RollingFileSink>& sink) {
    const std::uint64_t ticket = ++TheState().nextTicket;
    logger->log(spdlog::level::critical, std::to_string(ticket));
    sink->WaitForBarrier(ticket);
}

}  // namespace

void Framework::AddFileOutput(std::shared_ptr<LogFileManager> manager, RollingSettings settings) {
    auto& state = TheState();
    std::lock_guard guard(state.mutex);
    if (!state.pool) state.pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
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
    if (!HasOutput()) return;
    auto [logger, sink] = Current();
    if (!logger) return;
    logger->log(LevelOf(flag), text);
    if (synchronous) Barrier(logger, sink);
}

void Framework::Flush() {
    auto [logger, sink] = Current();
    if (logger) Barrier(logger, sink);
}

std::string Framework::CurrentLogFilePath() {
    auto [logger, sink] = Current();
    return sink ? sink->CurrentPath() : std::string();
}

void Framework::RemoveAllOutputs() {
    auto [logger, sink] = Current();
    if (logger) Barrier(logger, sink);
    auto& state = TheState();
    std::lock_guard guard(state.mutex);
    state.hasOutput = false;
    state.logger.reset();
    state.sink.reset();
}

void Framework::End() {
    RemoveAllOutputs();
    std::shared_ptr<spdlog::details::thread_pool> pool;
    {
        auto& state = TheState();
        std::lock_guard guard(state.mutex);
        pool = std::move(state.pool);
    }
    pool.reset();  // the last hold: its thread is joined
}

}  // namespace platform::log
