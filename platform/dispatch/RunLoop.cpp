#include "platform/dispatch/RunLoop.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/dispatch/Activity.h"

namespace platform {

namespace {

std::shared_ptr<RunLoop>& ThreadLoop() {
    thread_local std::shared_ptr<RunLoop> loop;
    return loop;
}

std::shared_ptr<RunLoop>& MainLoop() {
    static auto* loop = new std::shared_ptr<RunLoop>(std::make_shared<RunLoop>());
    return *loop;
}

std::atomic<std::thread::id> mainThreadId{};

}  // namespace

RunLoop::RunLoop() : wake_(std::make_unique<WakeUpWork>()) {
    clockListener_ = AddClockChangeListener([signal = signal_] {
        std::lock_guard guard(signal->mutex);
        ++signal->wakeUps;
        signal->cv.notify_all();
    });
}

RunLoop::~RunLoop() { RemoveClockChangeListener(clockListener_); }

RunLoop& RunLoop::Current() {
    auto& loop = ThreadLoop();
    if (!loop) loop = std::make_shared<RunLoop>();
    return *loop;
}

RunLoop& RunLoop::Main() { return *MainLoop(); }

void RunLoop::BindMainThread() {
    mainThreadId = std::this_thread::get_id();
    ThreadLoop() = MainLoop();
}

bool RunLoop::IsMainThread() { return mainThreadId.load() == std::this_thread::get_id(); }

void RunLoop::Post(Task task) {
    {
        std::lock_guard guard(signal_->mutex);
        // A loop served by Run() is its thread's work; any other loop's tasks count until they run.
        tasks_.push_back(served_ ? std::move(task) : detail::Tracked(std::move(task)));
        wake_->Mark();
        ++signal_->wakeUps;
    }
    WakeUp();
}

RunLoop::TimerId RunLoop::PostAt(TimePoint deadline, Task task) {
    TimerId id;
    {
        std::lock_guard guard(signal_->mutex);
        id = nextId_++;
        timed_.emplace(std::make_pair(deadline, id), std::move(task));
        timedIndex_.emplace(id, deadline);
        wake_->Mark();
        ++signal_->wakeUps;
    }
    WakeUp();
    return id;
}

void RunLoop::Cancel(TimerId id) {
    Task doomed;  // destroyed outside the lock: its captures may post again
    std::lock_guard guard(signal_->mutex);
    auto it = timedIndex_.find(id);
    if (it == timedIndex_.end()) return;
    auto node = timed_.find({it->second, id});
    if (node != timed_.end()) {
        doomed = std::move(node->second);
        timed_.erase(node);
    }
    timedIndex_.erase(it);
}

void RunLoop::WakeUp() {
    std::function<void()> handler;
    {
        // Notified under the lock: once the loop's owner sees the change it may end and destroy it.
        std::lock_guard guard(signal_->mutex);
        handler = wakeUpHandler_;
        signal_->cv.notify_all();
    }
    if (handler) handler();
}

void RunLoop::SetWakeUpHandler(std::function<void()> handler) {
    std::lock_guard guard(signal_->mutex);
    wakeUpHandler_ = std::move(handler);
}

std::optional<TimePoint> RunLoop::NextDeadline() const {
    std::lock_guard guard(signal_->mutex);
    if (timed_.empty()) return std::nullopt;
    return timed_.begin()->first.first;
}

std::size_t RunLoop::RunPending() {
    // One task at a time from the front: a task that serves the loop again from inside (a modal
    // window's own event loop) finds the tasks queued behind it still in order, not held back here.
    std::size_t budget;
    {
        std::lock_guard guard(signal_->mutex);
        budget = tasks_.size();
    }
    std::size_t ran = 0;
    for (; budget > 0; --budget) {
        Task task;
        {
            std::lock_guard guard(signal_->mutex);
            if (tasks_.empty()) break;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        ++ran;
    }
    const TimePoint now = platform::Now();
    for (;;) {
        Task task;
        {
            std::lock_guard guard(signal_->mutex);
            if (timed_.empty() || timed_.begin()->first.first > now) break;
            auto node = timed_.begin();
            task = std::move(node->second);
            timedIndex_.erase(node->first.second);
            timed_.erase(node);
        }
        task();
        ++ran;
    }
    return ran;
}

void RunLoop::Run() {
    LoopWork work;
    // At work before the loop counts as served: a task posted from then on is not tracked on its own.
    work.Report();
    {
        std::lock_guard guard(signal_->mutex);
        served_ = true;
    }
    for (;;) {
        work.Report();
        RunPending();
        std::unique_lock lock(signal_->mutex);
        if (stop_) {
            stop_ = false;
            served_ = false;
            return;
        }
        const std::uint64_t seen = signal_->wakeUps;
        auto clock = GetClock();
        const TimePoint deadline = timed_.empty() ? TimePoint::max() : timed_.begin()->first.first;
        if (!tasks_.empty() || deadline <= clock->Now()) continue;
        wake_->Sleeps();
        clock->WaitUntil(lock, signal_->cv, deadline, [&] { return stop_ || signal_->wakeUps != seen; });
        work.Report();
        wake_->Woke();
    }
}

bool RunLoop::WaitForWork(TimePoint until) {
    std::unique_lock lock(signal_->mutex);
    auto clock = GetClock();
    const TimePoint due = timed_.empty() ? TimePoint::max() : timed_.begin()->first.first;
    if (!tasks_.empty() || due <= clock->Now()) return true;
    const std::uint64_t seen = signal_->wakeUps;
    return clock->WaitUntil(lock, signal_->cv, std::min(due, until), [&] {
        return signal_->wakeUps != seen;
    }) || due <= clock->Now();
}

void RunLoop::Stop() {
    {
        std::lock_guard guard(signal_->mutex);
        stop_ = true;
        ++signal_->wakeUps;
        signal_->cv.notify_all();
    }
}

bool RunLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout) {
    const auto giveUp = std::chrono::steady_clock::now() + realTimeout;
    for (;;) {
        RunPending();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::unique_lock lock(signal_->mutex);
        if (!tasks_.empty()) continue;
        // `done` may turn true on another thread without posting here, so look again soon.
        signal_->cv.wait_for(lock, std::chrono::milliseconds(1));
    }
}

}  // namespace platform
