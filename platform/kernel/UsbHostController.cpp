/*
 * Turns the arrivals and departures that a USB bus reports into registry entries. An arrival is
 * posted to the registry, where Publish makes, attaches and enumerates the entry; a departure is
 * dealt with on the spot. The two meet under mutex_ in maps keyed by the device's address: a
 * departure that finds no entry in published_ leaves a mark in departed_, and Publish discards the
 * entry when it finds that mark.
 */
#include "platform/kernel/UsbHostController.h"

#include "platform/kernel/Registry.h"
#include "platform/kernel/UsbHostDevice.h"

namespace platform::kernel {

UsbHostController::UsbHostController(Registry& registry, std::shared_ptr<UsbBus> bus)
    : registry_(registry), bus_(std::move(bus)) {}

UsbHostController::~UsbHostController() { Stop(); }

void UsbHostController::Start() {
    {
        std::lock_guard guard(mutex_);
        if (following_) return;
        following_ = true;
    }
    // following_ has to be set by now, since OnUsbDeviceAttached drops what arrives while it is
    // false.
    for (const auto& device : bus_->AddObserver(this))
        OnUsbDeviceAttached(device);
}

void UsbHostController::Stop() {
    {
        std::lock_guard guard(mutex_);
        if (!following_) return;
        following_ = false;
    }
    bus_->RemoveObserver(this);
    std::map<const UsbBusDevice*, std::shared_ptr<UsbHostDevice>> published;
    {
        std::lock_guard guard(mutex_);
        published.swap(published_);
    }
    for (auto& [device, entry] : published)
        entry->terminate();
}

void UsbHostController::OnUsbDeviceAttached(const std::shared_ptr<UsbBusDevice>& device) {
    {
        std::lock_guard guard(mutex_);
        if (!following_) return;
        // A mark left by an earlier departure of the same object would make Publish discard the
        // new entry.
        departed_.erase(device.get());
    }
    registry_.Post([this, device] { Publish(device); });
}

void UsbHostController::OnUsbDeviceDetached(const std::shared_ptr<UsbBusDevice>& device) {
    std::shared_ptr<UsbHostDevice> entry;
    {
        std::lock_guard guard(mutex_);
        auto it = published_.find(device.get());
        if (it == published_.end()) {
            departed_.emplace(device.get(), device);
            return;
        }
        entry = it->second;
        published_.erase(it);
    }
    entry->terminate();
}

void UsbHostController::Publish(const std::shared_ptr<UsbBusDevice>& device) {
    auto entry = device->IsAttached() ? UsbHostDevice::withBusDevice(device) : nullptr;
    if (entry && !entry->attach(registry_.BusEntry(device->BusNumber()).get())) entry = nullptr;
    if (!entry) {
        std::lock_guard guard(mutex_);
        departed_.erase(device.get());
        return;
    }
    entry->Enumerate();
    {
        std::lock_guard guard(mutex_);
        // Testing the mark and adding the entry under one lock leaves no gap: a departure either
        // left its mark before this or finds the entry in published_ after it.
        if (following_ && !departed_.erase(device.get())) {
            published_.emplace(device.get(), entry);
            entry->registerService();
            return;
        }
    }
    entry->terminate();  // it left while we were enumerating it
}

}  // namespace platform::kernel
