/*
 * Serialises a device layout into the byte strings a USB host reads: device, configuration and
 * string descriptors, plus the DFU and HID class descriptors. The builders append to a byte vector
 * through small put helpers, which keep multi-byte fields little-endian as USB wants them. Text is
 * taken as UTF-8 and turned into UTF-16 on the way out. The lookups scan the interfaces in their
 * stored order and hand back pointers into the layout itself. Nothing is cached, so a changed
 * layout shows in the next call.
 */
#include "sim/DeviceLayout.h"

namespace sim {

namespace {

void Put16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Byte by byte: GCC 12 sees phantom overreads in vector::insert from a brace list at -O3.
void Put(std::vector<std::uint8_t>& bytes, std::initializer_list<std::uint8_t> values) {
    for (std::uint8_t value : values)
        bytes.push_back(value);
}

void Put(std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& values) {
    for (std::uint8_t value : values)
        bytes.push_back(value);
}

// Decodes UTF-8 by hand: the lead byte tells how many continuation bytes follow, and each of those
// adds six bits. For example C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
std::vector<std::uint8_t> Utf16StringDescriptor(const std::string& text) {
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::uint32_t code = lead;
        std::size_t extra = 0;
        if (lead >= 0xF0) {
            code = lead & 0x07;
            extra = 3;
        } else if (lead >= 0xE0) {
            code = lead & 0x0F;
            extra = 2;
        } else if (lead >= 0xC0) {
            code = lead & 0x1F;
            extra = 1;
        }
        // The bound on i + k keeps a sequence cut off at the end of the text from reading past it.
        for (std::size_t k = 1; k <= extra && i + k < text.size(); ++k)
            code = (code << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
        i += extra + 1;
        if (code >= 0x10000) {
            // Code points above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
            // which gives 0xD83D and 0xDE00.
            code -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(code));
        }
    }
    // A string descriptor holds at most 126 UTF-16 units (bLength is one byte).
    if (units.size() > 126) units.resize(126);
    std::vector<std::uint8_t> bytes;
    // With the cap of 126 units the length byte is at most 2 + 2 * 126 = 254, so the cast loses
    // nothing.
    Put(bytes, {static_cast<std::uint8_t>(2 + 2 * units.size()), 3});
    for (std::uint16_t unit : units)
        Put16(bytes, unit);
    return bytes;
}

}  // namespace

std::vector<std::uint8_t> DeviceLayout::DeviceDescriptor() const {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(18);
    Put(bytes, {18, 1});
    Put16(bytes, 0x0200);  // USB 2.0
    Put(bytes, {deviceClass, deviceSubClass, deviceProtocol, 64});
    Put16(bytes, vendorId);
    Put16(bytes, productId);
    Put16(bytes, bcdDevice);
    // Index 0 tells the host there is no string. The test for emptiness matches the one in
    // StringDescriptor, so an index announced here is also answered there.
    bytes.push_back(manufacturer.empty() ? 0 : kManufacturerStringIndex);
    bytes.push_back(product.empty() ? 0 : kProductStringIndex);
    bytes.push_back(serialNumber.empty() ? 0 : kSerialNumberStringIndex);
    // One configuration, the one ConfigurationDescriptor builds.
    bytes.push_back(1);
    return bytes;
}

std::vector<std::uint8_t> DeviceLayout::ConfigurationDescriptor() const {
    std::vector<std::uint8_t> bytes;
    // Bytes 2 and 3 hold the total length, which is not known yet; they stay zero until the end.
    // The last two values mean bus powered and 100 mA, counted in units of 2 mA.
    Put(bytes, {9, 2, 0, 0, static_cast<std::uint8_t>(interfaces.size()), configurationValue, 0, 0x80, 50});
    for (const auto& interface : interfaces) {
        Put(bytes, {9, 4, interface.number, 0, static_cast<std::uint8_t>(interface.endpoints.size()),
                    interface.interfaceClass, interface.subClass, interface.protocol, 0});
        // Class descriptors must come between their interface descriptor and its endpoints, since
        // a host ties them to the interface it has just read.
        Put(bytes, interface.classDescriptors);
        for (const auto& endpoint : interface.endpoints) {
            Put(bytes, {7, 5, endpoint.address, endpoint.type});
            Put16(bytes, endpoint.maxPacketSize);
            bytes.push_back(endpoint.interval);
        }
    }
    // The total covers the whole bundle, this header included: one interface with two endpoints
    // and no class descriptors gives 9 + 9 + 2 * 7 = 32.
    bytes[2] = static_cast<std::uint8_t>(bytes.size() & 0xFF);
    bytes[3] = static_cast<std::uint8_t>(bytes.size() >> 8);
    return bytes;
}

std::optional<std::vector<std::uint8_t>> DeviceLayout::StringDescriptor(std::uint8_t index) const {
    switch (index) {
        case 0:
            // The one language offered is 0x0409, US English, low byte first.
            return std::vector<std::uint8_t>{4, 3, 0x09, 0x04};
        case kManufacturerStringIndex:
            return manufacturer.empty() ? std::nullopt : std::optional(Utf16StringDescriptor(manufacturer));
        case kProductStringIndex:
            return product.empty() ? std::nullopt : std::optional(Utf16StringDescriptor(product));
        case kSerialNumberStringIndex:
            return serialNumber.empty() ? std::nullopt : std::optional(Utf16StringDescriptor(serialNumber));
        default:
            return std::nullopt;
    }
}

// The pointer leads into `interfaces` and is good only until that vector changes or the layout
// goes away; the two lookups below work the same way.
const InterfaceLayout* DeviceLayout::Interface(std::uint8_t number) const {
    for (const auto& interface : interfaces)
        if (interface.number == number) return &interface;
    return nullptr;
}

// Where several interfaces share a function, such as two DFU ones, the first in the list wins.
const InterfaceLayout* DeviceLayout::InterfaceWith(InterfaceFunction function) const {
    for (const auto& interface : interfaces)
        if (interface.function == function) return &interface;
    return nullptr;
}

// The address is compared whole, direction bit included, so 0x82 and 0x02 are different endpoints.
const InterfaceLayout* DeviceLayout::InterfaceOfEndpoint(std::uint8_t address) const {
    for (const auto& interface : interfaces)
        for (const auto& endpoint : interface.endpoints)
            if (endpoint.address == address) return &interface;
    return nullptr;
}

std::vector<std::uint8_t> DfuFunctionalDescriptor(std::uint8_t attributes, std::uint16_t detachTimeoutMs,
                                                  std::uint16_t transferSize, std::uint8_t length) {
    std::vector<std::uint8_t> descriptor{length,
                                         0x21,
                                         attributes,
                                         static_cast<std::uint8_t>(detachTimeoutMs & 0xFF),
                                         static_cast<std::uint8_t>(detachTimeoutMs >> 8),
                                         static_cast<std::uint8_t>(transferSize & 0xFF),
                                         static_cast<std::uint8_t>(transferSize >> 8)};
    // These two bytes bring the size from 7 to 9, matching the length byte written first; the
    // version is 0x0110, low byte first.
    if (length >= 9) Put(descriptor, {0x10, 0x01});  // DFU 1.1
    return descriptor;
}

const std::vector<std::uint8_t>& HidReportDescriptor() {
    // Built once, on the first call, so the returned reference stays valid. The report count holds
    // until it is set again, hence the second count before the input item; a usage lasts for one
    // main item only and is therefore repeated.
    static const std::vector<std::uint8_t> descriptor{
        0x06, 0x00, 0xFF,  // usage page (vendor 0xFF00)
        0x09, 0x01,        // usage 1
        0xA1, 0x01,        // collection (application)
        0x85, 0x02,        //   report id 2
        0x15, 0x00,        //   logical minimum 0
        0x26, 0xFF, 0x00,  //   logical maximum 255
        0x75, 0x08,        //   report size 8
        0x96, 0xFF, 0x03,  //   report count 1023
        0x09, 0x01,        //   usage 1
        0x91, 0x02,        //   output (data, variable, absolute)
        0x95, 0xFF,        //   report count 255
        0x09, 0x01,        //   usage 1
        0x81, 0x02,        //   input (data, variable, absolute)
        0xC0,              // end collection
    };
    return descriptor;
}

std::vector<std::uint8_t> HidClassDescriptor() {
    // Taken from the report descriptor itself, so an edit there keeps the announced length right.
    // It is now 30 bytes, sent as 0x1E, 0x00.
    const auto length = static_cast<std::uint16_t>(HidReportDescriptor().size());
    // HID 1.11, no country, one report descriptor of `length` bytes
    return {9,
            0x21,
            0x11,
            0x01,
            0,
            1,
            0x22,
            static_cast<std::uint8_t>(length & 0xFF),
            static_cast<std::uint8_t>(length >> 8)};
}

}  // namespace sim
