#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::usb {

// What the HID properties need from a report descriptor: the usage of the first top-level
// collection and the size of the largest input report (its report id byte included).
struct HidReportSummary {
    std::uint32_t primaryUsagePage = 0;
    std::uint32_t primaryUsage = 0;
    std::uint32_t maxInputReportSize = 0;
};

// Reads the items of a descriptor; a malformed one (an item running past the end) gives what was read
// before it.
HidReportSummary SummariseReportDescriptor(std::span<const std::uint8_t> descriptor);

// "1-2.3" (a USB device's name in sysfs) as bus 1, ports 2 and 3; none for other names ("usb1", "1-2:1.0").
std::optional<std::pair<std::uint8_t, std::vector<std::uint8_t>>> ParsePortPath(std::string_view name);

}  // namespace platform::usb
