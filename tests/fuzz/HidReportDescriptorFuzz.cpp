// Fuzzes the HID report descriptor reader with what a device may hand over: whatever the items, it
// stops at the end, reads the same twice, and a report too large to count stays the largest one.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/usb/HidReportDescriptor.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzz::Check;

// Whether the items end exactly where the descriptor does (so that items added after it are read
// as items of their own).
bool EndsWithAnItem(std::span<const std::uint8_t> descriptor) {
    std::size_t at = 0;
    while (at < descriptor.size()) {
        const std::uint8_t prefix = descriptor[at++];
        std::size_t size = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
        if (prefix == 0xFE) {
            if (at + 2 > descriptor.size()) return false;
            size = descriptor[at] + std::size_t{2};
        }
        if (size > descriptor.size() - at) return false;
        at += size;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> descriptor(data, size);
    const auto summary = platform::usb::SummariseReportDescriptor(descriptor);
    const auto again = platform::usb::SummariseReportDescriptor(descriptor);
    Check(summary.primaryUsagePage == again.primaryUsagePage && summary.primaryUsage == again.primaryUsage &&
          summary.maxInputReportSize == again.maxInputReportSize);

    if (EndsWithAnItem(descriptor)) {
        // 2^64 more input bits for the report the descriptor ends in: four inputs of 2^31 fields of
        // 2^31 bits each.
        std::vector<std::uint8_t> grown(data, data + size);
        grown.insert(grown.end(), {0x77, 0x00, 0x00, 0x00, 0x80, 0x97, 0x00, 0x00, 0x00, 0x80});
        for (int i = 0; i < 4; ++i)
            grown.insert(grown.end(), {0x81, 0x02});
        Check(platform::usb::SummariseReportDescriptor(grown).maxInputReportSize == 0xFFFFFFFFu);
    }
    return 0;
}
