// Fuzzes what a device sends as its configuration and string descriptors, walked as the kit and the
// driver walk them: only a well-formed configuration is walked, every descriptor a walk stops at lies
// whole inside wTotalLength, every walk ends, and a string descriptor becomes valid UTF-8.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/kernel/UsbDescriptors.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzz::Check;
using fuzz::IsUtf8;
using namespace platform::kernel::StandardUSB;

// The descriptor lies whole inside [begin, end) and is at least `minimum` bytes long.
void CheckInside(const void* descriptor, std::size_t minimum, const std::uint8_t* begin,
                 const std::uint8_t* end) {
    const auto* at = static_cast<const std::uint8_t*>(descriptor);
    Check(at >= begin && at + 2 <= end);
    Check(at[0] >= minimum && at + at[0] <= end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Check(IsUtf8(platform::kernel::StringDescriptorText(data, size)));

    if (!IsWellFormedConfiguration(data, size)) return 0;
    // Exactly wTotalLength bytes of their own, so that a read past them is caught.
    const auto* header = reinterpret_cast<const ConfigurationDescriptor*>(data);
    const std::size_t total = header->wTotalLength;
    auto bytes = std::make_unique<std::uint8_t[]>(total);
    std::memcpy(bytes.get(), data, total);
    const std::uint8_t* end = bytes.get() + total;
    const auto* configuration = reinterpret_cast<const ConfigurationDescriptor*>(bytes.get());

    std::size_t steps = 0;
    for (const Descriptor* at = getNextDescriptor(configuration, nullptr); at;
         at = getNextDescriptor(configuration, at)) {
        CheckInside(at, sizeof(Descriptor), bytes.get(), end);
        Check(++steps <= total / 2);
    }
    for (const InterfaceDescriptor* interface = getNextInterfaceDescriptor(configuration, nullptr); interface;
         interface = getNextInterfaceDescriptor(configuration, interface)) {
        CheckInside(interface, sizeof(InterfaceDescriptor), bytes.get(), end);
        Check(interface->bDescriptorType == kDescriptorTypeInterface);
        for (const EndpointDescriptor* endpoint =
                 getNextEndpointDescriptor(configuration, interface, nullptr);
             endpoint; endpoint = getNextEndpointDescriptor(configuration, interface, endpoint)) {
            CheckInside(endpoint, sizeof(EndpointDescriptor), bytes.get(), end);
            Check(endpoint->bDescriptorType == kDescriptorTypeEndpoint);
            (void)getEndpointDirection(endpoint);
            (void)getEndpointType(endpoint);
            (void)getEndpointMaxPacketSize(endpoint);
            Check(++steps <= total);
        }
        // Class descriptors of the interface (the DFU functional descriptor among them).
        for (const Descriptor* extra =
                 getNextAssociatedDescriptorWithType(configuration, interface, nullptr, 0x21);
             extra; extra = getNextAssociatedDescriptorWithType(configuration, interface, extra, 0x21)) {
            CheckInside(extra, sizeof(Descriptor), bytes.get(), end);
            Check(++steps <= total);
        }
    }
    return 0;
}
