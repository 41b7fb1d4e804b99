#include "platform/dispatch/Jobs.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SleepSignal.h"

namespace platform {

struct Jobs::State {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t running = 0;
    std::stop_source stop;
};

namespace {
// The owner whose job the calling thread runs, if any.
thread_local const void* currentOwner = nullptr;
}  // namespace

Jobs::Jobs(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {}

Jobs::~Jobs() {
    state_->stop.request_stop();
    // A job may hold the last reference to the owner: its own run is not waited for.
    const std::size_t own = currentOwner == state_.get() ? 1 : 0;
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [this, own] { return state_->running == own; });
}

bool Jobs::Run(std::function<void()> job) {
    return Run([job = std::move(job)](std::stop_token) { job(); });
}

bool Jobs::Run(std::function<void(std::stop_token)> job) {
    {
        std::lock_guard guard(state_->mutex);
        if (state_->stop.stop_requested()) return false;
        ++state_->running;
    }
    // Counted off however the job ends: run, or dropped unrun at the program's end.
    struct Running {
        explicit Running(std::shared_ptr<State> owner) : state(std::move(owner)) {}
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        std::shared_ptr<State> state;
        ~Running() {
            std::lock_guard guard(state->mutex);
            if (--state->running == 0) state->done.notify_all();
        }
    };
    GlobalQueue().Async([running = std::make_shared<Running>(state_), job = std::move(job)]() mutable {
        const auto& state = running->state;
        const void* previous = std::exchange(currentOwner, state.get());
        if (!state->stop.stop_requested()) job(state->stop.get_token());
        job = nullptr;  // what it holds goes before the owner hears it ended
        currentOwner = previous;
        running.reset();
    });
    return true;
}

std::stop_token Jobs::Token() const { return state_->stop.get_token(); }

bool Jobs::StopRequested() const { return state_->stop.stop_requested(); }

bool Jobs::Stop(std::chrono::milliseconds realTimeout) {
    state_->stop.request_stop();
    const std::size_t own = currentOwner == state_.get() ? 1 : 0;
    std::unique_lock lock(state_->mutex);
    return state_->done.wait_for(lock, realTimeout, [this, own] { return state_->running == own; });
}

namespace detail {

SleepSignal& Sleepers() {
    static auto* signal = new SleepSignal();  // sleepers may still wake at the very end
    return *signal;
}

}  // namespace detail

void RequestShutdown() {
    auto& sleepers = detail::Sleepers();
    {
        std::lock_guard guard(sleepers.mutex);
        sleepers.shuttingDown.store(true);
    }
    sleepers.cv.notify_all();
}

bool IsShuttingDown() { return detail::Sleepers().shuttingDown.load(); }

void ResetShutdownForTesting() { detail::Sleepers().shuttingDown.store(false); }

}  // namespace platform
