/*
 * Records notifications for the tests and drives simulated USB headsets under a fake clock. The
 * recorders register with the default notification center, append under a mutex because observers
 * may run on other threads, and unregister when destroyed. SetUp puts an activity-tracking clock
 * and a simulated host in place of the process-wide ones, and Plug adds headsets to the bus behind
 * that host. MoveClockUntil then advances time according to what the activity record says about
 * the threads at work, and TearDown takes the pieces out again.
 */
#include "tests/native/NativeDeviceTest.h"

#include <ostream>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"

namespace nativetest {

Announcements::Announcements() {
    auto& center = platform::NotificationCenter::Default();
    for (const char* name : {"DeviceArrivalNotification", "DeviceRemoveNotification"}) {
        // Compared as a std::string because == on two char pointers would compare addresses. The
        // observer captures the resulting bool by value, as the loop variable is gone when it
        // runs.
        const bool arrival = std::string(name) == "DeviceArrivalNotification";
        tokens_.push_back(
            center.AddObserver(name, [this, arrival](const platform::Notification& notification) {
                const auto* device = notification.Get<std::shared_ptr<DevicePropertiesClass>>("device");
                std::lock_guard guard(mutex_);
                // A notification without a device is kept with a null one, so Count still includes
                // it.
                seen_.push_back({arrival, device ? *device : nullptr, std::this_thread::get_id()});
            }));
    }
}

Announcements::~Announcements() {
    // The observers hold `this`, so they must be unregistered before the members go.
    for (auto token : tokens_)
        platform::NotificationCenter::Default().RemoveObserver(token);
}

std::vector<Announcement> Announcements::Take() {
    std::lock_guard guard(mutex_);
    auto taken = std::move(seen_);
    // A moved-from vector has no guaranteed content; clearing it makes the next Take start from
    // empty.
    seen_.clear();
    return taken;
}

std::size_t Announcements::Count() const {
    std::lock_guard guard(mutex_);
    return seen_.size();
}

std::ostream& operator<<(std::ostream& out, const Status& status) {
    return out << "(" << status.state << ", " << status.event << ", " << status.percent << ")";
}

UpgradeStatuses::UpgradeStatuses() {
    token_ = platform::NotificationCenter::Default().AddObserver(
        "UpgradeStatusNotification", [this](const platform::Notification& notification) {
            // A missing text becomes -1, which a test can tell from a real zero.
            Status status{std::stoi(notification.Text("state").value_or("-1")),
                          std::stoi(notification.Text("event").value_or("-1")),
                          std::stoi(notification.Text("percent").value_or("-1"))};
            std::lock_guard guard(mutex_);
            seen_.push_back(status);
        });
}

UpgradeStatuses::~UpgradeStatuses() { platform::NotificationCenter::Default().RemoveObserver(token_); }

std::vector<Status> UpgradeStatuses::All() const {
    std::lock_guard guard(mutex_);
    return seen_;
}

void NativeDeviceTest::SetUp() {
    CorvaneTest::SetUp();
    activity_ = testsupport::ThreadActivity::Process();
    platform::SetClock(std::make_shared<testsupport::ActivityClock>(SharedClock(), activity_));
    bus_ = sim::SimulatedBus::Create(1);
    host_ = sim::SimulatedUsbHost::Create(bus_);
    platform::usb::SetUsbHost(host_);
    VendorProduct::SetVendorProductArray({{0x0A12, 0x0001}, {0x0A12, 0xFFFF}});
    DeviceManager_objc::setIsForceConnect(false);
}

void NativeDeviceTest::MoveClockUntil(const std::function<bool()>& done, std::chrono::microseconds step) {
    const auto giveUp = std::chrono::steady_clock::now() + testsupport::kPatience;
    bool gaveUp = false;
    for (;;) {
        // Read before the state it guards, so that no change between the two goes unheard.
        const auto seen = activity_->Version();
        // Asked before the clock moves, so a condition that already holds costs no simulated time.
        if (done()) return;
        const auto now = Clock().Now();
        // With no hold the clock moves one step; at the default 5000 microseconds, two seconds
        // take 400 steps. Otherwise the loop yields or sleeps until the record changes from
        // `seen`. Once it has given up, the record is no longer asked and time moves on each
        // round, so the failure is reported once.
        const auto hold = gaveUp ? testsupport::ThreadActivity::Hold::None : activity_->HoldAt(now);
        bool held = false;
        if (hold == testsupport::ThreadActivity::Hold::None) {
            Clock().Advance(step);
        } else if (hold == testsupport::ThreadActivity::Hold::Waking) {
            // A notified waiter leaves its wait in a moment, telling nobody when its condition was met.
            std::this_thread::yield();
            held = std::chrono::steady_clock::now() > giveUp;
        } else {
            held = !activity_->WaitForChange(seen, giveUp);
        }
        if (held) {
            // Time moves on regardless, so that the work ends and the test with it.
            ADD_FAILURE() << "the clock was held for a minute: " << activity_->Holding(now);
            gaveUp = true;
        }
    }
}

void NativeDeviceTest::TearDown() {
    // Listening and HID access end while the simulated host is still there, and the main loop runs
    // what is queued before the host is dropped.
    DeviceManager_objc::StopListening();
    HidAccessExit();
    SetHidAccessSettings({});
    platform::RunLoop::Main().RunPending();
    platform::usb::SetUsbHost(nullptr);
    host_.reset();
    VendorProduct::SetVendorProductArray({});
    DeviceManager_objc::setIsForceConnect(false);
    CorvaneTest::TearDown();
}

std::shared_ptr<sim::SimulatedHeadset> NativeDeviceTest::Plug(
    std::uint8_t port, std::shared_ptr<sim::HeadsetHidFunction>* function) {
    auto headset = sim::SimulatedHeadset::Create();
    auto hid = std::make_shared<sim::HeadsetHidFunction>();
    headset->SetHidFunction(hid);
    if (function) *function = hid;
    // The HID function is attached before this, so whoever reacts to the arrival finds it in
    // place.
    bus_->Plug(headset, {port});
    return headset;
}

std::vector<std::uint8_t> TestImage(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> image(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : image) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every machine;
        // seed 1 starts with 0x42. The top byte is taken because the low bits of such a generator
        // repeat after short periods.
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return image;
}

}  // namespace nativetest
