#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/LibusbBus.h"

// What a headset is, for every part of the system that decides whether to touch a device: the driver
// host before it opens one and its probe before it takes one, the udev rules (through
// corvane-headset-match) before they give a device's HID interface to the user at the seat.
namespace zyr {

struct UsbIdentity {
    std::uint16_t vendorId;
    std::uint16_t productId;
    bool operator==(const UsbIdentity&) const = default;
};

// Where the package installs the administrator's list of further headsets.
inline constexpr const char* kNamedHeadsetsPath = "/etc/corvane-updater/headsets";

// How a device presents itself, judged from the interfaces (setting 0) of its first configuration:
// - a headset in run-time mode has the Bluetooth HCI interface (0xE0/1/1) and a run-time DFU
//   interface (0xFE/1/1, or 0xFE/1/0 in DFU 1.0's numbering) beside something of a headset's own:
//   a HID interface (class 3) or an audio interface (class 1). A plain Bluetooth adapter has HCI, SCO
//   (another 0xE0/1/1) and DFU, and nothing of these. A device whose ids the administrator named has
//   HCI and run-time DFU, whatever else;
// - a chip in DFU mode has DFU interfaces and nothing else: one of protocol 2, or a single one of
//   protocol 0 (DFU 1.0 numbers both modes 0).
enum class HeadsetLayout { NotAHeadset, RunTime, DfuMode };
HeadsetLayout LayoutOfHeadset(const platform::kernel::UsbDeviceSummary& device,
                              const std::vector<UsbIdentity>& named);

// Whether the host serves the device: LayoutOfHeadset with the list the host took at its start
// (SetNamedHeadsets), or none.
bool IsHeadset(const platform::kernel::UsbDeviceSummary& device);
void SetNamedHeadsets(std::vector<UsbIdentity> named);
std::vector<UsbIdentity> NamedHeadsets();

// The ids and interfaces of a device from its descriptors as sysfs keeps them (the `descriptors`
// attribute: the device descriptor, then each configuration with all it holds); none when they are
// malformed.
std::optional<platform::kernel::UsbDeviceSummary> SummaryFromDescriptors(std::span<const std::uint8_t> bytes);

// The administrator's list: one "vendor:product" pair a line, four hexadecimal digits each, as lsusb
// shows them; "#" starts a comment. None, and why in `error`, at the first line that is none of these.
std::optional<std::vector<UsbIdentity>> ParseNamedHeadsets(std::string_view text, std::string* error);

// Whether a file with this status may name headsets: a regular file of root's that no one else may
// write to.
bool IsTrustedSettingFile(const struct stat& status);

// The list at `path`: empty when there is no file; none (and why) when it cannot be read, is not
// trusted or is not a list.
std::optional<std::vector<UsbIdentity>> LoadNamedHeadsets(const std::string& path, std::string* error);

}  // namespace zyr
