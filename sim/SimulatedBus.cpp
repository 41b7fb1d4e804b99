/*
 * Keeps a table of plugged headsets and passes their comings and goings on to the observers. The
 * table changes under mutex_, which is released before a headset or an observer is called, while
 * notifyMutex_ stays held so that news goes out one piece at a time and in order. That mutex is
 * recursive, so an observer may call back into the bus. Plug and Unplug add and drop a slot; Left
 * and Arrived empty and refill the slot of a headset that re-enumerates.
 */
#include "sim/SimulatedBus.h"

#include <algorithm>

#include "sim/HeadsetSession.h"
#include "sim/SimulatedHeadset.h"

namespace sim {

namespace kit = platform::kernel;

std::shared_ptr<SimulatedBus> SimulatedBus::Create(std::uint8_t busNumber) {
    return std::shared_ptr<SimulatedBus>(new SimulatedBus(busNumber));
}

// Observers are not told here. LeftBus makes the sessions answer Disconnected and cancels a
// pending return of a headset that outlives the bus.
SimulatedBus::~SimulatedBus() {
    for (auto& slot : slots_)
        slot.headset->LeftBus();
}

std::shared_ptr<SimulatedHeadset> SimulatedBus::Plug(HeadsetConfig config, std::vector<std::uint8_t> ports) {
    auto headset = SimulatedHeadset::Create(std::move(config));
    Plug(headset, std::move(ports));
    return headset;
}

void SimulatedBus::Plug(const std::shared_ptr<SimulatedHeadset>& headset, std::vector<std::uint8_t> ports) {
    if (!headset) return;
    std::lock_guard notify(notifyMutex_);
    {
        std::lock_guard guard(mutex_);
        for (const auto& slot : slots_)
            if (slot.headset == headset) return;  // already on this bus
        // Looks for the lowest root port not in use: with slots on {1} and {3} the new headset
        // gets 2. Paths longer than one port lie behind a hub and do not count.
        if (ports.empty()) {
            std::uint8_t port = 1;
            while (std::any_of(slots_.begin(), slots_.end(), [&](const Slot& slot) {
                return slot.ports.size() == 1 && slot.ports[0] == port;
            }))
                ++port;
            ports = {port};
        }
    }
    auto device = headset->JoinBus(shared_from_this(), ports);
    if (!device) return;  // on another bus
    {
        std::lock_guard guard(mutex_);
        // The slot is filled before the observers hear of it, so a callback finds the headset
        // through Devices and HeadsetOf.
        slots_.push_back(Slot{headset, ports, device});
    }
    // Loops over a copy because a callback may add an observer, which could move the vector's
    // storage.
    for (Observer* observer : std::vector<Observer*>(observers_))
        observer->OnUsbDeviceAttached(device);
    headset->Announced(device->Generation());
}

void SimulatedBus::Unplug(const std::shared_ptr<SimulatedHeadset>& headset) {
    std::lock_guard notify(notifyMutex_);
    std::shared_ptr<kit::UsbBusDevice> device;
    {
        std::lock_guard guard(mutex_);
        auto it = std::find_if(slots_.begin(), slots_.end(),
                               [&](const Slot& slot) { return slot.headset == headset; });
        if (it == slots_.end()) return;
        device = it->device;
        slots_.erase(it);
    }
    // Comes before the detach news, so an observer that tries the old session already gets
    // Disconnected.
    headset->LeftBus();
    // No device means the headset was away for a re-enumeration, and Left has already announced
    // that departure.
    if (device)
        for (Observer* observer : std::vector<Observer*>(observers_))
            observer->OnUsbDeviceDetached(device);
}

void SimulatedBus::Arrived(const SimulatedHeadset& headset, std::shared_ptr<kit::UsbBusDevice> device) {
    std::lock_guard notify(notifyMutex_);
    {
        std::lock_guard guard(mutex_);
        auto it = std::find_if(slots_.begin(), slots_.end(),
                               [&](const Slot& slot) { return slot.headset.get() == &headset; });
        if (it == slots_.end()) return;
        it->device = device;
    }
    for (Observer* observer : std::vector<Observer*>(observers_))
        observer->OnUsbDeviceAttached(device);
}

void SimulatedBus::Left(const SimulatedHeadset& headset) {
    std::lock_guard notify(notifyMutex_);
    std::shared_ptr<kit::UsbBusDevice> device;
    {
        std::lock_guard guard(mutex_);
        auto it = std::find_if(slots_.begin(), slots_.end(),
                               [&](const Slot& slot) { return slot.headset.get() == &headset; });
        if (it == slots_.end()) return;
        // Takes the device out but leaves the slot, which keeps the port taken until Arrived.
        device.swap(it->device);
    }
    if (device)
        for (Observer* observer : std::vector<Observer*>(observers_))
            observer->OnUsbDeviceDetached(device);
}

std::vector<std::shared_ptr<SimulatedHeadset>> SimulatedBus::Headsets() const {
    std::lock_guard guard(mutex_);
    std::vector<std::shared_ptr<SimulatedHeadset>> headsets;
    for (const auto& slot : slots_)
        headsets.push_back(slot.headset);
    return headsets;
}

std::shared_ptr<SimulatedHeadset> SimulatedBus::HeadsetOf(const kit::UsbBusDevice& device) const {
    std::lock_guard guard(mutex_);
    for (const auto& slot : slots_)
        if (slot.device.get() == &device) return slot.headset;
    // An older session of a headset still plugged here is matched through its headset.
    if (const auto* session = dynamic_cast<const HeadsetSession*>(&device)) {
        auto headset = session->Headset();
        for (const auto& slot : slots_)
            if (slot.headset == headset) return headset;
    }
    return nullptr;
}

std::vector<std::shared_ptr<kit::UsbBusDevice>> SimulatedBus::AddObserver(Observer* observer) {
    std::lock_guard notify(notifyMutex_);
    observers_.push_back(observer);
    // The list is taken under the same notify lock as the registration, so an arrival is either in
    // it or announced later, not both.
    return Devices();
}

void SimulatedBus::RemoveObserver(Observer* observer) {
    std::lock_guard notify(notifyMutex_);
    std::erase(observers_, observer);
}

std::vector<std::shared_ptr<kit::UsbBusDevice>> SimulatedBus::Devices() const {
    std::lock_guard guard(mutex_);
    std::vector<std::shared_ptr<kit::UsbBusDevice>> devices;
    for (const auto& slot : slots_)
        if (slot.device) devices.push_back(slot.device);
    return devices;
}

}  // namespace sim
