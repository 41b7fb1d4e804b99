#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Clock.h"

namespace platform {

using Task = std::function<void()>;

enum class QoS { Background = 0, Utility = 1, Default = 2, UserInitiated = 3, UserInteractive = 4 };

// Where work runs: the main queue, a global concurrent queue, or a serial queue.
class Queue {
  public:
    virtual ~Queue() = default;

    // Runs `task` later, never on the calling stack.
    virtual void Async(Task task) = 0;
    // Runs `task` after `delay` on the clock.
    virtual void AsyncAfter(Duration delay, Task task);
    // Runs `task` and returns when it has run. Called from the queue itself, it runs inline
    // rather than deadlocking.
    virtual void Sync(const Task& task);
    // True while the calling thread is running a task of this queue.
    virtual bool IsCurrent() const = 0;

    virtual const std::string& Label() const = 0;
};

// Strictly first-in-first-out, served by the main run loop.
Queue& MainQueue();
// Concurrent queues sharing one pool of threads that grows when its threads block.
Queue& GlobalQueue(QoS qos = QoS::Default);

// Runs its tasks one at a time, in order, on the global pool.
class SerialQueue final : public Queue {
  public:
    explicit SerialQueue(std::string label, QoS qos = QoS::Default);
    ~SerialQueue() override;

    void Async(Task task) override;
    void AsyncAfter(Duration delay, Task task) override;
    bool IsCurrent() const override;
    const std::string& Label() const override { return label_; }

  private:
    struct State;
    static void Enqueue(const std::shared_ptr<State>& state, Task task);
    std::string label_;
    std::shared_ptr<State> state_;
};

// Runs `task` once per process, whichever thread asks first; later callers wait for it.
using OnceFlag = std::once_flag;
template <typename Fn>
void DispatchOnce(OnceFlag& flag, Fn&& fn) {
    std::call_once(flag, std::forward<Fn>(fn));
}

namespace detail {
// Hands `task` to `queue` at `deadline`; for delayed work and timers of queues.
void ScheduleAt(TimePoint deadline, std::function<void()> task);
// Drops the delayed work not handed over yet and ends the thread that hands it over.
void EndScheduler();
// Number of threads the global pool holds now (for tests of its growth).
std::size_t PoolThreadCount();
}  // namespace detail

}  // namespace platform
