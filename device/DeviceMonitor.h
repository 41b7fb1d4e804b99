#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

#include "platform/dispatch/Clock.h"

// The device manager's monitor: a recursive mutex under which headsets' events are handled. Every other
// headset's arrival and removal waits while a thread holds it, so that thread waits for another
// application's open of a headset for kOthersWait at most (a request elsewhere waits the whole request,
// DriverConnection::kOtherClientWait). A read that meets a longer open leaves the headset to the driver
// gate, which looks at it again on its own pace without holding the monitor.
class DeviceMonitor {
  public:
    // Another application's reads take milliseconds: this lets several of them end, and another
    // headset's arrival waits no longer than a user would notice (its listing waits 2 s for the
    // listener's settling anyway).
    static constexpr std::chrono::milliseconds kOthersWait{500};

    void lock();
    void unlock();

  private:
    std::recursive_mutex mutex_;
    // Whether a thread holds it: a thread waiting for it waits for that thread, which a test world's
    // clock must know.
    std::atomic<bool> held_{false};
    // Of the thread that holds it.
    std::size_t depth_ = 0;
    platform::Duration othersWaitBefore_{};
};
