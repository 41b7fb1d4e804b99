#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/Service.h"
#include "platform/kernel/UsbBus.h"
#include "platform/kernel/UsbDescriptors.h"

namespace platform::kernel {

class UsbHostInterface;

// A USB device as drivers see it (IOUSBHostDevice): its descriptors, its configuration and the
// interface entries it publishes, control requests and a port reset. Made by the host controller
// for one enumeration of a device; it answers kIOReturnNoDevice once the device has gone.
class UsbHostDevice final : public Service {
  public:
    // nullptr when the device descriptor is unusable. Malformed configuration descriptors are
    // dropped (getConfigurationDescriptor answers nullptr for them).
    static std::shared_ptr<UsbHostDevice> withBusDevice(std::shared_ptr<UsbBusDevice> device);

    const StandardUSB::DeviceDescriptor* getDeviceDescriptor() const;
    // One the device did not give when it enumerated is asked for again, whenever a driver asks for it.
    const StandardUSB::ConfigurationDescriptor* getConfigurationDescriptor(std::uint8_t index) const;
    // Whether the device, still here, did not answer the request for the configuration descriptor at
    // `index`: unlike one that is malformed or absent, asking again later may bring it.
    bool configurationDescriptorUnanswered(std::uint8_t index) const;
    const StandardUSB::ConfigurationDescriptor* getCurrentConfigurationDescriptor() const;

    // Selects a configuration; `forClient` must have the device open. With `matchInterfaces`, the
    // interface entries of the configuration are published for matching. Selecting the present
    // configuration again keeps its interface entries.
    IOReturn setConfiguration(Service* forClient, std::uint8_t value, bool matchInterfaces = true);

    // The whole string descriptor (header included), or none when the device has no such string.
    std::optional<std::vector<std::uint8_t>> getStringDescriptor(
        std::uint8_t index, std::uint16_t languageID = kLanguageIDEnglishUS);
    // A control request on the default pipe; `forClient` must have the device open. A time-out of
    // 0 takes the default: no request waits for ever.
    IOReturn deviceRequest(Service* forClient, StandardUSB::DeviceRequest& request, void* data,
                           std::uint32_t& bytesTransferred, std::uint32_t completionTimeoutMs = 0);
    // A port reset: the device leaves the bus and enumerates again as a new entry.
    IOReturn reset();

    std::uint32_t getLocationId() const { return locationId_; }
    const std::shared_ptr<UsbBusDevice>& getBusDevice() const { return device_; }

    // At enumeration: gives an unconfigured device its first configuration, publishes the
    // interface entries and fills the properties users read.
    void Enumerate();

    explicit UsbHostDevice(std::shared_ptr<UsbBusDevice> device);

  private:
    // With configurationMutex_ held.
    std::shared_ptr<const std::vector<std::uint8_t>> ConfigurationBytesWithValue(std::uint8_t value) const;
    void PublishInterfaces(const std::shared_ptr<const std::vector<std::uint8_t>>& configuration,
                           bool matchInterfaces);

    std::shared_ptr<UsbBusDevice> device_;
    std::vector<std::uint8_t> deviceDescriptor_;
    std::uint32_t locationId_ = 0;

    mutable std::mutex configurationMutex_;
    // By index; a slot is filled once and then kept, so that what a driver was given stays valid.
    mutable std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> configurations_;
    mutable std::vector<bool> unanswered_;  // by index: the device did not give that configuration
    std::uint8_t currentConfiguration_ = 0;
    std::vector<std::weak_ptr<UsbHostInterface>> interfaces_;  // the registry owns them
};

}  // namespace platform::kernel
