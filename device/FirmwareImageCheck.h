#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class Catalogue;
class DeviceModel;
class Firmware;

// The checks of firmware images before anything holds them for an update: their CRC trailers, and the
// device a DFU file is made for, which its file suffix names (USB DFU 1.1).
namespace FirmwareImageCheck {

// The size of a DFU file's suffix (USB DFU 1.1).
constexpr std::size_t kSuffixSize = 16;

// A vendor and product id pair, as a core configuration lists a headset's.
using DeviceIds = std::pair<std::int64_t, std::int64_t>;

// The ids a DFU file's suffix names; 0xFFFF in either stands for any.
struct SuffixIds {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string ToString() const;  // "0a12:ffff"
};

// A DFU or erase image: its last 4 bytes hold the CRC of every byte before them.
bool IsImageCRCValid(const std::vector<std::uint8_t>& image);
// An external-flash image: its last 4 bytes hold the CRC of every byte but the last 16.
bool IsExternalFlashImageCRCValid(const std::vector<std::uint8_t>& image);

// The ids of a DFU file's suffix; none when the image ends in no DFU suffix.
std::optional<SuffixIds> ImageIds(const std::vector<std::uint8_t>& image);
// Whether a file with these suffix ids is made for a device of one of `devices`.
bool Fits(const SuffixIds& image, const std::set<DeviceIds>& devices);

// Adds the ids of every core configuration of `model`: its headsets in either mode.
void AddDevicesOf(const DeviceModel& model, std::set<DeviceIds>& devices);
// The headsets a catalogue firmware may be written to: in either mode (run-time and update mode), every
// core configuration of each model with a configuration that offers it. Empty when it is linked to none.
std::set<DeviceIds> DevicesOf(const Firmware& firmware);
// Every headset of a catalogue, in either mode: what a custom-firmware package may be made for.
std::set<DeviceIds> DevicesOf(const Catalogue& catalogue);

// Why a DFU or erase image, its CRC valid, cannot be written to a device of `devices`: it has no DFU
// suffix, or its suffix names another device. Empty when it can; with no devices known, only the suffix
// is looked at.
std::string WhyNotFor(const std::vector<std::uint8_t>& image, const std::set<DeviceIds>& devices);

}  // namespace FirmwareImageCheck
