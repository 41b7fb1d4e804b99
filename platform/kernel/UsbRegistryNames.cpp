/*
 * Converts between a USB device's place on the bus and the names and paths of its registry entry.
 * The bus number and the ports on the way to the device are packed into a location ID, whose
 * hexadecimal form ends the device's part of a path; UsbLocationIdOfPath recovers it from there.
 * The functions keep no state.
 */
#include "platform/kernel/UsbRegistryNames.h"

#include <charconv>
#include <cstdio>
#include <vector>

namespace platform::kernel {

std::uint32_t UsbLocationId(std::uint8_t busNumber, std::span<const std::uint8_t> ports) {
    // The bus takes the top byte and the ports four bits apiece below it: bus 1 with ports 2 and 3
    // gives 0x01230000. Ports after the sixth are left out, and a port above 15 keeps just its low
    // four bits.
    std::uint32_t location = static_cast<std::uint32_t>(busNumber) << 24;
    int shift = 20;
    for (std::uint8_t port : ports) {
        if (shift < 0) break;
        location |= static_cast<std::uint32_t>(port & 0x0F) << shift;
        shift -= 4;
    }
    return location;
}

std::string UsbPortPath(std::uint8_t busNumber, std::span<const std::uint8_t> ports) {
    std::string path = std::to_string(busNumber);
    // The first port follows a dash and later ones a dot: bus 1 with ports 2 and 3 gives "1-2.3",
    // and no ports give "1".
    char separator = '-';
    for (std::uint8_t port : ports) {
        path += separator;
        path += std::to_string(port);
        separator = '.';
    }
    return path;
}

std::string UsbPortPathOfLocationId(std::uint32_t locationId) {
    std::vector<std::uint8_t> ports;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const auto port = static_cast<std::uint8_t>((locationId >> shift) & 0x0F);
        // A zero digit ends the chain, so 0x01230000 gives "1-2.3".
        if (port == 0) break;
        ports.push_back(port);
    }
    return UsbPortPath(static_cast<std::uint8_t>(locationId >> 24), ports);
}

std::string UsbRegistryEntryName(std::string_view productName) {
    if (productName.empty()) return kUsbDeviceDefaultName;
    std::string name(productName);
    for (char& c : name)
        if (c == '/' || c == '@') c = '_';
    return name;
}

std::string HexText(std::uint32_t value) {
    // Room for the eight digits of the largest value and the terminator. Leading zeros are not
    // written: 0x01230000 becomes "1230000".
    char text[12];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

std::string UsbBusEntryPath(std::uint8_t busNumber) {
    return std::string("IOService:/") + kUsbBusEntryName + "@" + std::to_string(busNumber);
}

std::string UsbDeviceEntryPath(std::uint8_t busNumber, std::string_view productName,
                               std::uint32_t locationId) {
    return UsbBusEntryPath(busNumber) + "/" + UsbRegistryEntryName(productName) + "@" + HexText(locationId);
}

std::string UsbInterfaceEntryPath(std::string_view devicePath, std::uint8_t interfaceNumber) {
    return std::string(devicePath) + "/" + kUsbInterfaceEntryName + "@" + HexText(interfaceNumber);
}

std::optional<std::uint32_t> UsbLocationIdOfPath(std::string_view path) {
    const std::string bus = std::string("IOService:/") + kUsbBusEntryName + "@";
    if (path.substr(0, bus.size()) != bus) return std::nullopt;
    const auto deviceAt = path.find('/', bus.size());
    if (deviceAt == std::string_view::npos) return std::nullopt;
    // When no further slash follows, find gives npos and the resulting huge count is cut by substr
    // to the rest of the path.
    const std::string_view device = path.substr(deviceAt + 1, path.find('/', deviceAt + 1) - deviceAt - 1);
    const auto at = device.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view hex = device.substr(at + 1);
    std::uint32_t location = 0;
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), location, 16);
    // The whole text after the last @ must be a hexadecimal number that fits 32 bits: "1230000"
    // gives 0x01230000, while "12g", an empty text and 0 are refused.
    if (error != std::errc() || end != hex.data() + hex.size() || hex.empty() || location == 0)
        return std::nullopt;
    return location;
}

}  // namespace platform::kernel
