#pragma once

#include <cstdint>
#include <string>

namespace platform::kernel {

// The kit answers with the platform's 32-bit result codes. Their low 16 bits travel to the
// application as request statuses (700 for kIOReturnError), so the values are the platform's own.
using IOReturn = std::int32_t;
using IOOptionBits = std::uint32_t;

constexpr IOReturn IOKitCommonError(std::uint32_t code) { return static_cast<IOReturn>(0xE0000000u | code); }
constexpr IOReturn IOKitUsbError(std::uint32_t code) { return static_cast<IOReturn>(0xE0004000u | code); }

inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnInvalid = IOKitCommonError(0x001);
inline constexpr IOReturn kIOReturnError = IOKitCommonError(0x2bc);
inline constexpr IOReturn kIOReturnNoMemory = IOKitCommonError(0x2bd);
inline constexpr IOReturn kIOReturnNoResources = IOKitCommonError(0x2be);
inline constexpr IOReturn kIOReturnNoDevice = IOKitCommonError(0x2c0);
inline constexpr IOReturn kIOReturnNotPrivileged = IOKitCommonError(0x2c1);
inline constexpr IOReturn kIOReturnBadArgument = IOKitCommonError(0x2c2);
inline constexpr IOReturn kIOReturnExclusiveAccess = IOKitCommonError(0x2c5);
inline constexpr IOReturn kIOReturnUnsupported = IOKitCommonError(0x2c7);
inline constexpr IOReturn kIOReturnIOError = IOKitCommonError(0x2ca);
inline constexpr IOReturn kIOReturnNotOpen = IOKitCommonError(0x2cd);
inline constexpr IOReturn kIOReturnBusy = IOKitCommonError(0x2d5);
inline constexpr IOReturn kIOReturnTimeout = IOKitCommonError(0x2d6);
inline constexpr IOReturn kIOReturnNotAttached = IOKitCommonError(0x2d9);
inline constexpr IOReturn kIOReturnUnderrun = IOKitCommonError(0x2e7);
inline constexpr IOReturn kIOReturnOverrun = IOKitCommonError(0x2e8);
inline constexpr IOReturn kIOReturnAborted = IOKitCommonError(0x2eb);
inline constexpr IOReturn kIOReturnNotResponding = IOKitCommonError(0x2ed);
inline constexpr IOReturn kIOReturnNotFound = IOKitCommonError(0x2f0);

// USB host family errors.
inline constexpr IOReturn kIOUSBPipeStalled = IOKitUsbError(0x4f);
inline constexpr IOReturn kIOUSBTransactionTimeout = IOKitUsbError(0x51);

// The low 16 bits, as a request status carries them.
constexpr std::uint16_t StatusOf(IOReturn code) {
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(code) & 0xFFFFu);
}

// "kIOReturnError (0xe00002bc)" for logs and test messages.
std::string IOReturnText(IOReturn code);

}  // namespace platform::kernel
