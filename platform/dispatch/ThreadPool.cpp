#include "platform/dispatch/ThreadPool.h"

#include <chrono>
#include <thread>

namespace platform::detail {

ThreadPool& ThreadPool::Shared() {
    static auto* pool = new ThreadPool();  // never destroyed: its threads may outlive static destruction
    return *pool;
}

void ThreadPool::Submit(QoS qos, Task task) {
    std::unique_lock lock(mutex_);
    pending_[static_cast<std::size_t>(qos)].push_back(std::move(task));
    ++pendingCount_;
    if (pendingCount_ > idle_ && threads_ < kMaxThreads) {
        ++threads_;
        std::thread([this] { WorkerLoop(); }).detach();
    }
    lock.unlock();
    wake_.notify_one();
}

std::size_t ThreadPool::ThreadCount() const {
    std::lock_guard guard(mutex_);
    return threads_;
}

bool ThreadPool::HasPending() const { return pendingCount_ > 0; }

Task ThreadPool::PopHighest() {
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
        if (!it->empty()) {
            Task task = std::move(it->front());
            it->pop_front();
            --pendingCount_;
            return task;
        }
    }
    return {};
}

void ThreadPool::WorkerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (HasPending()) {
            Task task = PopHighest();
            lock.unlock();
            task();
            task = nullptr;  // captured state is released outside the lock
            lock.lock();
            continue;
        }
        ++idle_;
        // Idle threads are a matter of real resources, not of program time: the real clock decides.
        bool woke = wake_.wait_for(lock, std::chrono::seconds(20), [this] { return HasPending(); });
        --idle_;
        if (!woke && threads_ > kKeptThreads) {
            --threads_;
            return;
        }
    }
}

}  // namespace platform::detail
