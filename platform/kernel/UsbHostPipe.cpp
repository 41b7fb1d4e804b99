/*
 * Moves data between a caller's buffer and one endpoint of a device. io and readPending settle the
 * time-out and share Transfer, which checks the interface and the buffer before it calls the bus
 * device. The interface is held weakly, so a pipe can outlive it and then answers
 * kIOReturnNoDevice.
 */
#include "platform/kernel/UsbHostPipe.h"

#include <span>

#include "platform/kernel/UsbHostInterface.h"
#include "platform/kernel/UserCallDeadline.h"

namespace platform::kernel {

UsbHostPipe::UsbHostPipe(std::weak_ptr<UsbHostInterface> interface, std::shared_ptr<UsbBusDevice> device,
                         std::shared_ptr<const std::vector<std::uint8_t>> configuration,
                         const StandardUSB::EndpointDescriptor* endpoint)
    : interface_(std::move(interface)),
      device_(std::move(device)),
      configuration_(std::move(configuration)),
      endpoint_(endpoint) {}

IOReturn UsbHostPipe::io(MemoryDescriptor* buffer, std::uint32_t length, std::uint32_t& bytesTransferred,
                         std::uint32_t completionTimeoutMs) {
    const Duration timeout = WithinUserCall(TimeoutOf(completionTimeoutMs, kDefaultTransferTimeout));
    // Must not reach Transfer, where a time-out of zero is readPending's way of asking for what is
    // ready now.
    if (timeout <= Duration::zero()) {
        bytesTransferred = 0;
        return kIOUSBTransactionTimeout;  // the user's call is out of time
    }
    return Transfer(buffer, length, bytesTransferred, timeout);
}

IOReturn UsbHostPipe::readPending(MemoryDescriptor* buffer, std::uint32_t length,
                                  std::uint32_t& bytesTransferred) {
    // Bit 7 of the address marks an in endpoint: 0x81 passes, 0x02 is refused.
    if (!(endpoint_->bEndpointAddress & 0x80)) {
        bytesTransferred = 0;
        return kIOReturnBadArgument;
    }
    return Transfer(buffer, length, bytesTransferred, Duration::zero());
}

IOReturn UsbHostPipe::Transfer(MemoryDescriptor* buffer, std::uint32_t length,
                               std::uint32_t& bytesTransferred, Duration timeout) {
    bytesTransferred = 0;
    auto interface = interface_.lock();
    if (!interface || interface->isInactive()) return kIOReturnNoDevice;
    if (!interface->isOpen()) return kIOReturnNotOpen;
    // A transfer of length 0 may have a buffer without memory behind it, but the descriptor itself
    // is still required.
    if (!buffer || length > buffer->getLength() || (length > 0 && !buffer->getBytesNoCopy()))
        return kIOReturnBadArgument;
    std::span<std::uint8_t> data(static_cast<std::uint8_t*>(buffer->getBytesNoCopy()), length);
    const auto result = device_->Transfer(endpoint_->bEndpointAddress, data, timeout);
    // Set whatever the status, so that a transfer that failed part of the way still reports the
    // length the bus gave.
    bytesTransferred = static_cast<std::uint32_t>(result.length);
    return ToIOReturn(result.status);
}

IOReturn UsbHostPipe::clearStall(bool withRequest) {
    auto interface = interface_.lock();
    if (!interface || interface->isInactive()) return kIOReturnNoDevice;
    if (!withRequest) return kIOReturnSuccess;  // the host side keeps no halt state of its own
    return ToIOReturn(device_->ClearHalt(endpoint_->bEndpointAddress));
}

}  // namespace platform::kernel
