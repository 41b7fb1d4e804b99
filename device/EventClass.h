#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "device/DeviceEvent.h"

class DeviceManager;
namespace platform {
class Timer;
}

// The device manager's queue of device events. A one-shot 1 s timer on the main run loop starts a
// pass on the global queue that hands the queued events, oldest first and one at a time, to the
// manager; the pass's end arms the next timer on the main queue, so passes never overlap and an event
// added during a pass is handled in the same pass.
class EventClass : public std::enable_shared_from_this<EventClass> {
  public:
    // The queue of the device manager in use (DeviceManager::SharedInstance()).
    static EventClass& SharedInstance();

    // A queue whose passes go to `manager`; its first timer is armed by Run().
    explicit EventClass(std::weak_ptr<DeviceManager> manager);
    ~EventClass();
    EventClass(const EventClass&) = delete;
    EventClass& operator=(const EventClass&) = delete;

    // Arms the first 1 s timer unless it is armed already.
    void Run();
    // Stops the timer for good; a pass under way finishes.
    void Stop();

    void ProcessEventTimer_Elapsed();
    // Gives the event an id no queued event has and appends it.
    void AddEvent(const std::shared_ptr<DeviceEvent>& event);
    // Takes every queued event with that id out.
    void RemoveEvent(std::int64_t id);

    std::vector<std::shared_ptr<DeviceEvent>> EventList() const;

  private:
    void Pass();
    void ArmTimer();
    std::shared_ptr<DeviceEvent> First() const;

    const std::weak_ptr<DeviceManager> manager_;
    mutable std::mutex mutex_;  // the queue
    std::vector<std::shared_ptr<DeviceEvent>> eventList_;
    std::mutex timerMutex_;
    std::unique_ptr<platform::Timer> processEventTimer_;
    bool stopped_ = false;
};
