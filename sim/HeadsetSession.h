#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/UsbBus.h"

namespace sim {

class SimulatedHeadset;

// One enumeration of a headset, as the bus hands it to its observers. Once the headset leaves the
// bus (or comes back as a new enumeration) every call answers Disconnected.
//
// The application's side (the simulated udev) names it by the product string the system read; the
// host, like a backend without udev, cannot tell that text and reads the string from the headset,
// where faults reach it. A registry name the configuration gives stands for one the system gave.
class HeadsetSession final : public platform::kernel::UsbBusDevice {
  public:
    HeadsetSession(std::weak_ptr<SimulatedHeadset> headset, std::uint64_t generation, std::uint8_t busNumber,
                   std::vector<std::uint8_t> ports, std::string systemName, bool hostKnowsSystemName,
                   std::vector<std::uint8_t> deviceDescriptor,
                   std::vector<std::uint8_t> configurationDescriptor);

    std::uint8_t BusNumber() const override { return busNumber_; }
    std::vector<std::uint8_t> PortNumbers() const override { return ports_; }
    std::optional<std::string> SystemProductName() const override {
        return hostKnowsSystemName_ ? std::optional(systemName_) : std::nullopt;
    }
    // The name the system gave this enumeration, as the application's side sees it.
    const std::string& SystemName() const { return systemName_; }
    std::vector<std::uint8_t> DeviceDescriptor() const override { return deviceDescriptor_; }
    // The host's read of a configuration, where faults aimed at it strike.
    std::optional<std::vector<std::uint8_t>> ConfigurationDescriptor(std::uint8_t index) const override;
    // The configuration as the system read it when the headset enumerated (what sysfs shows).
    const std::vector<std::uint8_t>& SystemConfigurationDescriptor() const {
        return configurationDescriptor_;
    }

    platform::kernel::UsbTransferResult ControlTransfer(
        const platform::kernel::StandardUSB::DeviceRequest& setup, std::span<std::uint8_t> data,
        platform::Duration timeout) override;
    platform::kernel::UsbTransferResult Transfer(std::uint8_t endpoint, std::span<std::uint8_t> data,
                                                 platform::Duration timeout) override;
    platform::kernel::UsbTransferStatus SetConfiguration(std::uint8_t value,
                                                         platform::Duration timeout) override;
    platform::kernel::UsbTransferStatus ClaimInterface(std::uint8_t number) override;
    platform::kernel::UsbTransferStatus ReleaseInterface(std::uint8_t number) override;
    platform::kernel::UsbTransferStatus ClearHalt(std::uint8_t endpoint) override;
    platform::kernel::UsbTransferStatus Reset() override;
    bool IsAttached() const override;

    std::shared_ptr<SimulatedHeadset> Headset() const { return headset_.lock(); }
    std::uint64_t Generation() const { return generation_; }

    // A control transfer sent by the system's own driver of the interface (usbhid behind hidraw)
    // rather than by a host through usbfs: it needs no claim, and fails once a host has taken the
    // interface from that driver.
    platform::kernel::UsbTransferResult SystemDriverControlTransfer(
        const platform::kernel::StandardUSB::DeviceRequest& setup, std::span<std::uint8_t> data,
        platform::Duration timeout);
    platform::kernel::UsbTransferResult SystemDriverTransfer(std::uint8_t endpoint,
                                                             std::span<std::uint8_t> data,
                                                             platform::Duration timeout);

  private:
    std::weak_ptr<SimulatedHeadset> headset_;
    const std::uint64_t generation_;
    const std::uint8_t busNumber_;
    const std::vector<std::uint8_t> ports_;
    const std::string systemName_;
    const bool hostKnowsSystemName_;
    const std::vector<std::uint8_t> deviceDescriptor_;
    const std::vector<std::uint8_t> configurationDescriptor_;
};

}  // namespace sim
