#include "platform/dispatch/Queue.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/dispatch/Activity.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/ThreadPool.h"

namespace platform {

namespace {

thread_local const Queue* currentQueue = nullptr;

class CurrentQueueScope {
  public:
    explicit CurrentQueueScope(const Queue* queue) : previous_(currentQueue) { currentQueue = queue; }
    ~CurrentQueueScope() { currentQueue = previous_; }

  private:
    const Queue* previous_;
};

// One thread that hands delayed work to its queue when the clock reaches the deadline.
class Scheduler {
  public:
    static Scheduler& Shared() {
        static auto* scheduler = new Scheduler();  // its thread runs to the end of the process
        return *scheduler;
    }

    void At(TimePoint deadline, std::function<void()> task) {
        {
            std::lock_guard guard(mutex_);
            if (ended_) return;  // dropped, after the lock
            pending_.emplace(std::make_pair(deadline, next_++), std::move(task));
            ++changes_;
            wake_.Mark();
        }
        cv_.notify_all();
    }

    // Drops what is not due yet and ends the thread; later work is dropped as it comes.
    void End() {
        std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> dropped;
        {
            std::lock_guard guard(mutex_);
            if (ended_) return;
            ended_ = true;
            ++changes_;
            dropped.swap(pending_);
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    Scheduler() {
        AddClockChangeListener([this] {
            std::lock_guard guard(mutex_);
            ++changes_;
            cv_.notify_all();
        });
        // Until its thread first runs, what is handed to it counts as queued: nothing else knows of
        // the thread yet, and time must not pass the deadlines waiting there.
        wake_.Sleeps();
        thread_ = std::thread([this] { Loop(); });
    }

    void Loop() {
        LoopWork work;
        std::unique_lock lock(mutex_);
        work.Report();
        wake_.Woke();
        for (;;) {
            work.Report();
            if (ended_) return;
            auto clock = GetClock();
            const TimePoint now = clock->Now();
            if (!pending_.empty() && pending_.begin()->first.first <= now) {
                auto task = std::move(pending_.begin()->second);
                pending_.erase(pending_.begin());
                lock.unlock();
                task();
                task = nullptr;
                lock.lock();
                continue;
            }
            const std::uint64_t seen = changes_;
            const TimePoint deadline = pending_.empty() ? TimePoint::max() : pending_.begin()->first.first;
            wake_.Sleeps();
            clock->WaitUntil(lock, cv_, deadline, [&] { return changes_ != seen; });
            work.Report();
            wake_.Woke();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> pending_;
    std::uint64_t next_ = 0;
    std::uint64_t changes_ = 0;
    WakeUpWork wake_;
    bool ended_ = false;
    std::thread thread_;
};

class MainQueueImpl final : public Queue {
  public:
    void Async(Task task) override { RunLoop::Main().Post(std::move(task)); }
    void AsyncAfter(Duration delay, Task task) override {
        RunLoop::Main().PostAt(Now() + delay, std::move(task));
    }
    void Sync(const Task& task) override {
        if (IsCurrent()) {
            task();
            return;
        }
        Queue::Sync(task);
    }
    bool IsCurrent() const override { return RunLoop::IsMainThread(); }
    const std::string& Label() const override { return label_; }

  private:
    std::string label_ = "main";
};

class GlobalQueueImpl final : public Queue {
  public:
    GlobalQueueImpl(QoS qos, std::string label) : qos_(qos), label_(std::move(label)) {}

    void Async(Task task) override {
        detail::ThreadPool::Shared().Submit(qos_, [this, task = detail::Tracked(std::move(task))] {
            CurrentQueueScope scope(this);
            task();
        });
    }
    bool IsCurrent() const override { return currentQueue == this; }
    const std::string& Label() const override { return label_; }

  private:
    QoS qos_;
    std::string label_;
};

}  // namespace

void Queue::AsyncAfter(Duration delay, Task task) {
    detail::ScheduleAt(Now() + delay, [this, task = std::move(task)]() mutable { Async(std::move(task)); });
}

void Queue::Sync(const Task& task) {
    // Once the pool has ended nothing else runs a queue's tasks: the caller's thread does.
    if (IsCurrent() || detail::ThreadPool::Shared().HasEnded()) {
        task();
        return;
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    Async([&] {
        task();
        std::lock_guard guard(mutex);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
}

Queue& MainQueue() {
    static auto* queue = new MainQueueImpl();
    return *queue;
}

Queue& GlobalQueue(QoS qos) {
    static auto* queues = new GlobalQueueImpl[5]{
        {QoS::Background, "global.background"},
        {QoS::Utility, "global.utility"},
        {QoS::Default, "global.default"},
        {QoS::UserInitiated, "global.user-initiated"},
        {QoS::UserInteractive, "global.user-interactive"},
    };
    return queues[static_cast<int>(qos)];
}

struct SerialQueue::State {
    std::mutex mutex;
    std::deque<Task> tasks;
    bool draining = false;
    QoS qos;
    const Queue* owner;
};

SerialQueue::SerialQueue(std::string label, QoS qos)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    state_->qos = qos;
    state_->owner = this;
}

SerialQueue::~SerialQueue() {
    std::lock_guard guard(state_->mutex);
    state_->owner = nullptr;  // tasks still queued run, but no longer report this queue as current
}

void SerialQueue::Async(Task task) { Enqueue(state_, std::move(task)); }

void SerialQueue::AsyncAfter(Duration delay, Task task) {
    // Holds the queue's state, not the queue: the queue may be gone when the delay has passed.
    detail::ScheduleAt(Now() + delay, [state = state_, task = std::move(task)]() mutable {
        Enqueue(state, std::move(task));
    });
}

void SerialQueue::Enqueue(const std::shared_ptr<State>& state_, Task task) {
    std::unique_lock lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    if (state_->draining) return;
    state_->draining = true;
    lock.unlock();
    // The drain is the queue's work: queued until a thread takes it, then at work until the queue is
    // empty, but for the waits on the clock of its tasks. A task queued behind one that waits on the
    // clock waits with it.
    auto drain = [state = state_] {
        std::unique_lock lock(state->mutex);
        while (!state->tasks.empty()) {
            Task next = std::move(state->tasks.front());
            state->tasks.pop_front();
            const Queue* owner = state->owner;
            lock.unlock();
            {
                CurrentQueueScope scope(owner);
                next();
                next = nullptr;
            }
            lock.lock();
        }
        state->draining = false;
    };
    if (detail::ThreadPool::Shared().Submit(state_->qos, detail::Tracked(std::move(drain)))) return;
    // The program has ended: nothing will run them.
    std::deque<Task> dropped;
    lock.lock();
    dropped.swap(state_->tasks);
    state_->draining = false;
    lock.unlock();
}

bool SerialQueue::IsCurrent() const { return currentQueue == this; }

namespace detail {

void ScheduleAt(TimePoint deadline, std::function<void()> task) {
    Scheduler::Shared().At(deadline, std::move(task));
}

void EndScheduler() { Scheduler::Shared().End(); }

std::size_t PoolThreadCount() { return ThreadPool::Shared().ThreadCount(); }

}  // namespace detail

}  // namespace platform
