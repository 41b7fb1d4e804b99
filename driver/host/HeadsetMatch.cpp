// corvane-headset-match: whether a device is a headset that the driver host serves, by the host's own
// rule, for the udev rules. Given the sysfs path of a USB device or of anything below it (an
// interface, a hidraw node), it judges the USB device above from the descriptors the kernel keeps:
// exit status 0 for a headset, 1 for any other device, 2 when it was called wrongly.

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/HeadsetRule.h"

namespace {

constexpr std::size_t kLargestDescriptors = 64 * 1024;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    std::uint8_t chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0 && bytes.size() <= kLargestDescriptors)
        bytes.insert(bytes.end(), chunk, chunk + n);
    ::close(fd);
    if (n < 0) bytes.clear();
    return bytes;
}

// The USB device at or above `path`: the first folder on the way up with the device's descriptors.
std::string UsbDeviceAbove(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return {};
    std::string folder = resolved;
    while (folder.size() > 1) {
        if (Exists(folder + "/descriptors") && Exists(folder + "/idVendor")) return folder;
        folder.resize(folder.find_last_of('/'));
        if (folder.empty()) break;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("usage: corvane-headset-match SYSFS_PATH [LIST]\n", stderr);
        return 2;
    }
    const std::string device = UsbDeviceAbove(argv[1]);
    if (device.empty()) return 1;
    const auto summary = zyr::SummaryFromDescriptors(ReadAll(device + "/descriptors"));
    if (!summary) return 1;
    std::string error;
    auto named = zyr::LoadNamedHeadsets(argc == 3 ? argv[2] : zyr::kNamedHeadsetsPath, &error);
    if (!named) {
        std::fprintf(stderr, "corvane-headset-match: %s; no device named there is taken\n", error.c_str());
        named.emplace();
    }
    return zyr::LayoutOfHeadset(*summary, *named) == zyr::HeadsetLayout::NotAHeadset ? 1 : 0;
}
