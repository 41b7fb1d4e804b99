#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/Service.h"
#include "platform/kernel/UsbBus.h"
#include "platform/kernel/UsbDescriptors.h"

namespace platform::kernel {

class UsbHostDevice;
class UsbHostPipe;

// One interface of a configured device (IOUSBHostInterface). Opening it claims it from the bus
// backend, so that no other driver of the system uses it meanwhile.
class UsbHostInterface final : public Service {
  public:
    UsbHostInterface(std::shared_ptr<UsbBusDevice> device,
                     std::shared_ptr<const std::vector<std::uint8_t>> configuration,
                     const StandardUSB::InterfaceDescriptor* interface);

    const StandardUSB::InterfaceDescriptor* getInterfaceDescriptor() const { return interface_; }
    const StandardUSB::ConfigurationDescriptor* getConfigurationDescriptor() const;
    UsbHostDevice* getDevice() const;

    // The pipe of one of this interface's endpoints; nullptr when it has no such endpoint.
    std::shared_ptr<UsbHostPipe> copyPipe(std::uint8_t address);

    // A control request on the default pipe, on behalf of this interface; `forClient` must have
    // the interface open. A time-out of 0 takes the default: no request waits for ever.
    IOReturn deviceRequest(Service* forClient, StandardUSB::DeviceRequest& request, void* data,
                           std::uint32_t& bytesTransferred, std::uint32_t completionTimeoutMs = 0);

  protected:
    bool handleOpen(Service* forClient, IOOptionBits options, void* arg) override;
    void handleClose(Service* forClient, IOOptionBits options) override;

  private:
    std::shared_ptr<UsbBusDevice> device_;
    std::shared_ptr<const std::vector<std::uint8_t>> configuration_;
    const StandardUSB::InterfaceDescriptor* interface_;
    std::string claimedAs_;  // its path when it was claimed, for the log line of its release
    std::mutex pipesMutex_;
    std::map<std::uint8_t, std::shared_ptr<UsbHostPipe>> pipes_;
};

}  // namespace platform::kernel
