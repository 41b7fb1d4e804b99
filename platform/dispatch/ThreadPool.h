#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"

namespace platform::detail {

// The threads behind the global queues. A task never waits behind a blocked one: when no thread
// is idle a new one starts, so a block that holds its thread for minutes starves nobody.
class ThreadPool {
  public:
    static ThreadPool& Shared();

    // False when the pool has ended: `task` is then dropped unrun.
    bool Submit(QoS qos, Task task);
    std::size_t ThreadCount() const;

    // The program's end: waits until no task is queued or running, then ends every thread and joins
    // it; from then on tasks are dropped. `whileWaiting` runs on the caller's thread now and then while
    // tasks still run (the main thread serves its own loop there, which a task may be waiting for).
    // False, with the pool left as it was, when tasks still run at `deadline`.
    bool End(std::chrono::steady_clock::time_point deadline, const std::function<void()>& whileWaiting);
    bool HasEnded() const;

  private:
    ThreadPool() = default;
    void WorkerLoop();
    bool HasPending() const;
    Task PopHighest();
    void Retire();  // under mutex_: the calling worker's handle goes to the joined-later list

    static constexpr std::size_t kMaxThreads = 512;
    static constexpr std::size_t kKeptThreads = 4;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable quiet_;  // a worker went idle or left
    std::array<std::deque<Task>, 5> pending_;
    std::size_t pendingCount_ = 0;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool ending_ = false;
    bool ended_ = false;
    // Every worker is joined by someone: one that leaves while the pool goes on is joined by the next
    // Submit that starts a thread, the rest by End.
    std::map<std::thread::id, std::thread> workers_;
    std::vector<std::thread> retired_;
};

}  // namespace platform::detail
