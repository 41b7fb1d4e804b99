// corvane-headset-match: whether a hidraw node is a headset's own, for the udev rules. Given the sysfs
// path of a hidraw node, it takes the node only when its HID device sits directly on one of a USB
// device's own interfaces of class 3, and judges that device by the driver host's rule from the
// descriptors the kernel keeps. A HID device further down is not the device's, though a USB device is
// above it too: a keyboard paired over a headset's Bluetooth, a device a HID driver made on another.
// Exit status 0 for a headset's node, 1 for any other, 2 when it was called wrongly.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "driver/HeadsetRule.h"

namespace {

constexpr std::size_t kLargestDescriptors = 64 * 1024;

std::vector<std::uint8_t> ReadAll(const std::string& path, std::size_t largest) {
    std::vector<std::uint8_t> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    std::uint8_t chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0 && bytes.size() <= largest)
        bytes.insert(bytes.end(), chunk, chunk + n);
    ::close(fd);
    if (n < 0) bytes.clear();
    return bytes;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string Parent(const std::string& folder) {
    const auto slash = folder.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : folder.substr(0, slash);
}

std::string_view Name(std::string_view folder) { return folder.substr(folder.find_last_of('/') + 1); }

// What the kernel files the device under, by its `subsystem` link: "class/hidraw", "bus/hid", "bus/usb".
std::string SubsystemOf(const std::string& folder) {
    const std::string target = RealPath(folder + "/subsystem");
    const std::string kind = Parent(target);
    if (kind.empty()) return {};
    return std::string(Name(kind)) + "/" + std::string(Name(target));
}

// The first line of a sysfs attribute.
std::string Attribute(const std::string& folder, const std::string& name) {
    const auto bytes = ReadAll(folder + "/" + name, 4096);
    std::string text(bytes.begin(), bytes.end());
    return text.substr(0, text.find('\n'));
}

// The value of `key` in the device's `uevent`.
std::string EventValue(const std::string& folder, const std::string& key) {
    const auto bytes = ReadAll(folder + "/uevent", 16 * 1024);
    const std::string text(bytes.begin(), bytes.end());
    const std::string wanted = key + "=";
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, wanted.size(), wanted) == 0)
            return text.substr(at + wanted.size(), end - at - wanted.size());
        at = end + 1;
    }
    return {};
}

// The USB device whose own HID interface carries the hidraw node at `path`: node -> its HID device on
// the USB bus (whose name the kernel starts with the bus, 0003) -> a USB interface of class 3 -> the USB
// device; none when sysfs shows anything else on the way.
std::string UsbDeviceOfHidNode(const std::string& path) {
    const std::string node = RealPath(path);
    if (node.empty() || SubsystemOf(node) != "class/hidraw") return {};
    const std::string hid = Parent(Parent(node));
    if (Name(Parent(node)) != "hidraw" || hid.empty() || RealPath(node + "/device") != hid) return {};
    if (SubsystemOf(hid) != "bus/hid" || !Name(hid).starts_with("0003:")) return {};
    const std::string interface = Parent(hid);
    if (interface.empty() || SubsystemOf(interface) != "bus/usb" ||
        EventValue(interface, "DEVTYPE") != "usb_interface" ||
        Attribute(interface, "bInterfaceClass") != "03")
        return {};
    const std::string device = Parent(interface);
    if (device.empty() || SubsystemOf(device) != "bus/usb" || EventValue(device, "DEVTYPE") != "usb_device")
        return {};
    return device;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("usage: corvane-headset-match SYSFS_PATH [LIST]\n", stderr);
        return 2;
    }
    const std::string device = UsbDeviceOfHidNode(argv[1]);
    if (device.empty()) return 1;
    const auto summary = zyr::SummaryFromDescriptors(ReadAll(device + "/descriptors", kLargestDescriptors));
    if (!summary) return 1;
    std::string error;
    auto named = zyr::LoadNamedHeadsets(argc == 3 ? argv[2] : zyr::kNamedHeadsetsPath, &error);
    if (!named) {
        std::fprintf(stderr, "corvane-headset-match: %s; no device named there is taken\n", error.c_str());
        named.emplace();
    }
    return zyr::LayoutOfHeadset(*summary, *named) == zyr::HeadsetLayout::NotAHeadset ? 1 : 0;
}
