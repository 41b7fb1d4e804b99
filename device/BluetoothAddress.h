#pragma once

#include <cstdint>

// A Bluetooth address in its three parts. Nothing in the device core fills one yet; the device id
// is the text of PS key 1 (SimpleDevice::DeviceIdString).
struct BluetoothAddress {
    std::uint32_t lap = 0;
    std::int8_t uap = 0;
    std::uint16_t nap = 0;
};
