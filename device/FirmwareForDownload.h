#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

class Firmware;
class ZyrDevice;

// A firmware chosen for the attached headsets, with the device-list entries it was chosen for (in the
// order they were found, each once). The value under "firmware" of "Instance_AnyFWVersionDetected";
// the firmware record is the catalogue's own, so images stored into it are seen everywhere.
class FirmwareForDownload {
  public:
    FirmwareForDownload(std::shared_ptr<Firmware> firmware, std::shared_ptr<ZyrDevice> device)
        : CurrentFirmware(std::move(firmware)), appropriateDevices_{std::move(device)} {}

    const std::shared_ptr<Firmware> CurrentFirmware;

    std::vector<std::shared_ptr<ZyrDevice>> AppropriateDevices() const {
        std::lock_guard lock(mutex_);
        return appropriateDevices_;
    }
    // Adds the entry unless it is there already.
    void AddDevice(const std::shared_ptr<ZyrDevice>& device) {
        std::lock_guard lock(mutex_);
        if (std::find(appropriateDevices_.begin(), appropriateDevices_.end(), device) ==
            appropriateDevices_.end())
            appropriateDevices_.push_back(device);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ZyrDevice>> appropriateDevices_;
};
