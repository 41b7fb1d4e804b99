#include "platform/kernel/UsbBus.h"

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

}  // namespace platform::kernel
