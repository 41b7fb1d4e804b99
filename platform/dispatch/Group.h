#pragma once

#include <memory>

#include "platform/dispatch/Queue.h"

namespace platform {

// Tracks a set of tasks; a waiter learns when all have left, or gives up after a time-out.
class Group {
  public:
    Group();

    void Enter();
    void Leave();
    void Async(Queue& queue, Task task);
    // True when every task has left; false when `timeout` passed first on the clock.
    bool Wait(Duration timeout);
    void Wait();
    // Runs `task` on `queue` once the group is empty (at once if it is empty now).
    void Notify(Queue& queue, Task task);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
