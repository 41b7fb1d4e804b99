/*
 * Decides from a device's USB interfaces whether it counts as a headset, and reads the list of ids
 * that widens the rule. LoadNamedHeadsets checks and reads the file and ParseNamedHeadsets turns
 * its text into id pairs; SetNamedHeadsets stores such a list for the process. IsHeadset applies
 * LayoutOfHeadset with the stored list, while LayoutOfHeadset itself uses just its arguments.
 * SummaryFromDescriptors builds the same device summary from raw descriptor bytes. The stored list
 * is shared state behind namedMutex, so until it is set IsHeadset goes by the interfaces alone.
 */
#include "driver/HeadsetRule.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace zyr {

using platform::kernel::UsbDeviceSummary;

namespace {

constexpr std::uint8_t kClassAudio = 0x01;
constexpr std::uint8_t kClassHid = 0x03;
constexpr std::uint8_t kClassWireless = 0xE0;
constexpr std::uint8_t kClassApplication = 0xFE;
constexpr std::uint8_t kSubClassDfu = 0x01;
constexpr std::size_t kLargestList = 64 * 1024;

std::mutex namedMutex;
// Callers hold namedMutex for as long as they use the returned reference.
std::vector<UsbIdentity>& Named() {
    static std::vector<UsbIdentity> named;
    return named;
}

bool IsDfu(const UsbDeviceSummary::Interface& interface) {
    return interface.interfaceClass == kClassApplication && interface.subClass == kSubClassDfu;
}

// Dropping the carriage return as well lets a list with CRLF line ends parse.
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Takes exactly four digits, with no prefix or spaces. Each digit shifts the value by four bits:
// "0a12" goes 0, 0xa, 0xa1, 0xa12.
std::optional<std::uint16_t> Hex4(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    std::uint16_t value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = static_cast<std::uint16_t>(value << 4 | digit);
    }
    return value;
}

// "/etc/x/list" gives "/etc/x", "/list" gives "/", and a bare "list" gives ".", the current
// directory.
std::string Folder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

HeadsetLayout LayoutOfHeadset(const UsbDeviceSummary& device, const std::vector<UsbIdentity>& named) {
    const auto& interfaces = device.interfaces;
    if (interfaces.empty()) return HeadsetLayout::NotAHeadset;

    // DFU mode: the boot loader shows its DFU interface and nothing else (DFU 1.1, 4.2).
    if (std::all_of(interfaces.begin(), interfaces.end(), IsDfu)) {
        // A lone DFU interface of protocol 1 is refused here, as are two of protocol 0; one of
        // protocol 2 is enough whatever the others are.
        const bool protocolTwo = std::any_of(interfaces.begin(), interfaces.end(),
                                             [](const auto& interface) { return interface.protocol == 2; });
        const bool dfu10 = interfaces.size() == 1 && interfaces[0].protocol == 0;
        return protocolTwo || dfu10 ? HeadsetLayout::DfuMode : HeadsetLayout::NotAHeadset;
    }

    // The three findings may come from interfaces in any order; those that match no branch are
    // ignored.
    bool hci = false, runTimeDfu = false, headsetFunction = false;
    for (const auto& interface : interfaces) {
        if (interface.interfaceClass == kClassWireless && interface.subClass == 1 && interface.protocol == 1)
            hci = true;
        else if (IsDfu(interface) && (interface.protocol == 1 || interface.protocol == 0))
            runTimeDfu = true;
        else if (interface.interfaceClass == kClassHid || interface.interfaceClass == kClassAudio)
            headsetFunction = true;
    }
    if (!hci || !runTimeDfu) return HeadsetLayout::NotAHeadset;
    // Being listed replaces only the HID or audio interface. A listed device without HCI or
    // run-time DFU has already been turned away above.
    const bool listed =
        std::find(named.begin(), named.end(), UsbIdentity{device.vendorId, device.productId}) != named.end();
    return headsetFunction || listed ? HeadsetLayout::RunTime : HeadsetLayout::NotAHeadset;
}

bool IsHeadset(const UsbDeviceSummary& device) {
    std::lock_guard guard(namedMutex);
    return LayoutOfHeadset(device, Named()) != HeadsetLayout::NotAHeadset;
}

void SetNamedHeadsets(std::vector<UsbIdentity> named) {
    std::lock_guard guard(namedMutex);
    Named() = std::move(named);
}

std::vector<UsbIdentity> NamedHeadsets() {
    std::lock_guard guard(namedMutex);
    return Named();
}

std::optional<UsbDeviceSummary> SummaryFromDescriptors(std::span<const std::uint8_t> bytes) {
    // A device descriptor is 18 bytes long and of type 1; the loop below starts right behind it.
    if (bytes.size() < 18 || bytes[0] != 18 || bytes[1] != 1) return std::nullopt;
    UsbDeviceSummary summary;
    // Descriptor fields are little-endian: the bytes 12 0a make 0x0a12.
    summary.vendorId = static_cast<std::uint16_t>(bytes[8] | bytes[9] << 8);
    summary.productId = static_cast<std::uint16_t>(bytes[10] | bytes[11] << 8);
    int configurations = 0;
    for (std::size_t at = 18; at < bytes.size();) {
        const std::uint8_t length = bytes[at];
        // A length below 2 could not cover the type byte, and a length of 0 would keep the loop in
        // place forever. The second test keeps the reads inside the buffer.
        if (length < 2 || at + length > bytes.size()) return std::nullopt;
        const std::uint8_t type = bytes[at + 1];
        // Type 2 is a configuration descriptor. Whatever follows the second one is neither read
        // nor checked.
        if (type == 2 && ++configurations > 1) break;  // the first configuration only
        // Type 4 is an interface descriptor. Counting setting 0 alone gives one entry for an
        // interface that has several alternate settings.
        if (type == 4 && configurations == 1) {
            if (length < 9) return std::nullopt;
            if (bytes[at + 3] == 0)  // setting 0
                summary.interfaces.push_back({bytes[at + 2], bytes[at + 5], bytes[at + 6], bytes[at + 7]});
        }
        at += length;
    }
    return summary;
}

std::optional<std::vector<UsbIdentity>> ParseNamedHeadsets(std::string_view text, std::string* error) {
    std::vector<UsbIdentity> named;
    int number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Blank and comment lines are counted too, so the number in the error is the line's place
        // in the file.
        ++number;
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = Trim(line);
        if (line.empty()) continue;
        const auto colon = line.find(':');
        const auto vendor = colon == std::string_view::npos ? std::nullopt : Hex4(line.substr(0, colon));
        // The split is at the first colon, so "0a12:0001:2" leaves six characters for the product
        // and fails, as does a space beside the colon.
        const auto product = colon == std::string_view::npos ? std::nullopt : Hex4(line.substr(colon + 1));
        if (!vendor || !product) {
            if (error)
                *error = "line " + std::to_string(number) +
                         " is not a vendor:product pair (like 0a12:0001): " + std::string(line);
            return std::nullopt;
        }
        named.push_back({*vendor, *product});
    }
    return named;
}

bool IsTrustedSettingFile(const struct stat& status) {
    // Mode 0644 passes; 0664 fails on the group's write bit.
    return S_ISREG(status.st_mode) && status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::vector<UsbIdentity>> LoadNamedHeadsets(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<std::vector<UsbIdentity>> {
        if (error) *error = path + ": " + why;
        return std::nullopt;
    };
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open from waiting on a FIFO before the file type is known.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // A missing file means that no further headsets are named, which is different from a list
        // that fails to load.
        if (errno == ENOENT) return std::vector<UsbIdentity>{};
        return fail(std::strerror(errno));
    }
    struct stat status {};
    struct stat folder {};
    std::string text;
    // fstat looks at the file already open, so the check and the read concern the same file even
    // if the path changes in between.
    bool trusted = ::fstat(fd, &status) == 0 && IsTrustedSettingFile(status);
    // Nor may anyone but root put another file in its place.
    trusted = trusted && ::stat(Folder(path).c_str(), &folder) == 0 && folder.st_uid == 0 &&
              (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (trusted) {
        char chunk[4096];
        ssize_t n;
        // Reading ends soon after the text passes 64 KiB, so a huge file is not taken into memory
        // whole; the size test below then refuses it.
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0 && text.size() <= kLargestList)
            text.append(chunk, static_cast<std::size_t>(n));
        if (n < 0) {
            ::close(fd);
            return fail(std::strerror(errno));
        }
    }
    ::close(fd);
    if (!trusted) return fail("not a file of root's that only root may change");
    if (text.size() > kLargestList) return fail("longer than 64 KiB");
    std::string why;
    auto named = ParseNamedHeadsets(text, &why);
    if (!named) return fail(why);
    return named;
}

}  // namespace zyr
