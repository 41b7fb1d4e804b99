#include "platform/dispatch/ThreadPool.h"

#include <algorithm>

namespace platform::detail {

ThreadPool& ThreadPool::Shared() {
    static auto* pool = new ThreadPool();  // never destroyed: a late Submit still finds it ended
    return *pool;
}

bool ThreadPool::Submit(QoS qos, Task task) {
    std::vector<std::thread> finished;
    {
        std::unique_lock lock(mutex_);
        if (ending_) return false;  // the task goes with this frame, after the lock
        pending_[static_cast<std::size_t>(qos)].push_back(std::move(task));
        ++pendingCount_;
        if (pendingCount_ > idle_ && threads_ < kMaxThreads) {
            ++threads_;
            std::thread worker([this] { WorkerLoop(); });
            const auto id = worker.get_id();
            workers_.emplace(id, std::move(worker));
            finished.swap(retired_);
        }
    }
    wake_.notify_one();
    for (auto& thread : finished)
        thread.join();
    return true;
}

std::size_t ThreadPool::ThreadCount() const {
    std::lock_guard guard(mutex_);
    return threads_;
}

bool ThreadPool::HasEnded() const {
    std::lock_guard guard(mutex_);
    return ended_;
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

void ThreadPool::Retire() {
    --threads_;
    const auto own = workers_.find(std::this_thread::get_id());
    if (own != workers_.end()) {
        retired_.push_back(std::move(own->second));
        workers_.erase(own);
    }
    quiet_.notify_all();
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
        if (ending_) {
            Retire();
            return;
        }
        ++idle_;
        quiet_.notify_all();
        // Idle threads are a matter of real resources, not of program time: the real clock decides.
        bool woke =
            wake_.wait_for(lock, std::chrono::seconds(20), [this] { return HasPending() || ending_; });
        --idle_;
        if (!woke && threads_ > kKeptThreads) {
            Retire();
            return;
        }
    }
}

bool ThreadPool::End(std::chrono::steady_clock::time_point deadline,
                     const std::function<void()>& whileWaiting) {
    using namespace std::chrono_literals;
    std::unique_lock lock(mutex_);
    if (ended_) return true;
    // Quiet first: a task may still hand work to another queue, or wait for a task queued behind it.
    while (HasPending() || idle_ < threads_) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (whileWaiting) {
            lock.unlock();
            whileWaiting();
            lock.lock();
            quiet_.wait_until(lock, std::min(deadline, now + 2ms));
        } else {
            quiet_.wait_until(lock, deadline);
        }
    }
    ending_ = true;
    wake_.notify_all();
    // Idle workers only: each takes no more than a wake-up to leave.
    quiet_.wait(lock, [this] { return workers_.empty(); });
    ended_ = true;
    std::vector<std::thread> finished;
    finished.swap(retired_);
    lock.unlock();
    for (auto& thread : finished)
        thread.join();
    return true;
}

}  // namespace platform::detail
