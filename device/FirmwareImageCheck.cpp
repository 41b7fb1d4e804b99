/*
 * Decides whether a firmware image is intact and which headsets it may go to. The CRC checks are
 * handed to the CRC class; the device check reads the vendor and product ids from the image's last
 * 16 bytes and compares them with a set of id pairs. DevicesOf() gathers that set from a
 * firmware's links or a whole catalogue, and WhyNotFor() joins both halves into a reason text,
 * empty when there is no objection.
 */
#include "device/FirmwareImageCheck.h"

#include <algorithm>

#include "foundation/GlobalDefinitions.h"
#include "model/Catalogue.h"
#include "model/CoreConfiguration.h"
#include "model/DeviceModel.h"
#include "model/Firmware.h"
#include "native/CRC.h"

namespace FirmwareImageCheck {

namespace {

// The suffix (kSuffixSize bytes): bcdDevice, idProduct, idVendor, bcdDFU, "UFD", bLength, dwCRC, in
// that order, little-endian.
constexpr std::uint16_t kAnyId = 0xFFFF;

// The caller makes sure that at + 1 is inside the image. The bytes 0x12, 0x0A give 0x0A12.
std::uint16_t WordAt(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

std::string SuffixIds::ToString() const { return Int::ToHexString(vendor) + ":" + Int::ToHexString(product); }

bool IsImageCRCValid(const std::vector<std::uint8_t>& image) { return CRC().IsCRCValid(image); }

bool IsExternalFlashImageCRCValid(const std::vector<std::uint8_t>& image) {
    return CRC().IsCRCValidEF(image);
}

std::optional<SuffixIds> ImageIds(const std::vector<std::uint8_t>& image) {
    // Without this test the subtraction below would wrap around for a short image.
    if (image.size() < kSuffixSize) return std::nullopt;
    const std::size_t suffix = image.size() - kSuffixSize;
    if (image[suffix + 8] != 'U' || image[suffix + 9] != 'F' || image[suffix + 10] != 'D' ||
        image[suffix + 11] < kSuffixSize)
        return std::nullopt;
    // The product id comes before the vendor id in the suffix, so offset 4 fills the first field
    // and offset 2 the second.
    return SuffixIds{WordAt(image, suffix + 4), WordAt(image, suffix + 2)};
}

bool Fits(const SuffixIds& image, const std::set<DeviceIds>& devices) {
    // Each id is matched on its own: vendor 0x0A12 with product 0xFFFF fits every listed product
    // of that vendor. An empty set fits nothing.
    return std::any_of(devices.begin(), devices.end(), [&](const DeviceIds& device) {
        return (image.vendor == kAnyId || image.vendor == device.first) &&
               (image.product == kAnyId || image.product == device.second);
    });
}

void AddDevicesOf(const DeviceModel& model, std::set<DeviceIds>& devices) {
    if (!model.CoreConfigurations) return;
    for (const CoreConfiguration* core : *model.CoreConfigurations)
        if (core) devices.emplace(core->VendorId, core->ProductId);
}

std::set<DeviceIds> DevicesOf(const Firmware& firmware) {
    std::set<DeviceIds> devices;
    if (!firmware.CoreConfigurations) return devices;
    for (const CoreConfiguration* core : *firmware.CoreConfigurations) {
        if (!core) continue;
        // The configuration's own ids are added even when it lists no models; the set drops the
        // repeats that the walk through the models brings.
        devices.emplace(core->VendorId, core->ProductId);
        if (!core->DeviceModels) continue;
        for (const DeviceModel* model : *core->DeviceModels)
            if (model) AddDevicesOf(*model, devices);
    }
    return devices;
}

std::set<DeviceIds> DevicesOf(const Catalogue& catalogue) {
    std::set<DeviceIds> devices;
    for (const CoreConfiguration* core : catalogue.Records<CoreConfiguration>())
        if (core) devices.emplace(core->VendorId, core->ProductId);
    return devices;
}

std::string WhyNotFor(const std::vector<std::uint8_t>& image, const std::set<DeviceIds>& devices) {
    const auto ids = ImageIds(image);
    if (!ids) return "has no DFU suffix";
    // The empty set is tested first because Fits() would refuse every image against it.
    if (!devices.empty() && !Fits(*ids, devices)) return "is for the device " + ids->ToString();
    return std::string();
}

}  // namespace FirmwareImageCheck
