// Transitional: the device core of this tree cannot write settings, reset a headset or keep backups
// yet, so every writing operation reports failure. Replaced by the core's own calls.
#include "ui/config/ConfigDeviceCore.h"

#include "foundation/Logger.h"

namespace configdevice {

bool ApplyConfiguration(SimpleDevice&, const std::string& key, const std::optional<std::string>&,
                        const std::string&, const std::string&) {
    Logger::Warn("ConfigViewController: the device core cannot apply " + key);
    return false;
}

bool ResetDevice(SimpleDevice&) {
    Logger::Warn("ConfigViewController: the device core cannot reset the headset");
    return false;
}

std::shared_ptr<Backup> RestorableBackup(const SimpleDevice&) { return nullptr; }

bool Restore(SimpleDevice&, const std::shared_ptr<Backup>&) { return false; }

}  // namespace configdevice
