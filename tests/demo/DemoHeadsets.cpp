/*
 * Builds the simulated headsets' starting configuration and the firmware image offered to them,
 * and renames a headset that has taken that image. The observer builds the payload once, at
 * construction, and compares it with each headset's flash on every detach. A match rewrites the
 * device name key with the current version.
 */
#include "tests/demo/DemoHeadsets.h"

#include <string>

#include "sim/BccmdResponder.h"
#include "tests/support/FirmwareImages.h"

namespace demo {

sim::HeadsetConfig HeadsetConfigFor(int index) {
    sim::HeadsetConfig config;
    config.vendorId = kVendorId;
    config.runTimeProductId = kRunTimeProductId;
    config.dfuProductId = kDfuProductId;
    // Index 0 gives 000000000001; the serial stays 12 digits long up to index 8.
    config.serialNumber = "00000000000" + std::to_string(index + 1);
    config.latencies = sim::Latencies::Realistic();
    config.psKeys[sim::kPsKeyBdAddr] = {static_cast<std::uint16_t>(0x3456 + index), 0x0012, 0x005B, 0x0002};
    config.psKeys[sim::kPsKeyDeviceName] = sim::NameWords(std::string(kHeadsetName) + " FW 1.1");
    config.psKeys[646] = {0x0001};  // multipoint on
    config.psKeys[647] = {0x0000};  // A2DP off
    config.psKeys[648] = {0x0002};  // button: redial
    config.psKeys[649] = {0x0001};  // voice prompts on
    config.firmware = testsupport::MakeDfuImage(96 * 1024, kVendorId, kDfuProductId, 11);
    // The driver serves it alone: a normal USB headset, no HID interface.
    config.editRunTimeLayout = sim::AudioInsteadOfHid;
    return config;
}

std::vector<std::uint8_t> NewFirmwareImage() {
    return testsupport::MakeDfuImage(192 * 1024, kVendorId, kDfuProductId, 13);
}

std::vector<std::uint8_t> NewFirmwarePayload() {
    auto payload = NewFirmwareImage();
    // OnUsbDeviceDetached compares the whole flash with this, so a leftover suffix byte would stop
    // the rename.
    payload.resize(payload.size() - 16);  // the flash holds the image without its file suffix
    return payload;
}

FirmwareNames::FirmwareNames(std::vector<std::shared_ptr<sim::SimulatedHeadset>> headsets)
    : headsets_(std::move(headsets)), payload_(NewFirmwarePayload()) {}

void FirmwareNames::OnUsbDeviceDetached(const std::shared_ptr<platform::kernel::UsbBusDevice>&) {
    std::lock_guard guard(mutex_);
    // Whichever device left, all headsets are checked; one with other firmware keeps its name.
    for (const auto& headset : headsets_)
        if (headset->Firmware() == payload_)
            headset->SetPsKey(sim::kPsKeyDeviceName,
                              sim::NameWords(std::string(kHeadsetName) + " FW " + version_));
}

// A name already written changes at a later detach, if the flash still matches.
void FirmwareNames::SetVersion(std::string version) {
    std::lock_guard guard(mutex_);
    version_ = std::move(version);
}

}  // namespace demo
