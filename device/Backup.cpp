/*
 * Holds a headset's PS keys in memory and limits how long they count as restorable. The factory
 * builds the object and starts a timer whose handler clears the availability flag; queries also
 * compare the clock with a deadline fixed at construction, so a late handler does not lengthen the
 * window. The mutex guards the version, the flag and the timer, while the keys, name, id and
 * deadline are const and are read without it.
 */
#include "device/Backup.h"

#include <algorithm>

#include "foundation/Logger.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"

std::shared_ptr<Backup> Backup::initWithBackupPSKeys(std::optional<std::vector<BackupPSKey>> backupPSKeys,
                                                     std::optional<std::string> deviceInternalName,
                                                     std::shared_ptr<Version> fwVersion,
                                                     std::string deviceIdString) {
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<Backup> backup(new Backup(std::move(backupPSKeys), std::move(deviceInternalName),
                                              std::move(fwVersion), std::move(deviceIdString)));
    // The creating thread may have no run loop of its own (a worker of a global queue): the timer
    // fires on the global queue.
    std::weak_ptr<Backup> weak = backup;
    // The backup owns the timer and the timer its handler; a strong reference in the handler would
    // close a cycle and keep the backup alive until the timer fired.
    auto timer = std::make_unique<platform::Timer>(
        platform::GlobalQueue(), std::chrono::seconds(kRestoreWindowSeconds), false, [weak] {
            if (auto alive = weak.lock()) alive->DeleteBackupTimer_Elapsed();
        });
    timer->Start();
    // The handler runs on another thread and takes the same member, so it is stored under the
    // lock.
    std::lock_guard guard(backup->mutex_);
    backup->deleteBackupTimer_ = std::move(timer);
    return backup;
}

Backup::Backup(std::optional<std::vector<BackupPSKey>> backupPSKeys,
               std::optional<std::string> deviceInternalName, std::shared_ptr<Version> fwVersion,
               std::string deviceIdString)
    : backupPSKeys_(std::move(backupPSKeys)),
      deviceInternalName_(std::move(deviceInternalName)),
      deviceIdString_(std::move(deviceIdString)),
      deadline_(platform::Now() + std::chrono::seconds(kRestoreWindowSeconds)),
      fwVersion_(std::move(fwVersion)) {}

// Defined here because the header only declares Timer, and unique_ptr needs the complete type to
// delete it.
Backup::~Backup() = default;

std::shared_ptr<Version> Backup::FWVersion() const {
    std::lock_guard guard(mutex_);
    return fwVersion_;
}

void Backup::MarkFWVersion(std::shared_ptr<Version> version) {
    std::lock_guard guard(mutex_);
    // Test and assignment share one lock, so of two concurrent callers with real versions only the
    // first has its version kept.
    if (Version::IsNullOrEmpty(fwVersion_)) fwVersion_ = std::move(version);
}

bool Backup::IsComplete() const {
    // No list at all counts as incomplete, whereas a list that is present but empty counts as
    // complete.
    if (!backupPSKeys_) return false;
    return std::all_of(backupPSKeys_->begin(), backupPSKeys_->end(),
                       [](const BackupPSKey& key) { return key.Value.has_value(); });
}

std::vector<std::uint16_t> Backup::MissingPSKeys() const {
    std::vector<std::uint16_t> missing;
    // Without a list the result is empty too, so an empty result alone does not prove a complete
    // backup; IsComplete tells the two apart.
    for (const BackupPSKey& key : backupPSKeys_.value_or(std::vector<BackupPSKey>{}))
        if (!key.Value) missing.push_back(key.PSKey);
    return missing;
}

bool Backup::IsRestoreAvailable() const {
    std::lock_guard guard(mutex_);
    return isRestoreAvailable_ && platform::Now() < deadline_;
}

void Backup::DeleteBackupTimer_Elapsed() {
    if (Logger::IsEnabled(LogLevels::Debug))
        Logger::Debug("Backup DeleteBackupTimer_Elapsed(): TIMERS - Stop deleteBackupTimer");
    // The timer is moved out under the lock and stopped after its release, so Stop never runs with
    // the mutex held. A second call finds no timer and changes nothing.
    std::unique_ptr<platform::Timer> timer;
    {
        std::lock_guard guard(mutex_);
        timer = std::move(deleteBackupTimer_);
        isRestoreAvailable_ = false;
    }
    if (timer) timer->Stop();
}
