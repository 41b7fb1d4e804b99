#pragma once

#include <cstdint>
#include <vector>

#include "platform/kernel/Registry.h"

namespace zyr {

struct UsbIdentity {
    std::uint16_t vendorId;
    std::uint16_t productId;
};

// The headsets the driver attaches to unless told otherwise: the BlueCore ids of the headset in
// run-time mode (0x0A12:0x0001) and in DFU mode (0x0A12:0xFFFF).
std::vector<UsbIdentity> DefaultMatchingIdentities();

// Registers the driver's classes and one personality per identity in `registry` (what loading the
// driver bundle does): devices already published are matched at once.
void RegisterZyrUSBDriver(platform::kernel::Registry& registry,
                          const std::vector<UsbIdentity>& identities = DefaultMatchingIdentities());

}  // namespace zyr
