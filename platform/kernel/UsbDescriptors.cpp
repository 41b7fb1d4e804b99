/*
 * Reads USB descriptors in place from raw bytes and turns string descriptors into UTF-8. The typed
 * searches for interfaces, endpoints and associated descriptors all step through
 * getNextDescriptor, which holds the bounds checks. They return pointers into the caller's
 * configuration, which must outlive them. The searches answer nullptr for a malformed descriptor
 * just as for the end; IsWellFormedConfiguration tells the two apart.
 */
#include "platform/kernel/UsbDescriptors.h"

#include <algorithm>

namespace platform::kernel::StandardUSB {

namespace {

const std::uint8_t* Bytes(const void* pointer) { return static_cast<const std::uint8_t*>(pointer); }

}  // namespace

const Descriptor* getNextDescriptor(const ConfigurationDescriptor* configuration, const Descriptor* current) {
    if (!configuration) return nullptr;
    const std::uint8_t* begin = Bytes(configuration);
    const std::size_t total = configuration->wTotalLength;
    // `current` must lie inside this same configuration, as the offset is the distance between the
    // two pointers. With a 9-byte header, a 9-byte interface and two 7-byte endpoints
    // (wTotalLength 32), the offsets run 9, 18, 25, and at 32 the walk ends.
    const std::size_t offset = current ? static_cast<std::size_t>(Bytes(current) - begin) + current->bLength
                                       : configuration->bLength;
    if (offset + sizeof(Descriptor) > total) return nullptr;
    const auto* descriptor = reinterpret_cast<const Descriptor*>(begin + offset);
    // A bLength below 2 must end the walk: with 0 the next call would land on the same descriptor
    // and the loops of the callers would never finish.
    if (descriptor->bLength < sizeof(Descriptor) || offset + descriptor->bLength > total) return nullptr;
    return descriptor;
}

const InterfaceDescriptor* getNextInterfaceDescriptor(const ConfigurationDescriptor* configuration,
                                                      const InterfaceDescriptor* current) {
    const Descriptor* at = reinterpret_cast<const Descriptor*>(current);
    while ((at = getNextDescriptor(configuration, at))) {
        // An interface descriptor too short for the struct is skipped, so callers can read every
        // field of the one returned. Alternate settings come back one by one, each having its own
        // descriptor.
        if (at->bDescriptorType == kDescriptorTypeInterface && at->bLength >= sizeof(InterfaceDescriptor))
            return reinterpret_cast<const InterfaceDescriptor*>(at);
    }
    return nullptr;
}

const EndpointDescriptor* getNextEndpointDescriptor(const ConfigurationDescriptor* configuration,
                                                    const InterfaceDescriptor* interface,
                                                    const EndpointDescriptor* current) {
    const Descriptor* at = current ? reinterpret_cast<const Descriptor*>(current)
                                   : reinterpret_cast<const Descriptor*>(interface);
    while ((at = getNextDescriptor(configuration, at))) {
        // Without this stop, endpoints of the next interface or alternate setting would be taken
        // for this one's.
        if (at->bDescriptorType == kDescriptorTypeInterface) return nullptr;
        if (at->bDescriptorType == kDescriptorTypeEndpoint && at->bLength >= sizeof(EndpointDescriptor))
            return reinterpret_cast<const EndpointDescriptor*>(at);
    }
    return nullptr;
}

const Descriptor* getNextAssociatedDescriptorWithType(const ConfigurationDescriptor* configuration,
                                                      const InterfaceDescriptor* interface,
                                                      const Descriptor* current, std::uint8_t type) {
    // Passing the previous result as `current` continues after it; nullptr starts right behind the
    // interface descriptor.
    const Descriptor* at = current ? current : reinterpret_cast<const Descriptor*>(interface);
    while ((at = getNextDescriptor(configuration, at))) {
        if (at->bDescriptorType == kDescriptorTypeInterface) return nullptr;
        // Only the two-byte header and bLength bytes are known to be inside the configuration, so
        // the caller must check bLength before casting to a larger struct.
        if (at->bDescriptorType == type) return at;
    }
    return nullptr;
}

bool IsWellFormedConfiguration(const std::uint8_t* bytes, std::size_t size) {
    if (size < sizeof(ConfigurationDescriptor)) return false;
    const auto* configuration = reinterpret_cast<const ConfigurationDescriptor*>(bytes);
    // wTotalLength may be smaller than `size`; bytes after it are ignored.
    if (configuration->bDescriptorType != kDescriptorTypeConfiguration ||
        configuration->bLength < sizeof(ConfigurationDescriptor) || configuration->wTotalLength > size ||
        configuration->wTotalLength < configuration->bLength)
        return false;
    std::size_t offset = configuration->bLength;
    while (offset < configuration->wTotalLength) {
        // A single leftover byte fails here: with wTotalLength 10 and a 9-byte header, 9 + 2
        // exceeds 10.
        if (offset + sizeof(Descriptor) > configuration->wTotalLength) return false;
        const std::uint8_t length = bytes[offset];
        if (length < sizeof(Descriptor) || offset + length > configuration->wTotalLength) return false;
        offset += length;
    }
    return true;
}

}  // namespace platform::kernel::StandardUSB

namespace platform::kernel {

namespace {

// Encodes one code point in one to four bytes, six bits in each continuation byte: U+20AC becomes
// E2 82 AC. It does not reject surrogates, so the caller replaces them first.
void AppendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

}  // namespace

std::string StringDescriptorText(const std::uint8_t* descriptor, std::size_t size) {
    std::string text;
    if (!descriptor || size < 2) return text;
    // A bLength of 0 or 1 leaves `end` below the first unit, and the text stays empty.
    const std::size_t end = std::min<std::size_t>(descriptor[0], size);
    std::size_t at = 2;
    // Needs both bytes of a unit, so an odd last byte is dropped.
    while (at + 1 < end) {
        std::uint32_t unit = descriptor[at] | (descriptor[at + 1] << 8);
        at += 2;
        if (unit >= 0xD800 && unit < 0xDC00 && at + 1 < end) {
            const std::uint32_t low = descriptor[at] | (descriptor[at + 1] << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                at += 2;
                // Each half of the pair gives ten bits: D83D DE00 yields 0x10000 + 0xF400 + 0x200
                // = U+1F600.
                AppendUtf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                continue;
            }
        }
        // Catches a low surrogate on its own and a high one without its partner. In the latter
        // case `at` has not moved past the following unit, which is then decoded by itself.
        if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;
        AppendUtf8(text, unit);
    }
    return text;
}

}  // namespace platform::kernel
