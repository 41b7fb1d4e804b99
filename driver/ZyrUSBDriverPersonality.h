#pragma once

#include <cstdint>
#include <vector>

#include "platform/kernel/LibusbBus.h"
#include "platform/kernel/Registry.h"

namespace zyr {

struct UsbIdentity {
    std::uint16_t vendorId;
    std::uint16_t productId;
};

// What the probe takes an interface for, by its class, subclass and protocol: the DFU interface of a
// chip in DFU mode (0xFE/1/2), the run-time DFU interface (0xFE/1/1, or 0xFE/1/0 on chips that keep
// DFU 1.0's numbering), the Bluetooth HCI interface (0xE0/1/1), or none of these.
enum class InterfaceRole { Other, DfuRunTime, DfuMode, Hci };
InterfaceRole RoleOfInterface(std::uint8_t interfaceClass, std::uint8_t subClass, std::uint8_t protocol);

// Whether the probe takes a device with these interfaces: a DFU interface in DFU mode, or a run-time
// DFU interface beside an HCI interface, at whatever vendor and product ids. What the USB backend of
// the driver host opens of the machine's devices.
bool IsServedDevice(const platform::kernel::UsbDeviceSummary& device);

// Registers the driver's classes in `registry` (what loading the driver bundle does), with one
// personality that offers every USB device to the probe, which decides by its interfaces; or, with
// `identities`, one personality per vendor/product pair instead. Devices already published are
// matched at once.
void RegisterZyrUSBDriver(platform::kernel::Registry& registry,
                          const std::vector<UsbIdentity>& identities = {});

}  // namespace zyr
