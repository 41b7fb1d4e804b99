#pragma once

#include <memory>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"

namespace platform {

// A one-shot or repeating timer whose handler runs on a given run loop or queue. A repeating timer
// that falls behind fires once and keeps to its original rhythm, as the platform timers do.
class Timer {
  public:
    Timer(RunLoop& loop, Duration interval, bool repeats, Task handler);
    Timer(Queue& queue, Duration interval, bool repeats, Task handler);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms the timer to fire `interval` from now; a running timer starts over.
    void Start();
    // Arms the timer to fire at `deadline`, so that a deadline told to others is the one it keeps
    // however far the clock moves before this call; a repeating timer keeps its rhythm from there.
    void StartAt(TimePoint deadline);
    // Once Stop returns, the handler is not started again (a run under way finishes).
    void Stop();
    bool IsActive() const;
    Duration Interval() const;

  private:
    struct State;
    // Forgets the pending fire; returns the new generation.
    static std::uint64_t Reset(const std::shared_ptr<State>& state, bool active);
    static void Arm(const std::shared_ptr<State>& state, TimePoint deadline, std::uint64_t generation);
    static void Fire(const std::shared_ptr<State>& state, std::uint64_t generation);
    std::shared_ptr<State> state_;
};

}  // namespace platform
