#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/UsbBus.h"
#include "platform/usb/UsbHost.h"
#include "sim/SimulatedBus.h"

namespace sim {

// The simulated bus as a backend of the user-side USB layer: its enumerations become USB devices with
// the registry paths the kernel kit gives them, and a headset's HID interface becomes a HID interface
// whose reports travel as HID class requests on the control pipe (SET_REPORT, GET_REPORT) and whose
// input reports come from the headset's user-side path. Install it with platform::usb::SetUsbHost.
class SimulatedUsbHost final : public platform::usb::UsbHostBase, private platform::kernel::UsbBus::Observer {
  public:
    // Reports what `bus` does from now on, starting with the devices already on it.
    static std::shared_ptr<SimulatedUsbHost> Create(std::shared_ptr<SimulatedBus> bus);
    ~SimulatedUsbHost() override;

    // While held, the system hears of no departure, as a real one hears of it a while after the driver
    // host saw the device go; an arrival at the device tells its held departure first. Told lets them
    // go, in their order.
    void HoldDepartures();
    void TellDepartures();

  private:
    struct Entry {
        std::shared_ptr<platform::kernel::UsbBusDevice> device;
        platform::usb::UsbDeviceInfo info;
        std::shared_ptr<platform::usb::HidInterface> hid;
    };

    explicit SimulatedUsbHost(std::shared_ptr<SimulatedBus> bus) : bus_(std::move(bus)) {}

    void OnUsbDeviceAttached(const std::shared_ptr<platform::kernel::UsbBusDevice>& device) override;
    void OnUsbDeviceDetached(const std::shared_ptr<platform::kernel::UsbBusDevice>& device) override;
    void AttachedLocked(const std::shared_ptr<platform::kernel::UsbBusDevice>& device);
    void DetachedLocked(const platform::kernel::UsbBusDevice* device);

    const std::shared_ptr<SimulatedBus> bus_;
    // Held through each event, so that the devices present at the start and later news stay in order.
    std::mutex mutex_;
    std::map<const platform::kernel::UsbBusDevice*, Entry> entries_;
    std::uint64_t nextId_ = 1;
    bool holdingDepartures_ = false;
    std::vector<const platform::kernel::UsbBusDevice*> heldDepartures_;
};

}  // namespace sim
