#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/kernel/UsbBus.h"

namespace platform::kernel {

class Registry;
class UsbHostDevice;

// Publishes the devices of one USB backend in the registry and terminates their entries when they
// leave. A departure makes the entry inactive at once, on the thread that reported it, so that a
// driver in the middle of a request sees the device gone; the rest runs on the registry's work loop.
class UsbHostController final : public UsbBus::Observer {
  public:
    UsbHostController(Registry& registry, std::shared_ptr<UsbBus> bus);
    ~UsbHostController() override;

    void Start();
    // Stops following the backend and terminates every entry it published.
    void Stop();
    const std::shared_ptr<UsbBus>& Bus() const { return bus_; }

    void OnUsbDeviceAttached(const std::shared_ptr<UsbBusDevice>& device) override;
    void OnUsbDeviceDetached(const std::shared_ptr<UsbBusDevice>& device) override;

  private:
    void Publish(const std::shared_ptr<UsbBusDevice>& device);

    Registry& registry_;
    std::shared_ptr<UsbBus> bus_;
    std::mutex mutex_;
    bool following_ = false;
    std::map<const UsbBusDevice*, std::shared_ptr<UsbHostDevice>> published_;
    // Devices that left before their entry was made; held so that their addresses stay unique.
    std::map<const UsbBusDevice*, std::shared_ptr<UsbBusDevice>> departed_;
};

}  // namespace platform::kernel
