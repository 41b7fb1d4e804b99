// SimpleDevice: the backup of its PS keys before an update, and their restore.
#include "device/Backup.h"
#include "device/SimpleDevice.h"
#include "foundation/Logger.h"
#include "model/Adk.h"
#include "model/DeviceModel.h"

std::shared_ptr<Backup> SimpleDevice::CreateBackup(const std::shared_ptr<Version>& fwVersion) {
    TraceScope trace("SimpleDevice", "CreateBackup");
    const auto adk = CurrentADK();
    const std::string path = DevicePathText();
    if (!IsPSKeysModeType() || path.empty() || !adk) {
        Logger::Debug("SimpleDevice CreateBackup(): incorrect mode type or transport, Mode = " +
                      Mode().ToString() + ", transport = " + path);
        Logger::Debug("SimpleDevice CreateBackup(): return null");
        return nullptr;
    }
    std::vector<BackupPSKey> keys;
    std::string listed;
    std::string unread;
    for (const std::int64_t key : adk->PSKeysToBackup().value_or(std::vector<std::int64_t>{})) {
        // A number no PS key has cannot be written back either.
        if (key < 0 || key > 0xFFFF) {
            Logger::Warn("SimpleDevice CreateBackup(): PS key " + std::to_string(key) + " is no 16-bit key");
            continue;
        }
        keys.emplace_back(static_cast<std::uint16_t>(key), ReadPSKey(key));
        listed += std::to_string(key) + "; ";
        if (!keys.back().Value) unread += std::to_string(key) + "; ";
    }
    const auto model = CurrentDeviceModel();
    auto backup = Backup::initWithBackupPSKeys(std::move(keys), model ? model->Name : std::nullopt, fwVersion,
                                               DeviceIdString());
    Logger::Debug(
        "SimpleDevice CreateBackup(): DeviceInternalName = " + backup->DeviceInternalName().value_or("") +
        ", FWVersion = " + (fwVersion ? fwVersion->ToString() : std::string()) +
        ", BackupPSKeys = " + listed);
    // The update goes on without what could not be read; a restore of this backup is told as failed.
    if (!unread.empty())
        Logger::Warn("SimpleDevice CreateBackup(): backup is incomplete, PS keys not read: " + unread);
    else
        Logger::Debug("SimpleDevice CreateBackup(): backup is successfully created");
    return backup;
}

bool SimpleDevice::Restore(const std::shared_ptr<Backup>& backup) {
    TraceScope trace("SimpleDevice", "Restore");
    const std::string path = DevicePathText();
    if (!IsPSKeysModeType() || path.empty() || !backup || !backup->BackupPSKeys()) {
        Logger::Debug("SimpleDevice Restore(): incorrect mode type or transport, Mode = " +
                      Mode().ToString() + ", transport = " + path);
        Logger::Debug("SimpleDevice Restore(): return false");
        return false;
    }
    // Another headset of the same model would get this one's pairings and settings.
    const std::string address = DeviceIdString();
    if (address.empty() || backup->DeviceIdString() != address) {
        Logger::Warn("SimpleDevice Restore(): the backup is of the headset " + backup->DeviceIdString() +
                     ", not of " + address + ", return false");
        return false;
    }
    bool allWritten = true;
    std::string uploaded;
    for (const BackupPSKey& entry : *backup->BackupPSKeys()) {
        uploaded += std::to_string(entry.PSKey) + "; ";
        if (entry.PSKey == 0) continue;
        // Without words the key could not be read at backup time: what it held then is unknown, so
        // it is not cleared now, and the settings are not all back.
        if (!entry.Value) {
            Logger::Warn("SimpleDevice Restore(): PS key " + std::to_string(entry.PSKey) +
                         " was not read at backup time, left as it is");
            allWritten = false;
            continue;
        }
        if (!WritePSKey(entry.PSKey, entry.Value)) {
            Logger::Warn("SimpleDevice Restore(): PS key " + std::to_string(entry.PSKey) +
                         " was not written");
            allWritten = false;
        }
    }
    Logger::Debug("SimpleDevice Restore(): pskeys uploaded: " + uploaded);
    if (!allWritten) {
        Logger::Debug("SimpleDevice Restore(): return false");
        return false;
    }
    Logger::Debug("SimpleDevice Restore(): backup is uploaded successfully");
    Logger::Debug("SimpleDevice Restore(): return true");
    return true;
}
