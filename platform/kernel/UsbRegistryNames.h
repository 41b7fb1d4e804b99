#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// How USB devices and interfaces are named in the registry. The kit builds its entries' paths from
// these, and a user-side layer that sees the same device through another channel (udev, the
// simulated bus) builds the same text from the same facts: bus number, ports and name.
namespace platform::kernel {

inline constexpr const char* kUsbBusEntryName = "UsbBus";
inline constexpr const char* kUsbDeviceDefaultName = "IOUSBHostDevice";
inline constexpr const char* kUsbInterfaceEntryName = "IOUSBHostInterface";

// The platform's location id: the bus number in the top byte, then one nibble per port from the
// root hub down (bus 1, ports 2 and 3: 0x01230000).
std::uint32_t UsbLocationId(std::uint8_t busNumber, std::span<const std::uint8_t> ports);
// "1-2.3", the form sysfs and libusb users know.
std::string UsbPortPath(std::uint8_t busNumber, std::span<const std::uint8_t> ports);
// The same of a location id (ports are numbered from 1: the first 0 nibble ends them).
std::string UsbPortPathOfLocationId(std::uint32_t locationId);
// A device's product string made fit for a path: no '/' or '@'; the default name when empty.
std::string UsbRegistryEntryName(std::string_view productName);

// "IOService:/UsbBus@1"
std::string UsbBusEntryPath(std::uint8_t busNumber);
// "IOService:/UsbBus@1/Zyr Headset@1200000"
std::string UsbDeviceEntryPath(std::uint8_t busNumber, std::string_view productName,
                               std::uint32_t locationId);
// "<device path>/IOUSBHostInterface@1"
std::string UsbInterfaceEntryPath(std::string_view devicePath, std::uint8_t interfaceNumber);
// The location id of the USB device a registry path names, or of the device an entry below it belongs to
// ("IOService:/UsbBus@1/Zyr Headset@1200000/ZyrCorp_ZyrUSBDriver": 0x1200000); none for another path.
// A device keeps it through every mode it shows at that port, whatever its name there.
std::optional<std::uint32_t> UsbLocationIdOfPath(std::string_view path);

std::string HexText(std::uint32_t value);

}  // namespace platform::kernel
