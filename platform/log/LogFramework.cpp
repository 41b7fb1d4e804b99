#include "platform/log/LogFramework.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/log/RollingFileSink.h"

namespace platform::log {

namespace {

// The writer's queue: one more place than the lines it takes, for the message that stops the writer.
constexpr std::size_t kQueuePlaces = Framework::kLongestQueue + 1;

// The places of the writer's queue, counted before a message goes in: a message goes in only when it
// has a place, so handing one over never blocks inside the queue. While the queue is full a line waits
// for a place kLongestWait at most; when none came, the writer counts as held, and lines are dropped at
// once until it takes a message again. The lines dropped are counted and said in the file right after
// the last line handed over before them, once the writer has written it.
// A message has its place only for the outputs it was meant for: once they are removed, nothing more
// goes in for them, and the removal waits for the messages already on their way into the queue. So the
// end knows, once its own message is through, that the writer has nothing left and gets nothing more.
struct Places {
    std::mutex mutex;
    std::condition_variable freed;  // also: a message went in, the writer is done with one
    std::size_t queued = 0;         // messages in the queue, not yet taken by the writer
    std::uint64_t handedOver = 0;   // messages that went into the queue, ever
    std::uint64_t taken = 0;        // messages the writer took, ever
    bool writerHeld = false;
    bool writing = false;            // the writer is at a message it took
    int goingIn = 0;                 // messages that have their place and are on their way into the queue
    std::uint64_t dropped = 0;       // lines dropped, not yet said
    std::uint64_t droppedAfter = 0;  // the message the first of them followed
    std::uint64_t outputs = 0;       // counts the removals of the outputs: a wait for a place ends with one
};

struct State {
    std::mutex mutex;
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<RollingFileSink> sink;
    std::shared_ptr<spdlog::async_logger> logger;
    std::atomic<bool> hasOutput{false};
    std::atomic<std::uint64_t> nextTicket{0};
    std::atomic<pid_t> writerProcess{0};  // the process the writer thread runs in, once there is one
    std::atomic<std::uint64_t> droppedLines{0};
    Places places;
};

State& TheState() {
    static auto* state = new State();  // lines may still come from other threads during exit
    return *state;
}

// The outputs as a message finds them: `outputs` is the count of removals they belong after.
struct Output {
    std::shared_ptr<spdlog::async_logger> logger;
    std::shared_ptr<RollingFileSink> sink;
    std::uint64_t outputs = 0;
};

void Dropped() { ++TheState().droppedLines; }

// Takes a place in the writer's queue for a line meant for the outputs after `outputs` removals; false
// when the line is dropped. A line waits for a place on the program's clock, as its other time-outs do.
// With its place, the line is on its way in until it calls WentIn.
bool PlaceForLine(std::uint64_t outputs) {
    Places& places = TheState().places;
    std::unique_lock lock(places.mutex);
    if (places.outputs != outputs) return false;  // its outputs went after it found them: nothing to say
    if (places.queued >= Framework::kLongestQueue && !places.writerHeld) {
        const bool freed = platform::WaitFor(lock, places.freed, Framework::kLongestWait, [&] {
            return places.queued < Framework::kLongestQueue || places.writerHeld || places.outputs != outputs;
        });
        if (!freed) {
            places.writerHeld = true;
            places.freed.notify_all();  // the lines waiting with this one are dropped as well
        }
    }
    if (places.queued >= Framework::kLongestQueue || places.outputs != outputs) {
        if (places.dropped++ == 0) places.droppedAfter = places.handedOver;
        return false;
    }
    ++places.queued;
    ++places.handedOver;
    ++places.goingIn;
    return true;
}

// Takes a place for a barrier, waiting until `deadline` at most (the end's time, which is real time).
// Without `outputs`, the barrier is the removal's own, which comes after its outputs went.
bool PlaceForBarrier(std::optional<std::uint64_t> outputs, std::chrono::steady_clock::time_point deadline) {
    Places& places = TheState().places;
    std::unique_lock lock(places.mutex);
    const auto gone = [&] { return outputs && places.outputs != *outputs; };
    if (!places.freed.wait_until(lock, deadline,
                                 [&] { return places.queued < Framework::kLongestQueue || gone(); }) ||
        gone())
        return false;
    ++places.queued;
    ++places.handedOver;
    ++places.goingIn;
    return true;
}

// A message with its place is in the queue.
void WentIn() {
    Places& places = TheState().places;
    std::lock_guard guard(places.mutex);
    if (--places.goingIn == 0) places.freed.notify_all();
}

// Hands a message that has its place to the writer's queue.
void HandOver(spdlog::async_logger& logger, spdlog::level::level_enum level, std::string_view text) {
    struct GoingIn {
        ~GoingIn() { WentIn(); }
    } goingIn;
    logger.log(level, text);
}

// Between the writer's queue and the file: frees the place of each message the writer takes, and after
// the last line handed over before lines were dropped, says how many were.
class QueueExit final : public spdlog::sinks::sink {
  public:
    explicit QueueExit(std::shared_ptr<RollingFileSink> file) : file_(std::move(file)) {}

    void log(const spdlog::details::log_msg& message) override {
        std::uint64_t dropped = 0;
        {
            Places& places = TheState().places;
            std::lock_guard guard(places.mutex);
            --places.queued;
            places.writerHeld = false;
            places.writing = true;
            if (++places.taken >= places.droppedAfter && places.dropped > 0) {
                dropped = places.dropped;
                places.dropped = 0;
            }
            places.freed.notify_all();
        }
        file_->log(message);
        if (dropped > 0) {
            const std::string text =
                std::to_string(dropped) + " lines dropped: the log's writer could not write";
            file_->log(spdlog::details::log_msg(spdlog::source_loc{}, "corvane", spdlog::level::warn, text));
        }
        Places& places = TheState().places;
        std::lock_guard guard(places.mutex);
        places.writing = false;
        places.freed.notify_all();
    }
    void flush() override { file_->flush(); }
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  private:
    std::shared_ptr<RollingFileSink> file_;
};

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

Output Current() {
    auto& state = TheState();
    std::lock_guard guard(state.mutex);
    std::lock_guard places(state.places.mutex);
    return {state.logger, state.sink, state.places.outputs};
}

// Whether the writer runs in this process: a child made by fork() has a copy of the outputs without the
// thread that serves them, and of locks a thread of the parent may have held.
bool InWritersProcess() {
    const pid_t writer = TheState().writerProcess.load();
    return writer == 0 || writer == ::getpid();
}

// Waits until the writer has written what was handed over to `output` before this call (`deadline` at
// most); whether it did. Without `outputs`, the barrier is the removal's own.
bool Barrier(const Output& output, std::optional<std::uint64_t> outputs,
             std::chrono::steady_clock::time_point deadline) {
    if (!PlaceForBarrier(outputs, deadline)) return false;
    const std::uint64_t ticket = ++TheState().nextTicket;
    HandOver(*output.logger, spdlog::level::critical, std::to_string(ticket));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return output.sink->WaitForBarrier(ticket, std::max(left, std::chrono::milliseconds(0)));
}

bool Barrier(const Output& output, std::chrono::milliseconds longest) {
    return Barrier(output, output.outputs, std::chrono::steady_clock::now() + longest);
}

// Removes the outputs and writes out what was handed over to them (until `deadline` at most); whether
// it was written.
bool Remove(std::chrono::steady_clock::time_point deadline) {
    auto& state = TheState();
    Output removed;
    {
        std::lock_guard guard(state.mutex);
        removed = {state.logger, state.sink, 0};
        state.hasOutput = false;
        state.logger.reset();
        state.sink.reset();
        // Lines that wait for a place, or have yet to take one, are later than the end: they are dropped.
        std::lock_guard places(state.places.mutex);
        ++state.places.outputs;
        state.places.freed.notify_all();
    }
    if (!removed.logger) return true;
    // Messages that had their place before go in first, so that the removal's own message comes last.
    {
        std::unique_lock lock(state.places.mutex);
        if (!state.places.freed.wait_until(lock, deadline, [&] { return state.places.goingIn == 0; }))
            return false;
    }
    return Barrier(removed, std::nullopt, deadline);
}

}  // namespace

void Framework::AddFileOutput(std::shared_ptr<LogFileManager> manager, RollingSettings settings) {
    if (!InWritersProcess()) return;
    auto& state = TheState();
    std::lock_guard guard(state.mutex);
    if (!state.pool) {
        state.pool = std::make_shared<spdlog::details::thread_pool>(kQueuePlaces, 1);
        state.writerProcess = ::getpid();
        // A message handed to a writer that was ended with it is never taken.
        std::lock_guard places(state.places.mutex);
        state.places.queued = 0;
        state.places.taken = state.places.handedOver;
        state.places.writerHeld = false;
    }
    // The pool outlives every sink: the state never lets go of it.
    spdlog::details::thread_pool* pool = state.pool.get();
    auto sink = std::make_shared<RollingFileSink>(std::move(manager), settings,
                                                  [pool] { return pool->queue_size() == 0; });
    // Every message has its place before it goes in (PlaceForLine): the queue never blocks.
    auto logger = std::make_shared<spdlog::async_logger>("corvane", std::make_shared<QueueExit>(sink),
                                                         state.pool, spdlog::async_overflow_policy::block);
    logger->set_level(spdlog::level::trace);
    state.sink = std::move(sink);
    state.logger = std::move(logger);
    state.hasOutput = true;
}

bool Framework::HasOutput() { return TheState().hasOutput.load(std::memory_order_relaxed); }

void Framework::Log(Flag flag, std::string_view text, bool synchronous) {
    if (!HasOutput() || !InWritersProcess()) return Dropped();
    const Output output = Current();
    if (!output.logger || !PlaceForLine(output.outputs)) return Dropped();
    HandOver(*output.logger, LevelOf(flag), text);
    if (synchronous) Barrier(output, kLongestWait);
}

bool Framework::Flush(std::chrono::milliseconds longest) {
    if (!InWritersProcess()) return true;
    const Output output = Current();
    return !output.logger || Barrier(output, longest);
}

std::string Framework::CurrentLogFilePath() {
    const Output output = Current();
    return output.sink ? output.sink->CurrentPath() : std::string();
}

void Framework::RemoveAllOutputs() {
    if (InWritersProcess()) Remove(std::chrono::steady_clock::now() + kLongestWait);
}

bool Framework::End(std::chrono::milliseconds longest) {
    if (!InWritersProcess()) return true;
    const auto deadline = std::chrono::steady_clock::now() + longest;
    if (!Remove(deadline)) return false;
    auto& state = TheState();
    // Nothing more reaches the writer: once it is done with the message at hand (the notice of dropped
    // lines after the last, say), it takes the one that stops it at once, and the join does not wait.
    {
        std::unique_lock lock(state.places.mutex);
        if (!state.places.freed.wait_until(lock, deadline,
                                           [&] { return state.places.queued == 0 && !state.places.writing; }))
            return false;
    }
    std::shared_ptr<spdlog::details::thread_pool> pool;
    {
        std::lock_guard guard(state.mutex);
        pool = std::move(state.pool);
    }
    pool.reset();  // the last hold: its thread is joined
    return true;
}

std::uint64_t Framework::DroppedLines() { return TheState().droppedLines.load(); }

}  // namespace platform::log
