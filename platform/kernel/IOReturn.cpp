/*
 * Turns a result code into text for logs and messages: a switch finds the constant's name, and the
 * public function joins it to the code in hexadecimal, or gives the number alone when the switch
 * has no name for it.
 */
#include "platform/kernel/IOReturn.h"

#include <cstdio>

namespace platform::kernel {

namespace {

// The names are string literals, so the pointer stays valid for good; null means that the code has
// no case here. A constant added to the header needs its own case, or its text is just the number.
const char* NameOf(IOReturn code) {
    switch (code) {
        case kIOReturnSuccess:
            return "kIOReturnSuccess";
        case kIOReturnInvalid:
            return "kIOReturnInvalid";
        case kIOReturnError:
            return "kIOReturnError";
        case kIOReturnNoMemory:
            return "kIOReturnNoMemory";
        case kIOReturnNoResources:
            return "kIOReturnNoResources";
        case kIOReturnNoDevice:
            return "kIOReturnNoDevice";
        case kIOReturnNotPrivileged:
            return "kIOReturnNotPrivileged";
        case kIOReturnBadArgument:
            return "kIOReturnBadArgument";
        case kIOReturnExclusiveAccess:
            return "kIOReturnExclusiveAccess";
        case kIOReturnUnsupported:
            return "kIOReturnUnsupported";
        case kIOReturnIOError:
            return "kIOReturnIOError";
        case kIOReturnNotOpen:
            return "kIOReturnNotOpen";
        case kIOReturnBusy:
            return "kIOReturnBusy";
        case kIOReturnTimeout:
            return "kIOReturnTimeout";
        case kIOReturnNotAttached:
            return "kIOReturnNotAttached";
        case kIOReturnUnderrun:
            return "kIOReturnUnderrun";
        case kIOReturnOverrun:
            return "kIOReturnOverrun";
        case kIOReturnAborted:
            return "kIOReturnAborted";
        case kIOReturnNotResponding:
            return "kIOReturnNotResponding";
        case kIOReturnNotFound:
            return "kIOReturnNotFound";
        case kIOUSBPipeStalled:
            return "kIOUSBPipeStalled";
        case kIOUSBTransactionTimeout:
            return "kIOUSBTransactionTimeout";
        default:
            return nullptr;
    }
}

}  // namespace

std::string IOReturnText(IOReturn code) {
    char hex[16];
    // The error codes are negative as signed numbers, while %x takes an unsigned one. The longest
    // text is ten characters and the closing null.
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
    const char* name = NameOf(code);
    // kIOUSBPipeStalled gives "kIOUSBPipeStalled (0xe000404f)"; 0xe00002bf, which has no case,
    // gives "0xe00002bf".
    return name ? std::string(name) + " (" + hex + ")" : std::string(hex);
}

}  // namespace platform::kernel
