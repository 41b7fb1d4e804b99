#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The descriptors a simulated device shows, kept as data so that a test can give a headset an
// unusual layout (a missing endpoint, two DFU interfaces) and the simulator serialises it.
namespace sim {

enum class InterfaceFunction { None, Hci, Hid, Dfu };

struct EndpointLayout {
    std::uint8_t address = 0;  // bit 7 set: in
    std::uint8_t type = 0;     // 2 bulk, 3 interrupt
    std::uint16_t maxPacketSize = 64;
    std::uint8_t interval = 1;
};

struct InterfaceLayout {
    std::uint8_t number = 0;
    std::uint8_t interfaceClass = 0;
    std::uint8_t subClass = 0;
    std::uint8_t protocol = 0;
    InterfaceFunction function = InterfaceFunction::None;
    std::vector<EndpointLayout> endpoints;
    std::vector<std::uint8_t> classDescriptors;  // follow the interface descriptor (HID, DFU functional)
    // A driver of the system binds it (btusb, usbhid): a host must claim it, detaching that driver,
    // before it sends it requests.
    bool systemDriver = false;
};

struct DeviceLayout {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t deviceClass = 0;
    std::uint8_t deviceSubClass = 0;
    std::uint8_t deviceProtocol = 0;
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    std::uint8_t configurationValue = 1;
    std::vector<InterfaceLayout> interfaces;

    std::vector<std::uint8_t> DeviceDescriptor() const;
    std::vector<std::uint8_t> ConfigurationDescriptor() const;
    // String 0 is the language list; 1 manufacturer, 2 product, 3 serial number. None for others
    // and for empty strings.
    std::optional<std::vector<std::uint8_t>> StringDescriptor(std::uint8_t index) const;

    const InterfaceLayout* Interface(std::uint8_t number) const;
    const InterfaceLayout* InterfaceWith(InterfaceFunction function) const;
    // The interface an endpoint belongs to; nullptr for unknown endpoints.
    const InterfaceLayout* InterfaceOfEndpoint(std::uint8_t address) const;
};

inline constexpr std::uint8_t kManufacturerStringIndex = 1;
inline constexpr std::uint8_t kProductStringIndex = 2;
inline constexpr std::uint8_t kSerialNumberStringIndex = 3;

// Endpoints of the headset's functions.
inline constexpr std::uint8_t kHciEventEndpoint = 0x81;  // interrupt in
inline constexpr std::uint8_t kAclInEndpoint = 0x82;     // bulk in
inline constexpr std::uint8_t kAclOutEndpoint = 0x02;    // bulk out
inline constexpr std::uint8_t kHidInEndpoint = 0x83;     // interrupt in
inline constexpr std::uint8_t kHidOutEndpoint = 0x04;    // interrupt out

// The DFU functional descriptor (USB DFU 1.1, 4.1.3); `length` 7 leaves out bcdDFUVersion, as DFU
// 1.0 devices do.
std::vector<std::uint8_t> DfuFunctionalDescriptor(std::uint8_t attributes, std::uint16_t detachTimeoutMs,
                                                  std::uint16_t transferSize, std::uint8_t length = 9);
// The headset's HID report descriptor: a vendor collection (usage page 0xFF00) with report id 2 in
// both directions.
const std::vector<std::uint8_t>& HidReportDescriptor();
// The HID class descriptor that announces the report descriptor.
std::vector<std::uint8_t> HidClassDescriptor();

}  // namespace sim
