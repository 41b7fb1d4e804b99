/*
 * Keeps one HidDevice per matching HID interface in a set shared between the manager and its
 * callbacks. Interfaces come in through the host's list, walked by Open and CopyDevices, and
 * through a host observer while the manager is open; both ways lead to DeviceFor, which finds or
 * makes the object. Open and the observer then announce devices by a task on the run loop. State's
 * mutex guards the set, the callbacks and the open flag, and user callbacks run after it is
 * released. A loop has to be scheduled before Open, or the devices found then are not announced.
 */
#include "platform/usb/HidManager.h"

#include <map>
#include <mutex>

namespace platform::usb {

namespace kit = platform::kernel;

bool HidMatching::Matches(const HidDevice& device) const {
    // A device without the property counts as id 0, so it fails a filter for any other id. With no
    // filter set the property is not read.
    if (vendorId && device.NumberProperty(kHidVendorIdKey).value_or(0) != *vendorId) return false;
    if (productId && device.NumberProperty(kHidProductIdKey).value_or(0) != *productId) return false;
    return true;
}

struct HidManager::State : std::enable_shared_from_this<HidManager::State> {
    std::shared_ptr<UsbHost> host;
    std::mutex mutex;
    HidMatching matching;
    // Shared, so that a task can copy the pointer under the lock and call it afterwards, even if
    // another callback is registered meanwhile.
    std::shared_ptr<const DeviceCallback> matched;
    std::shared_ptr<const DeviceCallback> removed;
    std::weak_ptr<RunLoop> loop;
    bool open = false;
    int observer = 0;
    std::map<std::uint64_t, std::shared_ptr<HidDevice>> devices;

    // With the lock held: the set's object for `interface`, made (and opened and scheduled while the
    // manager is open) on first sight; none when it does not match.
    std::shared_ptr<HidDevice> DeviceFor(const std::shared_ptr<HidInterface>& interface, bool& isNew) {
        isNew = false;
        auto it = devices.find(interface->Id());
        if (it != devices.end()) return it->second;
        auto device = std::make_shared<HidDevice>(interface);
        // The device object is made first because matching reads its properties; on a mismatch it
        // is dropped without entering the set.
        if (!matching.Matches(*device)) return nullptr;
        isNew = true;
        devices.emplace(interface->Id(), device);
        if (open) Prepare(device);
        return device;
    }

    void Prepare(const std::shared_ptr<HidDevice>& device) {
        if (auto target = loop.lock()) device->ScheduleWithRunLoop(*target);
        // Weak on both sides: the set owns the device and the device holds this callback, so
        // strong captures would keep State and device alive in a circle.
        std::weak_ptr<State> weak = weak_from_this();
        std::weak_ptr<HidDevice> weakDevice = device;
        device->RegisterRemovalCallback([weak, weakDevice] {
            auto self = weak.lock();
            auto gone = weakDevice.lock();
            if (!self || !gone) return;
            std::shared_ptr<const DeviceCallback> callback;
            {
                std::lock_guard guard(self->mutex);
                self->devices.erase(gone->InterfaceId());
                callback = self->removed;
            }
            // Called without the lock, so that the callback may use the manager; `gone` keeps the
            // device alive although the set has let it go.
            if (callback && *callback) (*callback)(gone);
        });
        device->Open(false);
    }

    void Announce(const std::shared_ptr<HidDevice>& device) {
        auto target = loop.lock();
        if (!target) return;
        std::weak_ptr<State> weak = weak_from_this();
        target->Post([weak, device] {
            auto self = weak.lock();
            if (!self) return;
            std::shared_ptr<const DeviceCallback> callback;
            {
                std::lock_guard guard(self->mutex);
                // Close may have come between the posting and the running of this task; the device
                // is then not reported.
                if (!self->open) return;
                callback = self->matched;
            }
            if (callback && *callback) (*callback)(device);
        });
    }

    void Arrived(const std::shared_ptr<HidInterface>& interface) {
        std::lock_guard guard(mutex);
        // An arrival can still be delivered while Close is waiting for the observer to go.
        if (!open) return;
        bool isNew = false;
        auto device = DeviceFor(interface, isNew);
        if (device && isNew) Announce(device);
    }
};

HidManager::HidManager(std::shared_ptr<UsbHost> host) : state_(std::make_shared<State>()) {
    state_->host = std::move(host);
}

HidManager::~HidManager() { Close(); }

void HidManager::SetDeviceMatching(HidMatching matching) {
    std::lock_guard guard(state_->mutex);
    state_->matching = matching;
}

void HidManager::RegisterDeviceMatchingCallback(DeviceCallback callback) {
    std::lock_guard guard(state_->mutex);
    state_->matched = std::make_shared<const DeviceCallback>(std::move(callback));
}

void HidManager::RegisterDeviceRemovalCallback(DeviceCallback callback) {
    std::lock_guard guard(state_->mutex);
    state_->removed = std::make_shared<const DeviceCallback>(std::move(callback));
}

void HidManager::ScheduleWithRunLoop(RunLoop& loop) {
    std::lock_guard guard(state_->mutex);
    state_->loop = loop.shared_from_this();
    for (const auto& [id, device] : state_->devices)
        device->ScheduleWithRunLoop(loop);
}

void HidManager::UnscheduleFromRunLoop() {
    std::lock_guard guard(state_->mutex);
    state_->loop.reset();
    for (const auto& [id, device] : state_->devices)
        device->UnscheduleFromRunLoop();
}

IOReturn HidManager::Open() {
    auto& host = state_->host;
    if (!host) return kit::kIOReturnNotAttached;
    std::lock_guard guard(state_->mutex);
    if (state_->open) return kit::kIOReturnSuccess;
    // Set before the walk below, because DeviceFor prepares new devices only while this is true.
    state_->open = true;
    // Listening first, then looking: an interface that arrives in between is seen once either way
    // (an arrival waits for this lock and then finds it known).
    std::weak_ptr<State> weak = state_;
    if (state_->observer == 0)
        state_->observer = host->AddHidObserver([weak](const std::shared_ptr<HidInterface>& interface) {
            if (auto self = weak.lock()) self->Arrived(interface);
        });
    // Devices kept from an earlier Open or CopyDevices are prepared here, since DeviceFor hands
    // back known ones untouched.
    for (const auto& [id, device] : state_->devices)
        if (device->IsAttached()) state_->Prepare(device);
    for (const auto& interface : host->HidInterfaces()) {
        if (!interface->IsAttached()) continue;
        bool isNew = false;
        // isNew is not looked at: opening again announces the devices already in the set as well
        // as new ones.
        if (auto device = state_->DeviceFor(interface, isNew)) state_->Announce(device);
    }
    return kit::kIOReturnSuccess;
}

IOReturn HidManager::Close() {
    int observer = 0;
    std::vector<std::shared_ptr<HidDevice>> devices;
    {
        std::lock_guard guard(state_->mutex);
        if (!state_->open) return kit::kIOReturnNotOpen;
        state_->open = false;
        observer = state_->observer;
        state_->observer = 0;
        for (const auto& [id, device] : state_->devices)
            devices.push_back(device);
    }
    // Done outside the lock: the removal waits for an arrival in progress, and that arrival may be
    // waiting in Arrived for this same lock.
    if (observer != 0 && state_->host) state_->host->RemoveHidObserver(observer);
    for (const auto& device : devices)
        device->Close();
    return kit::kIOReturnSuccess;
}

bool HidManager::IsOpen() const {
    std::lock_guard guard(state_->mutex);
    return state_->open;
}

std::vector<std::shared_ptr<HidDevice>> HidManager::CopyDevices() {
    if (!state_->host) return {};
    const auto interfaces = state_->host->HidInterfaces();
    std::lock_guard guard(state_->mutex);
    std::vector<std::shared_ptr<HidDevice>> found;
    std::map<std::uint64_t, std::shared_ptr<HidDevice>> present;
    for (const auto& interface : interfaces) {
        if (!interface->IsAttached()) continue;
        bool isNew = false;
        if (auto device = state_->DeviceFor(interface, isNew)) {
            found.push_back(device);
            present.emplace(interface->Id(), device);
        }
    }
    state_->devices = std::move(present);
    return found;
}

}  // namespace platform::usb
