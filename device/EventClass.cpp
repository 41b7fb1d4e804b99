/*
 * Holds device events in arrival order and feeds them to the device manager from a background
 * pass. Run() arms a one-shot timer; when it fires, ProcessEventTimer_Elapsed() runs Pass() in the
 * background, and the completion block arms the next timer. AddEvent() and RemoveEvent() share the
 * list with Pass() under mutex_, while timerMutex_ guards the timer and the stopped flag. After
 * Stop() no timer is armed again.
 */
#include "device/EventClass.h"

#include <algorithm>

#include "device/DeviceManager.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/Logger.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"

namespace {
constexpr double kPassInterval = 1.0;
constexpr std::int64_t kIdLimit = 32001;  // ids run from 0 to 32000
}  // namespace

EventClass& EventClass::SharedInstance() { return DeviceManager::SharedInstance().Events(); }

EventClass::EventClass(std::weak_ptr<DeviceManager> manager) : manager_(std::move(manager)) {}

EventClass::~EventClass() { Stop(); }

void EventClass::Run() {
    std::lock_guard guard(timerMutex_);
    // A timer that has fired stays in processEventTimer_ until ArmTimer() replaces it, so a second
    // Run() during a pass starts no second chain of timers.
    if (processEventTimer_ || stopped_) return;
    ArmTimer();
}

void EventClass::Stop() {
    std::unique_ptr<platform::Timer> timer;
    {
        std::lock_guard guard(timerMutex_);
        stopped_ = true;
        timer = std::move(processEventTimer_);
    }
    // Stopped after the lock is released, so nothing the timer does while stopping runs with
    // timerMutex_ held.
    if (timer) timer->Stop();
}

// Called with timerMutex_ held.
void EventClass::ArmTimer() {
    // This object owns the timer, so a strong capture would be a cycle that keeps both alive. In a
    // constructor weak_from_this() would be empty, which is why arming is left to Run().
    std::weak_ptr<EventClass> weak = weak_from_this();
    // On the main run loop whichever thread made the queue: the manager may be made on any thread.
    processEventTimer_ = std::make_unique<platform::Timer>(platform::RunLoop::Main(),
                                                           platform::Seconds(kPassInterval), false, [weak] {
                                                               if (auto self = weak.lock())
                                                                   self->ProcessEventTimer_Elapsed();
                                                           });
    processEventTimer_->Start();
}

void EventClass::ProcessEventTimer_Elapsed() {
    // The strong reference keeps the queue alive until the pass and its completion block have run.
    auto self = shared_from_this();
    GlobalDefinitions::RunInBackground(
        0.0, [self] { self->Pass(); },
        [self] {
            std::lock_guard guard(self->timerMutex_);
            // Stop() may have come during the pass, when the timer had already fired; only the
            // flag then prevents a new one.
            if (!self->stopped_) self->ArmTimer();
        });
}

void EventClass::Pass() {
    auto manager = manager_.lock();
    if (!manager) return;
    // First() releases mutex_ before the event is handled, so the handling may add events itself.
    // The event stays listed meanwhile, and its id stays taken.
    while (auto event = First()) {
        manager->OnDeviceChanged(event);
        // Whatever the handling did, the event is done with.
        RemoveEvent(event->Id);
        manager->TellIdentifyingChanged();
    }
}

std::shared_ptr<DeviceEvent> EventClass::First() const {
    std::lock_guard guard(mutex_);
    return eventList_.empty() ? nullptr : eventList_.front();
}

void EventClass::AddEvent(const std::shared_ptr<DeviceEvent>& event) {
    if (!event) return;
    std::lock_guard guard(mutex_);
    std::int64_t id = 0;
    // An id that is already queued is drawn again: RemoveEvent() goes by id alone, and a shared
    // one would take out both events.
    do {
        id = GlobalDefinitions::RandomInRange(0, kIdLimit);
    } while (std::any_of(eventList_.begin(), eventList_.end(),
                         [id](const auto& queued) { return queued->Id == id; }));
    event->Id = id;
    eventList_.push_back(event);
}

void EventClass::RemoveEvent(std::int64_t id) {
    std::lock_guard guard(mutex_);
    std::erase_if(eventList_, [id](const auto& queued) { return queued->Id == id; });
}

std::vector<std::shared_ptr<DeviceEvent>> EventClass::EventList() const {
    std::lock_guard guard(mutex_);
    return eventList_;
}
