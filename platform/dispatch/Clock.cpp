/*
 * Supplies time and timed waits through one replaceable shared clock, which the free functions
 * fetch for each call. The system clock waits in real time, while the fake one registers its
 * waiters, wakes them when it is advanced and lets each recheck its own deadline. Replacing the
 * clock calls the registered listeners; a wait already under way stays on the clock it began with.
 */
#include "platform/dispatch/Clock.h"

#include "platform/dispatch/Jobs.h"
#include "platform/dispatch/SleepSignal.h"

#include <algorithm>
#include <map>
#include <thread>

namespace platform {

bool SystemClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            TimePoint deadline, const std::function<bool()>& pred) {
    // A wait "forever" is cut into days so the deadline never overflows the platform's time type.
    const TimePoint cap = std::chrono::steady_clock::now() + std::chrono::hours(24);
    while (!pred()) {
        if (cv.wait_until(lock, std::min(deadline, cap), pred)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        // The day ran out before the deadline, so the wait starts afresh with a new cap: a 30-hour
        // wait takes 24 hours, then 6.
        if (deadline > cap) return WaitUntil(lock, cv, deadline, pred);
    }
    return true;
}

FakeClock::FakeClock() : now_(std::chrono::steady_clock::now()), wallNow_(std::chrono::system_clock::now()) {}

TimePoint FakeClock::Now() const {
    std::lock_guard guard(mutex_);
    return now_;
}

WallTime FakeClock::WallNow() const {
    std::lock_guard guard(mutex_);
    return wallNow_;
}

void FakeClock::Advance(Duration by) {
    std::lock_guard guard(mutex_);
    now_ += by;
    wallNow_ += std::chrono::duration_cast<WallTime::duration>(by);
    // Wakes everyone, due or not. With a deadline 5 s ahead, Advance(3 s) only makes the waiter
    // look again; a further 2 s ends its wait.
    for (auto& [deadline, cv] : waiters_)
        cv->notify_all();
}

bool FakeClock::HasWaiterUntil(TimePoint deadline) const {
    std::lock_guard guard(mutex_);
    return waiters_.count(deadline) > 0;
}

std::optional<TimePoint> FakeClock::NextWaiterDeadline() const {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) return std::nullopt;
    return waiters_.begin()->first;
}

// Moves wall time alone: deadlines are measured on now_, so no waiter needs waking.
void FakeClock::SetWallTime(WallTime wall) {
    std::lock_guard guard(mutex_);
    wallNow_ = wall;
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                          const std::function<bool()>& pred) {
    std::multimap<TimePoint, std::condition_variable*>::iterator entry;
    {
        std::lock_guard guard(mutex_);
        // Registered before the first test of pred. The iterator later removes just this entry,
        // even when several threads share a deadline, and does so before the caller can let cv go.
        entry = waiters_.emplace(deadline, &cv);
    }
    // Runs without mutex_, so pred may itself read this clock.
    bool result = pred();
    while (!result && Now() < deadline) {
        // Advance() notifies without the waiter's mutex, so a wake-up can slip between the test and
        // the wait; the short real-time wait bounds what such a miss costs.
        cv.wait_for(lock, std::chrono::milliseconds(2));
        result = pred();
    }
    std::lock_guard guard(mutex_);
    waiters_.erase(entry);
    return result;
}

namespace {

struct ClockState {
    std::mutex mutex;
    std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    std::map<int, std::function<void()>> listeners;
    int nextListener = 1;
};

ClockState& State() {
    static auto* state = new ClockState();  // lives to the very end: threads may still ask for time at exit
    return *state;
}

}  // namespace

std::shared_ptr<Clock> GetClock() {
    auto& state = State();
    std::lock_guard guard(state.mutex);
    return state.clock;
}

void SetClock(std::shared_ptr<Clock> clock) {
    auto& state = State();
    std::map<int, std::function<void()>> listeners;
    {
        std::lock_guard guard(state.mutex);
        state.clock = clock ? std::move(clock) : std::make_shared<SystemClock>();
        listeners = state.listeners;
    }
    // Called from a copy, outside the lock: the scheduler's listener takes the scheduler's mutex,
    // and its loop calls GetClock while holding that mutex, so calling under state.mutex could
    // deadlock.
    for (auto& [id, listener] : listeners)
        listener();
}

int AddClockChangeListener(std::function<void()> listener) {
    auto& state = State();
    std::lock_guard guard(state.mutex);
    int id = state.nextListener++;
    state.listeners.emplace(id, std::move(listener));
    return id;
}

void RemoveClockChangeListener(int id) {
    auto& state = State();
    std::lock_guard guard(state.mutex);
    state.listeners.erase(id);
}

TimePoint Now() { return GetClock()->Now(); }

WallTime WallNow() { return GetClock()->WallNow(); }

void SleepFor(Duration duration) {
    auto clock = GetClock();
    // One signal for every sleeper: the program's end wakes them all.
    auto& sleepers = detail::Sleepers();
    std::unique_lock lock(sleepers.mutex);
    // The deadline comes from the same clock that waits, even if SetClock runs in between. Once
    // shutdown is requested the predicate is true at the start, and the sleep returns without
    // waiting.
    clock->WaitUntil(lock, sleepers.cv, clock->Now() + duration,
                     [&sleepers] { return sleepers.shuttingDown.load(); });
}

bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
             const std::function<bool()>& pred) {
    auto clock = GetClock();
    return clock->WaitUntil(lock, cv, clock->Now() + timeout, pred);
}

}  // namespace platform
