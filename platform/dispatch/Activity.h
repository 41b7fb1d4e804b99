#pragma once

#include <atomic>
#include <functional>

namespace platform {

// Told of the work the dispatch layer carries: a task handed to a queue or a run loop is queued until
// it runs; a run loop's or the scheduler's thread works from each wake-up to its next wait. A test
// world that moves a fake clock installs one to learn when every thread it knows waits on the clock;
// the application installs none, and then each report is one load of a null pointer.
class ActivityObserver {
  public:
    virtual ~ActivityObserver() = default;
    virtual void Queued() = 0;
    // A queued task leaves its queue: it starts (inside a stretch of work), or goes unrun with its loop.
    virtual void Dequeued() = 0;
    // The calling thread starts (ends) a stretch of work; stretches may nest.
    virtual void WorkBegins() = 0;
    virtual void WorkEnds() = 0;
    // The calling thread waits to take a lock that another thread holds while `held` is true: it waits
    // for that thread, whose own work or wait says whether time may pass.
    virtual void LockWaitBegins(const std::atomic<bool>& held) { (void)held; }
    virtual void LockWaitEnds() {}
};

// For the life of the process: threads already at work report to the observer they began with.
void SetActivityObserver(ActivityObserver* observer);
ActivityObserver* CurrentActivityObserver();

// A stretch of work of the calling thread.
class WorkScope {
  public:
    WorkScope() : observer_(CurrentActivityObserver()) {
        if (observer_) observer_->WorkBegins();
    }
    ~WorkScope() {
        if (observer_) observer_->WorkEnds();
    }
    WorkScope(const WorkScope&) = delete;
    WorkScope& operator=(const WorkScope&) = delete;

  private:
    ActivityObserver* const observer_;
};

// A wait of the calling thread to take a lock that another thread may hold long (through a device's
// answers), told while `held` says it is held.
class LockWait {
  public:
    explicit LockWait(const std::atomic<bool>& held) : observer_(CurrentActivityObserver()) {
        if (observer_) observer_->LockWaitBegins(held);
    }
    ~LockWait() {
        if (observer_) observer_->LockWaitEnds();
    }
    LockWait(const LockWait&) = delete;
    LockWait& operator=(const LockWait&) = delete;

  private:
    ActivityObserver* const observer_;
};

// A thread that serves a loop: at work from the first Report() after an observer is installed until
// it goes, but for its waits on the clock (which the clock reports). Nothing between a wake-up and
// the work it brings can pass for idleness.
class LoopWork {
  public:
    LoopWork() = default;
    ~LoopWork() {
        if (observer_) observer_->WorkEnds();
    }
    LoopWork(const LoopWork&) = delete;
    LoopWork& operator=(const LoopWork&) = delete;
    void Report() {
        if (observer_) return;
        observer_ = CurrentActivityObserver();
        if (observer_) observer_->WorkBegins();
    }

  private:
    ActivityObserver* observer_ = nullptr;
};

// A loop's thread asleep in its own wait on the clock: work handed to it while it sleeps (a task, an
// earlier deadline) counts as queued until the thread is awake and at work again, so the time
// between the hand-over and the wake-up cannot pass for idleness. Called under the loop's lock.
class WakeUpWork {
  public:
    void Sleeps() { asleep_ = true; }
    void Mark() {
        if (!asleep_ || counted_) return;
        counted_ = CurrentActivityObserver();
        if (counted_) counted_->Queued();
    }
    void Woke() {
        asleep_ = false;
        if (counted_) counted_->Dequeued();
        counted_ = nullptr;
    }

  private:
    bool asleep_ = false;
    ActivityObserver* counted_ = nullptr;
};

namespace detail {
// `task`, counted as queued from now until it has run (or is dropped); unchanged with no observer.
std::function<void()> Tracked(std::function<void()> task);
}  // namespace detail

}  // namespace platform
