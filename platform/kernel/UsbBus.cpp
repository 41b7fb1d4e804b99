/*
 * Translates the outcome of a USB transfer into the kit's result codes and names, and carries a
 * driver's control request to the device. ControlRequest checks the buffer, settles the time-out,
 * runs the transfer, then reports the byte count and passes the status through ToIOReturn. Nothing
 * is kept between calls.
 */
#include "platform/kernel/UsbBus.h"

#include "platform/kernel/UserCallDeadline.h"

namespace platform::kernel {

IOReturn ToIOReturn(UsbTransferStatus status) {
    switch (status) {
        case UsbTransferStatus::Completed:
            return kIOReturnSuccess;
        case UsbTransferStatus::Error:
            return kIOReturnIOError;
        case UsbTransferStatus::Timeout:
            return kIOUSBTransactionTimeout;
        case UsbTransferStatus::Stall:
            return kIOUSBPipeStalled;
        case UsbTransferStatus::Disconnected:
            return kIOReturnNoDevice;
        case UsbTransferStatus::Overflow:
            return kIOReturnOverrun;
        case UsbTransferStatus::Cancelled:
            return kIOReturnAborted;
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return kIOReturnError;
}

const char* UsbTransferStatusName(UsbTransferStatus status) {
    switch (status) {
        case UsbTransferStatus::Completed:
            return "Completed";
        case UsbTransferStatus::Error:
            return "Error";
        case UsbTransferStatus::Timeout:
            return "Timeout";
        case UsbTransferStatus::Stall:
            return "Stall";
        case UsbTransferStatus::Disconnected:
            return "Disconnected";
        case UsbTransferStatus::Overflow:
            return "Overflow";
        case UsbTransferStatus::Cancelled:
            return "Cancelled";
    }
    return "?";
}

IOReturn ControlRequest(UsbBusDevice& device, StandardUSB::DeviceRequest& request, void* data,
                        std::uint32_t& bytesTransferred, std::uint32_t completionTimeoutMs) {
    // Cleared first, so the early returns below report no bytes moved.
    bytesTransferred = 0;
    if (request.wLength > 0 && !data) return kIOReturnBadArgument;
    std::span<std::uint8_t> span(static_cast<std::uint8_t*>(data), request.wLength);
    const Duration timeout = WithinUserCall(TimeoutOf(completionTimeoutMs, kDefaultControlTimeout));
    // This has to end here: ControlTransfer takes a zero time-out as a request for what the device
    // has ready, so it would still run.
    if (timeout <= Duration::zero()) return kIOUSBTransactionTimeout;  // the user's call is out of time
    const auto result = device.ControlTransfer(request, span, timeout);
    // Set whatever the status, so a failed transfer still reports the length the backend gave.
    bytesTransferred = static_cast<std::uint32_t>(result.length);
    return ToIOReturn(result.status);
}

}  // namespace platform::kernel
