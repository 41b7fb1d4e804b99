/*
 * Counts entered work in a state that copies of a group share, so a queued task can still report
 * its end after the original group is gone. The leave that brings the count to zero wakes the
 * waiters and posts the stored notifications.
 */
#include "platform/dispatch/Group.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace platform {

struct Group::State {
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
    // Queues are held by plain pointer, so each must outlive the wait for an empty group.
    std::vector<std::pair<Queue*, Task>> notifications;
};

Group::Group() : state_(std::make_shared<State>()) {}

void Group::Enter() {
    std::lock_guard guard(state_->mutex);
    ++state_->count;
}

void Group::Leave() {
    std::vector<std::pair<Queue*, Task>> due;
    {
        std::lock_guard guard(state_->mutex);
        if (state_->count == 0) return;  // unbalanced leave: ignored rather than going negative
        if (--state_->count == 0) due.swap(state_->notifications);
    }
    state_->cv.notify_all();
    for (auto& [queue, task] : due)
        queue->Async(std::move(task));
}

void Group::Async(Queue& queue, Task task) {
    // Entered before queueing, so a Wait right after this call already counts the task.
    Enter();
    queue.Async([group = *this, task = std::move(task)]() mutable {
        task();
        group.Leave();
    });
}

bool Group::Wait(Duration timeout) {
    std::unique_lock lock(state_->mutex);
    return WaitFor(lock, state_->cv, timeout, [this] { return state_->count == 0; });
}

void Group::Wait() {
    std::unique_lock lock(state_->mutex);
    // Waits directly on the condition variable, with neither clock nor time-out.
    state_->cv.wait(lock, [this] { return state_->count == 0; });
}

void Group::Notify(Queue& queue, Task task) {
    {
        std::lock_guard guard(state_->mutex);
        if (state_->count != 0) {
            state_->notifications.emplace_back(&queue, std::move(task));
            return;
        }
    }
    queue.Async(std::move(task));
}

}  // namespace platform
