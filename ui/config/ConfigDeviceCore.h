#pragma once

#include <memory>
#include <optional>
#include <string>

class Backup;
class SimpleDevice;

// The device core's writing operations that the window calls: one setting through the headset's
// configuration rules, the warm reset, and the restore of the backup the core offers for a headset.
namespace configdevice {

bool ApplyConfiguration(SimpleDevice& headset, const std::string& key,
                        const std::optional<std::string>& textField, const std::string& subKey,
                        const std::string& subType);
bool ResetDevice(SimpleDevice& headset);
// The backup the window offers and restores for the headset; none when there is none.
std::shared_ptr<Backup> RestorableBackup(const SimpleDevice& headset);
bool Restore(SimpleDevice& headset, const std::shared_ptr<Backup>& backup);

}  // namespace configdevice
