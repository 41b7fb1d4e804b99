#pragma once

#include <memory>
#include <optional>
#include <vector>

class Firmware;
class ZyrDevice;

// A firmware the firmware checker chose for download or announcement, with the listed headsets it
// was chosen for: the value under "firmware" of "Instance_AnyFWVersionDetected".
struct FirmwareForDownload {
    std::shared_ptr<Firmware> CurrentFirmware;
    std::optional<std::vector<std::shared_ptr<ZyrDevice>>> AppropriateDevices;
};
