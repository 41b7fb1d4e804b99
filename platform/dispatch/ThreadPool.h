#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "platform/dispatch/Queue.h"

namespace platform::detail {

// The threads behind the global queues. A task never waits behind a blocked one: when no thread
// is idle a new one starts, so a block that holds its thread for minutes starves nobody.
class ThreadPool {
  public:
    static ThreadPool& Shared();

    void Submit(QoS qos, Task task);
    std::size_t ThreadCount() const;

  private:
    ThreadPool() = default;
    void WorkerLoop();
    bool HasPending() const;
    Task PopHighest();

    static constexpr std::size_t kMaxThreads = 512;
    static constexpr std::size_t kKeptThreads = 4;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::array<std::deque<Task>, 5> pending_;
    std::size_t pendingCount_ = 0;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

}  // namespace platform::detail
