#pragma once

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"
#include "native/HidAccess.h"
#include "native/VendorProduct.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/usb/UsbHost.h"
#include "sim/HeadsetHidFunction.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "sim/SimulatedUsbHost.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WorldActivity.h"

namespace nativetest {

// One announcement of the listener, as an observer saw it.
struct Announcement {
    bool arrival = false;
    std::shared_ptr<DevicePropertiesClass> device;
    std::thread::id thread;
};

// Collects "DeviceArrivalNotification" and "DeviceRemoveNotification" from any thread.
class Announcements {
  public:
    Announcements();
    ~Announcements();
    std::vector<Announcement> Take();
    std::size_t Count() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Announcement> seen_;
    std::vector<platform::NotificationCenter::Token> tokens_;
};

// One "UpgradeStatusNotification": state, event, percent.
struct Status {
    int state = 0;
    int event = 0;
    int percent = 0;
    bool operator==(const Status&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Status& status);

class UpgradeStatuses {
  public:
    UpgradeStatuses();
    ~UpgradeStatuses();
    std::vector<Status> All() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Status> seen_;
    platform::NotificationCenter::Token token_ = 0;
};

// A simulated bus behind the process's USB host, headsets with their HID function, and a fake clock.
class NativeDeviceTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a run-time headset with the HID function on `port` (bus 1).
    std::shared_ptr<sim::SimulatedHeadset> Plug(std::uint8_t port,
                                                std::shared_ptr<sim::HeadsetHidFunction>* function = nullptr);

    // Runs `work` on another thread while the fake clock moves on, until it is done. The clock moves a
    // step only while that thread and every thread of the dispatch layer wait on it for a later time:
    // however slowly the machine runs them, an answer the headset gives a second later comes before a
    // time-out of two seconds, as it does in simulated time.
    template <typename F>
    auto WhileClockRuns(F work, std::chrono::microseconds step = std::chrono::microseconds(5000)) {
        using Result = std::invoke_result_t<F&>;
        std::promise<Result> promise;
        auto result = promise.get_future();
        // The result is ready before the thread leaves work, so the change that ends the wait finds it.
        std::thread worker([&] {
            AtWork scope(*activity_);
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    promise.set_value();
                } else {
                    promise.set_value(work());
                }
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        MoveClockUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                       step);
        worker.join();
        return result.get();
    }
    // Moves the fake clock on a step at a time until `done` holds, while every thread at work waits on
    // it for a later time, and otherwise waits for the activity record to change. `done` must come true
    // in work the record knows (a task of the dispatch layer, the work of WhileClockRuns): the end of
    // that work is the change that lets the wait see it.
    void MoveClockUntil(const std::function<bool()>& done,
                        std::chrono::microseconds step = std::chrono::microseconds(5000));

    std::shared_ptr<sim::SimulatedBus> bus_;
    std::shared_ptr<sim::SimulatedUsbHost> host_;

  private:
    // The calling thread at work for the activity record while it lives.
    class AtWork {
      public:
        explicit AtWork(testsupport::ThreadActivity& activity) : activity_(activity) {
            activity_.EnterWork();
        }
        ~AtWork() { activity_.LeaveWork(); }
        AtWork(const AtWork&) = delete;
        AtWork& operator=(const AtWork&) = delete;

      private:
        testsupport::ThreadActivity& activity_;
    };

    std::shared_ptr<testsupport::ThreadActivity> activity_;
};

// Bytes that differ from report to report, so that one out of place shows.
std::vector<std::uint8_t> TestImage(std::size_t size, std::uint32_t seed = 1);

}  // namespace nativetest
