/*
 * Fires a handler on a run loop or a queue, once or repeatedly. Starting and stopping both go
 * through Reset, which raises a generation number; each scheduled fire carries the number it was
 * armed with and does nothing once that is outdated. Arm schedules Fire, and Fire arms the next
 * round. Scheduled tasks hold the state weakly, so they don't keep it alive after the timer is
 * gone.
 */
#include "platform/dispatch/Timer.h"

#include <mutex>

namespace platform {

struct Timer::State {
    std::mutex mutex;
    std::weak_ptr<RunLoop> loop;
    Queue* queue = nullptr;
    Duration interval{};
    bool repeats = false;
    std::shared_ptr<Task> handler;
    std::uint64_t generation = 0;
    bool active = false;
    TimePoint deadline{};
    RunLoop::TimerId pending = 0;
};

Timer::Timer(RunLoop& loop, Duration interval, bool repeats, Task handler)
    : state_(std::make_shared<State>()) {
    state_->loop = loop.shared_from_this();
    state_->interval = interval;
    state_->repeats = repeats;
    state_->handler = std::make_shared<Task>(std::move(handler));
}

Timer::Timer(Queue& queue, Duration interval, bool repeats, Task handler)
    : state_(std::make_shared<State>()) {
    state_->queue = &queue;
    state_->interval = interval;
    state_->repeats = repeats;
    state_->handler = std::make_shared<Task>(std::move(handler));
}

Timer::~Timer() { Stop(); }

void Timer::Start() { StartAt(Now() + state_->interval); }

void Timer::StartAt(TimePoint deadline) { Arm(state_, deadline, Reset(state_, true)); }

void Timer::Stop() { Reset(state_, false); }

std::uint64_t Timer::Reset(const std::shared_ptr<State>& state, bool active) {
    std::unique_lock lock(state->mutex);
    const std::uint64_t generation = ++state->generation;
    state->active = active;
    const RunLoop::TimerId previous = state->pending;
    state->pending = 0;
    auto loop = state->loop.lock();
    lock.unlock();
    // Called after unlocking, so the state's lock is never held while taking the loop's. Queue
    // timers leave `pending` at 0 and rely on the generation alone.
    if (loop && previous != 0) loop->Cancel(previous);
    return generation;
}

bool Timer::IsActive() const {
    std::lock_guard guard(state_->mutex);
    return state_->active;
}

Duration Timer::Interval() const { return state_->interval; }

void Timer::Arm(const std::shared_ptr<State>& state, TimePoint deadline, std::uint64_t generation) {
    std::weak_ptr<State> weak = state;
    {
        std::lock_guard guard(state->mutex);
        if (state->generation != generation) return;
        state->deadline = deadline;
    }
    if (state->queue != nullptr) {
        Queue* queue = state->queue;
        // The generation is checked again on the queue, so a Stop also voids a fire already queued
        // there.
        detail::ScheduleAt(deadline, [weak, generation, queue] {
            queue->Async([weak, generation] {
                if (auto alive = weak.lock()) Fire(alive, generation);
            });
        });
        return;
    }
    auto loop = state->loop.lock();
    if (!loop) return;
    const RunLoop::TimerId id = loop->PostAt(deadline, [weak, generation] {
        if (auto alive = weak.lock()) Fire(alive, generation);
    });
    std::lock_guard guard(state->mutex);
    // After a Reset since the check above, the posted task stays in the loop, but Fire drops it by
    // its old generation.
    if (state->generation == generation) state->pending = id;
}

void Timer::Fire(const std::shared_ptr<State>& state, std::uint64_t generation) {
    std::shared_ptr<Task> handler;
    {
        std::lock_guard guard(state->mutex);
        if (!state->active || state->generation != generation) return;
        state->pending = 0;
        handler = state->handler;
        // Cleared before the handler runs, so a one-shot handler can start its timer again.
        if (!state->repeats) state->active = false;
    }
    // Armed before the handler runs, so a Stop or Start inside the handler overrides the next
    // fire.
    if (state->repeats) {
        TimePoint next = state->deadline + state->interval;
        const TimePoint now = Now();
        if (state->interval <= Duration::zero()) {
            next = now + std::chrono::milliseconds(1);  // a zero interval must not spin the loop
        } else if (next <= now) {
            // With a 10 ms interval, `next` at 100 and now at 125, `missed` is 3 and `next`
            // becomes 130, still on the rhythm.
            const auto missed = (now - next) / state->interval + 1;
            next += missed * state->interval;
        }
        Arm(state, next, generation);
    }
    (*handler)();
}

}  // namespace platform
