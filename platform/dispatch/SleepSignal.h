/*
 * The lock, condition variable and atomic shutdown flag that sleeping threads can share.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace platform::detail {

struct SleepSignal {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> shuttingDown{false};
};

}  // namespace platform::detail
