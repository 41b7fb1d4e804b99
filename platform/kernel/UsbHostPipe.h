#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/kernel/MemoryDescriptor.h"
#include "platform/kernel/UsbBus.h"
#include "platform/kernel/UsbDescriptors.h"

namespace platform::kernel {

class UsbHostInterface;

// The pipe of one bulk or interrupt endpoint (IOUSBHostPipe). Transfers need its interface open.
class UsbHostPipe {
  public:
    UsbHostPipe(std::weak_ptr<UsbHostInterface> interface, std::shared_ptr<UsbBusDevice> device,
                std::shared_ptr<const std::vector<std::uint8_t>> configuration,
                const StandardUSB::EndpointDescriptor* endpoint);

    const StandardUSB::EndpointDescriptor* getEndpointDescriptor() const { return endpoint_; }
    std::uint8_t getEndpointAddress() const { return endpoint_->bEndpointAddress; }

    // A synchronous transfer of `length` bytes of `buffer`. A time-out of 0 takes the default: no
    // transfer waits for ever.
    IOReturn io(MemoryDescriptor* buffer, std::uint32_t length, std::uint32_t& bytesTransferred,
                std::uint32_t completionTimeoutMs = 0);
    // Takes what an in endpoint has ready now, without waiting; kIOUSBTransactionTimeout when nothing.
    IOReturn readPending(MemoryDescriptor* buffer, std::uint32_t length, std::uint32_t& bytesTransferred);
    // Clears a halt on the host side and, `withRequest`, on the device too.
    IOReturn clearStall(bool withRequest);

  private:
    IOReturn Transfer(MemoryDescriptor* buffer, std::uint32_t length, std::uint32_t& bytesTransferred,
                      Duration timeout);

    std::weak_ptr<UsbHostInterface> interface_;
    std::shared_ptr<UsbBusDevice> device_;
    std::shared_ptr<const std::vector<std::uint8_t>> configuration_;  // holds `endpoint_`
    const StandardUSB::EndpointDescriptor* endpoint_;
};

}  // namespace platform::kernel
