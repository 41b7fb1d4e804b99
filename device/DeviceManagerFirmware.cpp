// DeviceManager: firmware the checker found, the clean-up of downloaded images, the settings-reset
// test and the backups.
#include <algorithm>
#include <limits>
#include <utility>

#include "device/Backup.h"
#include "device/DeviceManager.h"
#include "device/FirmwareForDownload.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "model/ApplicationSettings.h"
#include "model/CoreConfiguration.h"
#include "model/DeviceModel.h"
#include "model/Firmware.h"
#include "native/DevicePropertiesClass.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "service/FWServerData.h"

namespace {

// Matches firmware announced by the checker to the listed headsets by port location, and clears
// downloaded images on a timer. The two meet in the headset's current firmware: what the
// notification handler assigns is what the clean-up later spares. The clean-up timer fires once
// and each run arms the next, so the cycle needs one first call to ArmDeleteNewFWTimer. The backup
// list and the timer pointer are read and replaced under mutex_. The settings-reset test only
// looks at the states the headsets are in.
std::string VersionText(const Firmware& firmware) {
    const auto version = firmware.VersionData();
    return version && version->StringVersion ? *version->StringVersion : std::string();
}

}  // namespace

// --- Backups

std::vector<std::shared_ptr<Backup>> DeviceManager::BackupList() const {
    std::lock_guard guard(mutex_);
    return backupList_;
}

// Replaces the whole list and, unlike AddBackup, lets null entries through, so readers must check
// each entry.
void DeviceManager::SetBackupList(std::vector<std::shared_ptr<Backup>> backups) {
    std::lock_guard guard(mutex_);
    backupList_ = std::move(backups);
}

void DeviceManager::AddBackup(std::shared_ptr<Backup> backup) {
    if (!backup) return;
    std::lock_guard guard(mutex_);
    backupList_.push_back(std::move(backup));
}

// Finds the backup added last that fits the headset's model, installed version and identifier. It
// works on the copy from BackupList, so mutex_ is not held while the backups are questioned.
std::shared_ptr<Backup> DeviceManager::RestorableBackup(const SimpleDevice& device) const {
    const auto model = device.CurrentDeviceModel();
    const auto version = device.FWVersion();
    const std::string address = device.DeviceIdString();
    // A headset that cannot be fully identified gets no backup. Without the address test, an empty
    // identifier would equal the empty one of some backup.
    if (!model || !model->Name || !version || address.empty()) return nullptr;
    const auto backups = BackupList();
    // Backups are appended, so walking backwards meets the latest first: with fitting backups at
    // positions 0 and 2, the one at 2 is returned.
    for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
        const auto& backup = *it;
        if (backup && backup->IsRestoreAvailable() && backup->DeviceInternalName() == model->Name &&
            Version::IsVersionsEqual(backup->FWVersion(), version) && backup->DeviceIdString() == address)
            return backup;
    }
    return nullptr;
}

// --- The two-step decision

bool DeviceManager::Is2StepDFUProcess(const std::shared_ptr<Version>& currentVersion,
                                      const std::shared_ptr<Firmware>& firmware) const {
    // Without a checks hook the update counts as a one-step one.
    const auto checks = FirmwareChecksHook();
    return checks && checks->IsTwoStepUpdate(currentVersion, firmware);
}

// --- Firmware found by the checker

void DeviceManager::Instance_AnyFWVersionDetected(const platform::Notification& notification) {
    const auto* value = notification.Get<std::shared_ptr<FirmwareForDownload>>("firmware");
    if (!value || !*value || !(*value)->CurrentFirmware) return;
    const auto& found = **value;
    const auto& firmware = found.CurrentFirmware;
    const auto appropriateDevices = found.AppropriateDevices();
    // Yields no value when the entry, its headset or the record is missing, so a null entry in
    // either list is passed over before it is dereferenced.
    const auto locationOf = [](const std::shared_ptr<ZyrDevice>& entry) -> std::optional<std::int64_t> {
        const auto device = entry ? entry->SimpDevice() : nullptr;
        const auto record = device ? device->DeviceProperties() : nullptr;
        if (!record) return std::nullopt;
        return record->LocationId();
    };
    // Example for a firmware 2.1 without images: a headset on 2.0 is skipped, one on 2.1 gets it
    // assigned, and with MultipleOption on neither does. With images present the installed version
    // is not compared here.
    const bool withoutImages = Firmware::IsFirmwareNull(firmware);
    for (const auto& listed : ZyrDevices()) {
        const auto location = locationOf(listed);
        if (!location) continue;
        const auto device = listed->SimpDevice();
        for (const auto& appropriate : appropriateDevices) {
            // The listed headset's location is known to hold a value here, so an appropriate
            // device without a record can never match it.
            if (locationOf(appropriate) != location) continue;
            // An empty reason means the firmware fits; any text rejects it for this headset only.
            if (const auto why = device->WhyNotItsFirmware(*firmware); !why.empty()) {
                Logger::Debug("DeviceManager Instance_AnyFWVersionDetected(): firmware " +
                              VersionText(*firmware) + " is not for the device " +
                              device->DeviceProperties()->DevicePath().value_or("") + ": " + why);
                continue;
            }
            // Announced without its images: for a headset that runs that version already, unless the
            // same version may be installed again.
            if (withoutImages && (!Version::IsVersionsEqual(firmware->VersionData(), device->FWVersion()) ||
                                  GlobalInfo::SharedInstance().MultipleOption()))
                continue;
            // Replaces whatever firmware the headset had before. From now on
            // DeleteNewFWTimer_Elapsed spares images with this FirmwareId while the headset stays
            // listed.
            device->SetCurrentFirmware(firmware);
            Logger::Debug("DeviceManager Instance_AnyFWVersionDetected(): assign firmware " +
                          VersionText(*firmware) + " for the device " +
                          device->DeviceProperties()->DevicePath().value_or(""));
            // Its images came: the message that waited for them offers what can be installed now.
            if (!withoutImages && listed->TakeAwaitedNotice(firmware->FirmwareId) &&
                IsShowMessageConnectPromptFunc(device, firmware))
                GlobalDefinitions::RunInBackground(0.0, [self = shared_from_this(), device, firmware] {
                    // Run in the background because this call may sleep until an earlier message
                    // window closes, which would hold up the notification's delivery. The captured
                    // pointers keep the manager, headset and firmware alive meanwhile.
                    self->ShowMessagePromptWindow(device, firmware);
                });
        }
    }
}

// --- The clean-up of downloaded images

void DeviceManager::ArmDeleteNewFWTimer() {
    const std::int64_t seconds = GlobalInfo::SharedInstance().DeleteFirmwaresTimeout();
    // The manager owns the timer and the timer owns its handler, so a shared pointer in the
    // handler would form a cycle and keep the manager alive.
    std::weak_ptr<DeviceManager> weak = weak_from_this();
    // The floor of one second matters because each run arms the next: a zero or negative timeout
    // would otherwise repeat the clean-up without pause.
    auto timer = std::make_unique<platform::Timer>(
        platform::RunLoop::Main(), std::chrono::seconds(std::max<std::int64_t>(seconds, 1)), false, [weak] {
            if (auto self = weak.lock()) self->DeleteNewFWTimer_Elapsed();
        });
    timer->Start();
    // Declared outside the locked block so that the old timer is destroyed only after mutex_ is
    // released.
    std::unique_ptr<platform::Timer> previous;
    {
        std::lock_guard guard(mutex_);
        previous = std::exchange(deleteNewFWTimer_, std::move(timer));
    }
}

bool DeviceManager::HasDeleteNewFWTimer() const {
    std::lock_guard guard(mutex_);
    // The pointer alone is no answer, since firing does not clear the field.
    return deleteNewFWTimer_ && deleteNewFWTimer_->IsActive();
}

// Walks every core of the service's models and clears the images of firmware no listed headset is
// assigned. Assignment is compared by FirmwareId, so it also holds when headset and service have
// separate objects for one firmware.
void DeviceManager::DeleteNewFWTimer_Elapsed() {
    const auto service = ServiceClient();
    const bool allowDisabled = GlobalInfo::SharedInstance().IsDisabledItemsAllowed();
    // The firmware the listed headsets are to be updated with keeps its images. A running update
    // holds its own images, whatever happens here.
    std::vector<std::int64_t> assigned;
    for (const auto& entry : ZyrDevices()) {
        const auto device = entry->SimpDevice();
        if (const auto firmware = device ? device->CurrentFirmware() : nullptr)
            assigned.push_back(firmware->FirmwareId);
    }
    // Without a service there is nothing to walk, but the run still goes on to arm the next one.
    const auto models = service ? service->DeviceModels() : std::vector<std::shared_ptr<DeviceModel>>();
    for (const auto& model : models) {
        // Models that are disabled keep their images unless disabled items are allowed.
        if (!model || !(model->IsEnabled || allowDisabled) || !model->CoreConfigurations) continue;
        for (const CoreConfiguration* core : *model->CoreConfigurations) {
            if (!core || !core->Firmwares) continue;
            for (Firmware* firmware : *core->Firmwares) {
                if (!firmware ||
                    std::find(assigned.begin(), assigned.end(), firmware->FirmwareId) != assigned.end())
                    continue;
                // Leaves out firmware that has neither image, so the log names only what was
                // really cleared.
                if (!firmware->DFUFile.IsPresent() && !firmware->EraseFile.IsPresent()) continue;
                firmware->DFUFile.Clear();
                firmware->EraseFile.Clear();
                Logger::Debug("DeviceManager DeleteNewFWTimer_Elapsed(): delete firmware " +
                              VersionText(*firmware));
            }
        }
    }
    const auto settings = service ? service->CurrentApplicationSettings() : nullptr;
    // This is 9223372036854775; times 1000 it gives 9223372036854775000, just under the 64-bit
    // limit of 9223372036854775807.
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max() / 1000;
    // A value whose thousandfold would not fit is taken as the largest that does.
    if (settings && settings->DeleteFirmwaresTimeout > 0)
        GlobalInfo::SharedInstance().SetDeleteFirmwaresTimeout(
            std::min(settings->DeleteFirmwaresTimeout, kLargest) * 1000);
    // Comes last so that a timeout just taken from the settings already governs the next run.
    ArmDeleteNewFWTimer();
}

// --- The settings-reset test

bool DeviceManager::IsChangeSettingsReset() {
    // A single headset in one of these states makes the answer true; a state missing from the list
    // counts as not changing settings.
    static constexpr GlobalState::Value kChanging[] = {
        GlobalState::CheckCurrentVersion,
        GlobalState::SetA2DPOn,
        GlobalState::SetA2DPOff,
        GlobalState::SetMultipointOn,
        GlobalState::SetMultipointOff,
        GlobalState::ClearPairingTable,
        GlobalState::Restore,
        GlobalState::DeviceConfigurationReset,
        GlobalState::LoadConfiguration,
        GlobalState::LoadConfigurationFailReset,
        GlobalState::DFUToHIDReboot,
        GlobalState::ApplyChanges,
        GlobalState::HIDToDFUDeviceConfigurationReset,
    };
    for (const auto& entry : ZyrDevices()) {
        const auto device = entry->SimpDevice();
        if (!device) continue;
        // Read once, so the state that is logged is the one that was tested even if the headset
        // moves on meanwhile.
        const GlobalState state = device->CurrentState();
        if (std::find(std::begin(kChanging), std::end(kChanging), state) == std::end(kChanging)) continue;
        // The record serves the log only: a headset without one still counts.
        const auto record = device->DeviceProperties();
        Logger::Debug("DeviceManager IsChangeSettingsReset(): device " +
                      (record ? record->DevicePath().value_or("") : std::string()) +
                      " has CurrentState = " + state.description() + ", so return true");
        return true;
    }
    Logger::Debug("DeviceManager IsChangeSettingsReset(): return false");
    return false;
}
