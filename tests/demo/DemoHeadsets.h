#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/UsbBus.h"
#include "sim/HeadsetConfig.h"
#include "sim/SimulatedHeadset.h"

// The headsets of the embedded world and what its demo catalogue says about them: a Kestrel 52
// (0a12:0001, DFU mode 0a12:ffff, the ids the driver matches) with firmware 1.1, to which the catalogue
// offers firmware 1.3.
namespace demo {

inline constexpr const char* kHeadsetName = "Kestrel 52";
inline constexpr const char* kServicePrefix = "/DeviceStorageService.svc/json/";
inline constexpr std::uint16_t kVendorId = 0x0A12;
inline constexpr std::uint16_t kRunTimeProductId = 0x0001;
inline constexpr std::uint16_t kDfuProductId = 0xFFFF;

// The n-th headset (from 0): its ids, its PS store (friendly name with its firmware version, a
// Bluetooth address of its own, its option keys) and the latencies of a real one.
sim::HeadsetConfig HeadsetConfigFor(int index);

// The DFU image of the offered firmware, with its file suffix and CRC.
std::vector<std::uint8_t> NewFirmwareImage();
// What a headset's flash holds once it has taken that image: the image without its file suffix.
std::vector<std::uint8_t> NewFirmwarePayload();

// What the offered firmware does to a headset, as the real image does: a headset that leaves the bus
// with it in its flash comes back named after its version, 1.3 unless told another.
class FirmwareNames final : public platform::kernel::UsbBus::Observer {
  public:
    explicit FirmwareNames(std::vector<std::shared_ptr<sim::SimulatedHeadset>> headsets);
    void OnUsbDeviceAttached(const std::shared_ptr<platform::kernel::UsbBusDevice>&) override {}
    void OnUsbDeviceDetached(const std::shared_ptr<platform::kernel::UsbBusDevice>&) override;
    // The catalogue offers the image under another version from now on.
    void SetVersion(std::string version);

  private:
    std::vector<std::shared_ptr<sim::SimulatedHeadset>> headsets_;
    std::vector<std::uint8_t> payload_;
    std::mutex mutex_;
    std::string version_ = "1.3";
};

}  // namespace demo
