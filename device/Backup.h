#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Version.h"
#include "platform/dispatch/Clock.h"

namespace platform {
class Timer;
}

// One backed-up PS key: its number and its words as read; no words when the read failed.
class BackupPSKey {
  public:
    BackupPSKey(std::uint16_t psKey, std::optional<std::vector<std::uint16_t>> value)
        : PSKey(psKey), Value(std::move(value)) {}

    std::uint16_t PSKey;
    std::optional<std::vector<std::uint16_t>> Value;
};

// An in-memory copy of a headset's PS keys taken before a firmware update, marked with the device
// model's name, the firmware version the update installs and the headset's Bluetooth address. It can
// be restored for 86 400 s after it was made; then its deletion timer clears IsRestoreAvailable (the
// keys stay). Nothing of it is ever written to a file. A key that could not be read is kept without
// words: the backup is then incomplete, and no restore of it brings every setting back.
//
// Safe to use from any thread.
class Backup : public std::enable_shared_from_this<Backup> {
  public:
    static constexpr std::int64_t kRestoreWindowSeconds = 86400;

    // Restorable at once; the deletion timer runs on the clock from now.
    static std::shared_ptr<Backup> initWithBackupPSKeys(std::optional<std::vector<BackupPSKey>> backupPSKeys,
                                                        std::optional<std::string> deviceInternalName,
                                                        std::shared_ptr<Version> fwVersion,
                                                        std::string deviceIdString = {});
    ~Backup();
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    const std::optional<std::vector<BackupPSKey>>& BackupPSKeys() const { return backupPSKeys_; }
    const std::optional<std::string>& DeviceInternalName() const { return deviceInternalName_; }
    std::shared_ptr<Version> FWVersion() const;
    // A backup taken before the version it goes with was known (an update with custom firmware, whose
    // version the headset tells only once it runs it) is marked with it afterwards; a version it has
    // already stays.
    void MarkFWVersion(std::shared_ptr<Version> version);
    // Every backed-up key was read.
    bool IsComplete() const;
    // The keys that could not be read, in backup order: what a restore of this backup cannot bring back.
    std::vector<std::uint16_t> MissingPSKeys() const;
    // The words of PS key 1 of the headset it was taken from, as SimpleDevice::DeviceIdString gives
    // them; a backup goes back to that headset only.
    const std::string& DeviceIdString() const { return deviceIdString_; }
    // True from creation until the deletion timer's time has come; never true again.
    bool IsRestoreAvailable() const;

    void DeleteBackupTimer_Elapsed();

  private:
    Backup(std::optional<std::vector<BackupPSKey>> backupPSKeys,
           std::optional<std::string> deviceInternalName, std::shared_ptr<Version> fwVersion,
           std::string deviceIdString);

    const std::optional<std::vector<BackupPSKey>> backupPSKeys_;
    const std::optional<std::string> deviceInternalName_;
    const std::string deviceIdString_;
    // Also read by IsRestoreAvailable, so the flag is right at the moment the clock reaches it, before
    // the timer's handler has had its turn.
    const platform::TimePoint deadline_;

    mutable std::mutex mutex_;
    std::shared_ptr<Version> fwVersion_;
    bool isRestoreAvailable_ = true;
    std::unique_ptr<platform::Timer> deleteBackupTimer_;
};
