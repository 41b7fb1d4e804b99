#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The one source of time behind every timer, time-out and sleep of the program.
class Clock {
  public:
    virtual ~Clock() = default;

    virtual TimePoint Now() const = 0;
    virtual WallTime WallNow() const = 0;

    // Blocks on `cv` (with `lock` held on entry and on return) until `pred` holds or `deadline`
    // has passed on this clock. Returns the last value of `pred`.
    virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           TimePoint deadline, const std::function<bool()>& pred) = 0;
};

class SystemClock final : public Clock {
  public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    WallTime WallNow() const override { return std::chrono::system_clock::now(); }
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                   const std::function<bool()>& pred) override;
};

// A clock that moves only when told to. Waiters on it wake when it is advanced past their deadline.
class FakeClock final : public Clock {
  public:
    // Starts at the real time of its creation, so deadlines taken before it was installed compare sensibly.
    FakeClock();

    TimePoint Now() const override;
    WallTime WallNow() const override;
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                   const std::function<bool()>& pred) override;

    void Advance(Duration by);
    void SetWallTime(WallTime wall);
    // Whether a thread waits on this clock for `deadline` now. Lets a test know that a waiter took its
    // deadline before the test moves time, instead of guessing from real time.
    bool HasWaiterUntil(TimePoint deadline) const;
    // The earliest deadline any thread waits for on this clock now, if one waits.
    std::optional<TimePoint> NextWaiterDeadline() const;

  private:
    mutable std::mutex mutex_;
    TimePoint now_;
    WallTime wallNow_;
    std::multimap<TimePoint, std::condition_variable*> waiters_;
};

// The clock in use; the system clock unless a test installed another one.
std::shared_ptr<Clock> GetClock();
// Installs `clock` (nullptr restores the system clock). Long-lived waiters are woken to pick it up.
void SetClock(std::shared_ptr<Clock> clock);
// Called whenever SetClock changes the clock; for the few threads that wait for a long time.
int AddClockChangeListener(std::function<void()> listener);
void RemoveClockChangeListener(int id);

TimePoint Now();
WallTime WallNow();
void SleepFor(Duration duration);
bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
             const std::function<bool()>& pred);

inline Duration Seconds(double seconds) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace platform
