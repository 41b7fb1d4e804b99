#include "platform/dispatch/Activity.h"

#include <memory>

namespace platform {

namespace {

std::atomic<ActivityObserver*> observer{nullptr};

// Takes the task off the count of queued ones however it ends: run, or destroyed unrun with its loop.
class Ticket {
  public:
    explicit Ticket(ActivityObserver* observer) : observer_(observer) { observer_->Queued(); }
    ~Ticket() {
        if (!started_) observer_->Dequeued();
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ActivityObserver* Start() {
        started_ = true;
        observer_->WorkBegins();
        observer_->Dequeued();
        return observer_;
    }

  private:
    ActivityObserver* const observer_;
    bool started_ = false;
};

}  // namespace

void SetActivityObserver(ActivityObserver* value) { observer.store(value, std::memory_order_release); }

ActivityObserver* CurrentActivityObserver() { return observer.load(std::memory_order_acquire); }

namespace detail {

std::function<void()> Tracked(std::function<void()> task) {
    ActivityObserver* current = CurrentActivityObserver();
    if (!current || !task) return task;
    auto ticket = std::make_shared<Ticket>(current);
    return [ticket, task = std::move(task)]() mutable {
        ActivityObserver* working = ticket->Start();
        task();
        task = nullptr;  // what the task held goes while its thread still counts as working
        working->WorkEnds();
    };
}

}  // namespace detail

}  // namespace platform
