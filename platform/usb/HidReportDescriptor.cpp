/*
 * Walks a HID report descriptor item by item to gather what the HID properties need, and parses
 * port names from sysfs. Global items change a running state that later items use, and local
 * usages pile up until the next main item. Main items use both: a collection may take the primary
 * usage, and an input adds its bits to the total of the current report id. After the walk the
 * largest total becomes the report size in bytes. The port parser shares no state with this.
 */
#include "platform/usb/HidReportDescriptor.h"

#include <limits>
#include <map>

namespace platform::usb {

namespace {

enum ItemType : std::uint8_t { kMain = 0, kGlobal = 1, kLocal = 2 };

struct Globals {
    std::uint32_t usagePage = 0;
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint32_t reportId = 0;
};

}  // namespace

HidReportSummary SummariseReportDescriptor(std::span<const std::uint8_t> descriptor) {
    HidReportSummary summary;
    Globals globals;
    std::vector<Globals> stack;
    std::vector<std::uint32_t> usages;
    std::map<std::uint32_t, std::uint64_t> inputBits;  // per report id
    bool haveCollection = false;
    bool numbered = false;
    int depth = 0;

    std::size_t at = 0;
    while (at < descriptor.size()) {
        const std::uint8_t prefix = descriptor[at++];
        if (prefix == 0xFE) {  // a long item: its data size and tag follow; nothing here uses one
            if (at + 2 > descriptor.size()) break;
            const std::size_t size = descriptor[at];
            at += 2;
            if (size > descriptor.size() - at) break;
            at += size;
            continue;
        }
        // The low two bits give the data size, with 3 meaning 4 bytes, the next two the type and
        // the high four the tag. So 0x75 has 1 data byte, is global and has tag 7, which sets
        // reportSize.
        const std::size_t size = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
        if (size > descriptor.size() - at) break;
        std::uint32_t value = 0;
        // The lowest byte comes first: 0x01 0xFF gives 0xFF01.
        for (std::size_t i = 0; i < size; ++i)
            value |= static_cast<std::uint32_t>(descriptor[at + i]) << (8 * i);
        at += size;
        const std::uint8_t type = (prefix >> 2) & 0x03;
        const std::uint8_t tag = prefix >> 4;

        if (type == kGlobal) {
            switch (tag) {
                case 0x0:
                    globals.usagePage = value;
                    break;
                case 0x7:
                    globals.reportSize = value;
                    break;
                case 0x8:
                    globals.reportId = value;
                    numbered = true;
                    break;
                case 0x9:
                    globals.reportCount = value;
                    break;
                case 0xA:
                    stack.push_back(globals);
                    break;
                case 0xB:
                    // A pop without a push leaves the globals as they are.
                    if (!stack.empty()) {
                        globals = stack.back();
                        stack.pop_back();
                    }
                    break;
                default:
                    break;
            }
        } else if (type == kLocal) {
            // A usage of 4 bytes carries its own page in the high half.
            if (tag == 0x0) usages.push_back(size == 4 ? value : (globals.usagePage << 16) | value);
        } else if (type == kMain) {
            if (tag == 0xA) {  // collection
                // A top-level collection without a usage leaves haveCollection false, so a later
                // one may still supply the primary usage.
                if (depth == 0 && !haveCollection && !usages.empty()) {
                    // Usage 6 on page 1 was stored as 0x00010006 and splits back into 1 and 6.
                    summary.primaryUsagePage = usages.front() >> 16;
                    summary.primaryUsage = usages.front() & 0xFFFF;
                    haveCollection = true;
                }
                ++depth;
            } else if (tag == 0xC) {  // end collection
                if (depth > 0) --depth;
            } else if (tag == 0x8) {  // input
                // A device may declare more than can be counted: the sum stops at the top instead of
                // wrapping round to a small size.
                const std::uint64_t bits = std::uint64_t{globals.reportSize} * globals.reportCount;
                // Several input items may make up one report, so bits are summed per id; a new id
                // starts at 0.
                std::uint64_t& sum = inputBits[globals.reportId];
                sum = bits > std::numeric_limits<std::uint64_t>::max() - sum
                          ? std::numeric_limits<std::uint64_t>::max()
                          : sum + bits;
            }
            usages.clear();  // local items last until the next main item
        }
    }
    for (const auto& [id, bits] : inputBits) {
        // Rounded up without adding to bits first, which could wrap when the sum stands at its
        // top. 20 bits in a numbered descriptor give 2 + 1 + 1 = 4 bytes.
        const std::uint64_t bytes = bits / 8 + (bits % 8 != 0 ? 1 : 0) + (numbered ? 1 : 0);
        if (bytes > summary.maxInputReportSize)
            summary.maxInputReportSize =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 0xFFFFFFFF));
    }
    return summary;
}

std::optional<std::pair<std::uint8_t, std::vector<std::uint8_t>>> ParsePortPath(std::string_view name) {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    auto number = [](std::string_view digits, unsigned limit) -> std::optional<unsigned> {
        // At most three digits, so value cannot overflow; 999 still fails the limit below.
        if (digits.empty() || digits.size() > 3) return std::nullopt;
        unsigned value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > limit) return std::nullopt;
        return value;
    };
    auto bus = number(name.substr(0, dash), 255);
    if (!bus) return std::nullopt;
    std::vector<std::uint8_t> ports;
    std::string_view rest = name.substr(dash + 1);
    while (true) {
        const std::size_t dot = rest.find('.');
        // "1-2:1.0" fails here: the text up to the dot is "2:1", and the colon is not a digit. An
        // empty part, as in "1-2.", fails too.
        auto port = number(rest.substr(0, dot), 255);
        // Checked before the push, so seven ports pass and an eighth is refused.
        if (!port || ports.size() == 7) return std::nullopt;
        ports.push_back(static_cast<std::uint8_t>(*port));
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    return std::make_pair(static_cast<std::uint8_t>(*bus), std::move(ports));
}

}  // namespace platform::usb
