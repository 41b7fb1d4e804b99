#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

// The standard USB descriptors as they travel on the bus (little-endian, packed), and the walk over
// a configuration descriptor that a driver does to find its interfaces and endpoints.
namespace platform::kernel::StandardUSB {

static_assert(std::endian::native == std::endian::little, "descriptors are read in place");

enum DescriptorType : std::uint8_t {
    kDescriptorTypeDevice = 1,
    kDescriptorTypeConfiguration = 2,
    kDescriptorTypeString = 3,
    kDescriptorTypeInterface = 4,
    kDescriptorTypeEndpoint = 5,
    kDescriptorTypeHid = 0x21,  // also the DFU functional descriptor: both are class type 0x21
    kDescriptorTypeHidReport = 0x22,
};

enum EndpointType : std::uint8_t {
    kEndpointTypeControl = 0,
    kEndpointTypeIsochronous = 1,
    kEndpointTypeBulk = 2,
    kEndpointTypeInterrupt = 3,
};

enum EndpointDirection : std::uint8_t { kEndpointDirectionOut = 0, kEndpointDirectionIn = 1 };

enum Request : std::uint8_t {
    kRequestGetStatus = 0,
    kRequestClearFeature = 1,
    kRequestSetFeature = 3,
    kRequestSetAddress = 5,
    kRequestGetDescriptor = 6,
    kRequestGetConfiguration = 8,
    kRequestSetConfiguration = 9,
    kRequestGetInterface = 10,
    kRequestSetInterface = 11,
};

// bmRequestType: direction (bit 7), type (bits 5-6), recipient (bits 0-4).
inline constexpr std::uint8_t kRequestDirectionIn = 0x80;
inline constexpr std::uint8_t kRequestTypeStandard = 0x00;
inline constexpr std::uint8_t kRequestTypeClass = 0x20;
inline constexpr std::uint8_t kRequestTypeVendor = 0x40;
inline constexpr std::uint8_t kRequestRecipientDevice = 0x00;
inline constexpr std::uint8_t kRequestRecipientInterface = 0x01;
inline constexpr std::uint8_t kRequestRecipientEndpoint = 0x02;

struct __attribute__((packed)) Descriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
};

struct __attribute__((packed)) DeviceDescriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint16_t bcdUSB;
    std::uint8_t bDeviceClass;
    std::uint8_t bDeviceSubClass;
    std::uint8_t bDeviceProtocol;
    std::uint8_t bMaxPacketSize0;
    std::uint16_t idVendor;
    std::uint16_t idProduct;
    std::uint16_t bcdDevice;
    std::uint8_t iManufacturer;
    std::uint8_t iProduct;
    std::uint8_t iSerialNumber;
    std::uint8_t bNumConfigurations;
};
static_assert(sizeof(DeviceDescriptor) == 18);

struct __attribute__((packed)) ConfigurationDescriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint16_t wTotalLength;
    std::uint8_t bNumInterfaces;
    std::uint8_t bConfigurationValue;
    std::uint8_t iConfiguration;
    std::uint8_t bmAttributes;
    std::uint8_t bMaxPower;
};
static_assert(sizeof(ConfigurationDescriptor) == 9);

struct __attribute__((packed)) InterfaceDescriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint8_t bInterfaceNumber;
    std::uint8_t bAlternateSetting;
    std::uint8_t bNumEndpoints;
    std::uint8_t bInterfaceClass;
    std::uint8_t bInterfaceSubClass;
    std::uint8_t bInterfaceProtocol;
    std::uint8_t iInterface;
};
static_assert(sizeof(InterfaceDescriptor) == 9);

struct __attribute__((packed)) EndpointDescriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint8_t bEndpointAddress;
    std::uint8_t bmAttributes;
    std::uint16_t wMaxPacketSize;
    std::uint8_t bInterval;
};
static_assert(sizeof(EndpointDescriptor) == 7);

// The setup stage of a control request.
struct __attribute__((packed)) DeviceRequest {
    std::uint8_t bmRequestType;
    std::uint8_t bRequest;
    std::uint16_t wValue;
    std::uint16_t wIndex;
    std::uint16_t wLength;
};
static_assert(sizeof(DeviceRequest) == 8);

// Walks the descriptors that follow `current` inside `configuration` (nullptr: from the first one
// after the configuration descriptor); never reads past wTotalLength. Answers nullptr at the end or
// at a malformed descriptor.
const Descriptor* getNextDescriptor(const ConfigurationDescriptor* configuration, const Descriptor* current);
const InterfaceDescriptor* getNextInterfaceDescriptor(const ConfigurationDescriptor* configuration,
                                                      const InterfaceDescriptor* current);
// The endpoints of `interface`, in order; stops at the next interface descriptor.
const EndpointDescriptor* getNextEndpointDescriptor(const ConfigurationDescriptor* configuration,
                                                    const InterfaceDescriptor* interface,
                                                    const EndpointDescriptor* current);
// The next descriptor of `type` that belongs to `interface` (class descriptors, before the next interface).
const Descriptor* getNextAssociatedDescriptorWithType(const ConfigurationDescriptor* configuration,
                                                      const InterfaceDescriptor* interface,
                                                      const Descriptor* current, std::uint8_t type);

inline std::uint8_t getEndpointAddress(const EndpointDescriptor* endpoint) {
    return endpoint->bEndpointAddress;
}
inline std::uint8_t getEndpointNumber(const EndpointDescriptor* endpoint) {
    return endpoint->bEndpointAddress & 0x0F;
}
inline std::uint8_t getEndpointDirection(const EndpointDescriptor* endpoint) {
    return (endpoint->bEndpointAddress & 0x80) ? kEndpointDirectionIn : kEndpointDirectionOut;
}
inline std::uint8_t getEndpointType(const EndpointDescriptor* endpoint) {
    return endpoint->bmAttributes & 0x03;
}
inline std::uint16_t getEndpointMaxPacketSize(const EndpointDescriptor* endpoint) {
    return endpoint->wMaxPacketSize & 0x07FF;
}

// True when `bytes` hold a configuration descriptor whose every descriptor lies inside wTotalLength.
bool IsWellFormedConfiguration(const std::uint8_t* bytes, std::size_t size);

}  // namespace platform::kernel::StandardUSB

namespace platform::kernel {

inline constexpr std::uint16_t kLanguageIDEnglishUS = 0x0409;

// The text of a string descriptor (UTF-16LE after its two-byte header) as UTF-8; a lone surrogate
// becomes U+FFFD. Reads no further than the descriptor's bLength and `size`.
std::string StringDescriptorText(const std::uint8_t* descriptor, std::size_t size);

}  // namespace platform::kernel
