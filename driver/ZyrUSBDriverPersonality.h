#pragma once

#include <cstdint>
#include <vector>

#include "driver/HeadsetRule.h"
#include "platform/kernel/Registry.h"

namespace zyr {

// What the probe takes an interface for, by its class, subclass and protocol: the DFU interface of a
// chip in DFU mode (0xFE/1/2), the run-time DFU interface (0xFE/1/1, or 0xFE/1/0 on chips that keep
// DFU 1.0's numbering), the Bluetooth HCI interface (0xE0/1/1), or none of these.
enum class InterfaceRole { Other, DfuRunTime, DfuMode, Hci };
InterfaceRole RoleOfInterface(std::uint8_t interfaceClass, std::uint8_t subClass, std::uint8_t protocol);

// Registers the driver's classes in `registry` (what loading the driver bundle does), with one
// personality that offers every USB device to the probe, which takes only headsets (IsHeadset); or,
// with `identities`, one personality per vendor/product pair instead, which the probe judges all the
// same. Devices already published are matched at once.
void RegisterZyrUSBDriver(platform::kernel::Registry& registry,
                          const std::vector<UsbIdentity>& identities = {});

}  // namespace zyr
