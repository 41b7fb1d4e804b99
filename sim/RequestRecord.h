#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/kernel/UsbBus.h"
#include "platform/kernel/UsbDescriptors.h"
#include "sim/Faults.h"

namespace sim {

enum class HeadsetMode { RunTime, Dfu };

// One request the headset received, as it saw it.
struct RequestRecord {
    Operation operation = Operation::Unknown;
    HeadsetMode mode = HeadsetMode::RunTime;
    platform::kernel::StandardUSB::DeviceRequest setup{};  // control transfers
    std::uint8_t endpoint = 0;                             // other transfers
    std::vector<std::uint8_t> dataOut;                     // bytes the host sent
    std::vector<std::uint8_t> dataIn;                      // bytes the device answered
    platform::kernel::UsbTransferStatus status = platform::kernel::UsbTransferStatus::Completed;
    std::uint8_t dfuStateAfter = 0;
    bool faulted = false;
    bool early = false;  // DFU: before the poll time-out the chip last asked for had passed
    platform::TimePoint at{};

    std::string Describe() const;
};

}  // namespace sim
