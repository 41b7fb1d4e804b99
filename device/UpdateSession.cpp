// UpdateSession: the firmware update of one headset, step by step, to its end.
#include "device/UpdateSession.h"

#include "native/DriverConnection.h"

#include <algorithm>

#include "device/Backup.h"
#include "device/DeviceManager.h"
#include "device/ExternalFlashPartition.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/CustomFirmwareModel.h"
#include "model/DeviceModel.h"
#include "model/Firmware.h"
#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"
#include "native/DriverConnection.h"
#include "platform/notify/NotificationCenter.h"
#include "service/FWServerData.h"

namespace {

bool IsDfuModeName(ModeType mode) { return mode.ToString().find("USB_DFU") != std::string::npos; }

// A backup of the headset with this Bluetooth address whose model is `model` or whose firmware version
// is `version`; other headsets' backups are never touched.
bool IsOwnBackup(const Backup& backup, const std::string& deviceId, const std::optional<std::string>& model,
                 const std::optional<std::string>& version) {
    if (backup.DeviceIdString() != deviceId) return false;
    const bool sameModel = model && backup.DeviceInternalName() == model;
    const bool sameVersion = version && backup.FWVersion() && backup.FWVersion()->ToString() == *version;
    return sameModel || sameVersion;
}

const ExternalFlashFirmware* FirstExternalFlashPart(const std::shared_ptr<Firmware>& firmware) {
    if (!firmware || !firmware->ExternalFlashFirmwareData || firmware->ExternalFlashFirmwareData->empty())
        return nullptr;
    return firmware->ExternalFlashFirmwareData->front();
}

UpdateReport ReportOf(UpdateReport::Kind kind) {
    UpdateReport report;
    report.kind = kind;
    return report;
}

UpdateReport ReportOf(UpdateReport::Kind kind, const DfuStatus& status) {
    UpdateReport report = ReportOf(kind);
    report.status = status;
    return report;
}

}  // namespace

const char* UpdateOutcomeName(UpdateOutcome outcome) {
    switch (outcome) {
        case UpdateOutcome::Running:
            return "running";
        case UpdateOutcome::Succeeded:
            return "updated";
        case UpdateOutcome::Failed:
            return "failed, told";
        case UpdateOutcome::FailedHere:
            return "failed on the headset there, told";
        case UpdateOutcome::NotComeBack:
            return "not back, told";
        case UpdateOutcome::NotStarted:
            return "not started, told";
        case UpdateOutcome::SwitchFailed:
            return "no update mode, told";
        case UpdateOutcome::ExternalFlashFailed:
            return "external flash not loaded, told";
        case UpdateOutcome::ResetsFailed:
            return "resets refused, told";
        case UpdateOutcome::Unplugged:
            return "unplugged, told";
        case UpdateOutcome::CameBack:
            return "unplugged and back as it was, told";
        case UpdateOutcome::NotTaken:
            return "back on the version it ran, told";
        case UpdateOutcome::HeldElsewhere:
            return "held by another application, told";
        case UpdateOutcome::NotRecorded:
            return "not recorded, told";
        case UpdateOutcome::GivenUp:
            return "given up";
    }
    return "?";
}

// --- Creation

std::shared_ptr<UpdateSession> UpdateSession::Create(std::weak_ptr<DeviceManager> manager,
                                                     std::shared_ptr<ZyrDevice> entry) {
    return std::shared_ptr<UpdateSession>(new UpdateSession(std::move(manager), std::move(entry)));
}

UpdateSession::UpdateSession(std::weak_ptr<DeviceManager> manager, std::shared_ptr<ZyrDevice> entry)
    : manager_(std::move(manager)), entry_(std::move(entry)), queue_("UpdateSession") {}

UpdateSession::~UpdateSession() = default;

// --- Entry points

void UpdateSession::Enqueue(void (UpdateSession::*work)(), bool start) {
    {
        std::lock_guard guard(mutex_);
        if (ended_) return;
        if (start) started_ = true;
    }
    queue_.Async([self = shared_from_this(), work] {
        if (!self->HasEnded()) ((*self).*work)();
    });
}

void UpdateSession::After(double seconds, void (UpdateSession::*work)()) {
    queue_.AsyncAfter(platform::Seconds(seconds), [weak = weak_from_this(), work] {
        if (const auto self = weak.lock(); self && !self->HasEnded()) ((*self).*work)();
    });
}

void UpdateSession::Start(Options options) {
    queue_.Async([self = shared_from_this(), options = std::move(options)]() mutable {
        self->options_ = std::move(options);
    });
    Enqueue(&UpdateSession::StartNow);
}

void UpdateSession::StartUpdate(std::optional<Options> options) {
    if (options) {
        queue_.Async([self = shared_from_this(), options = std::move(*options)]() mutable {
            self->options_ = std::move(options);
        });
    }
    Enqueue(&UpdateSession::StartUpdateNow);
}

void UpdateSession::StartUpdateEF() { Enqueue(&UpdateSession::StartUpdateEFNow); }

void UpdateSession::CurrentDevice_StatusUpdate(const DfuStatus& status) {
    {
        std::lock_guard guard(mutex_);
        if (ended_) return;
        started_ = true;
    }
    queue_.Async([self = shared_from_this(), status] {
        if (!self->HasEnded()) self->ApplyStatus(status);
    });
}

void UpdateSession::Reattached() { Enqueue(&UpdateSession::ReattachedNow, false); }

void UpdateSession::Returning() { Enqueue(&UpdateSession::ReturningNow, false); }

void UpdateSession::ReturnUnread() { Enqueue(&UpdateSession::ReturnUnreadNow, false); }

void UpdateSession::EarlierReturn() { Enqueue(&UpdateSession::EarlierReturnNow, false); }

void UpdateSession::GiveUp() { Enqueue(&UpdateSession::GiveUpNow, false); }

void UpdateSession::Departed() { Enqueue(&UpdateSession::DepartedNow, false); }

void UpdateSession::FinishUpgradeThread() { Enqueue(&UpdateSession::WaitForReturn); }

void UpdateSession::FinishUpgrade() { Enqueue(&UpdateSession::FinishUpgradeNow); }

bool UpdateSession::HeardBeforeItsState(const DevicePropertiesClass& record) const {
    const std::uint64_t number = record.ArrivalNumber();
    std::lock_guard guard(mutex_);
    return number != 0 && number <= arrivalsBeforeState_;
}

bool UpdateSession::IsOwnReport(const void* sender, const void* manager) const {
    if (sender == nullptr || sender == this || sender == manager) return true;
    const auto headset = Headset();
    return headset && sender == headset.get();
}

// --- What it is

bool UpdateSession::IsRunning() const {
    std::lock_guard guard(mutex_);
    return started_ && !ended_;
}

bool UpdateSession::HasEnded() const {
    std::lock_guard guard(mutex_);
    return ended_;
}

UpdateOutcome UpdateSession::Outcome() const {
    std::lock_guard guard(mutex_);
    return outcome_;
}

std::shared_ptr<Backup> UpdateSession::TakenBackup() const {
    std::lock_guard guard(mutex_);
    return backup_;
}

int UpdateSession::AddObserver(Observer observer) {
    std::lock_guard guard(observersMutex_);
    const int token = nextObserver_++;
    observers_.emplace_back(token, std::move(observer));
    return token;
}

void UpdateSession::RemoveObserver(int token) {
    // Held while a report is made: once this returns, the observer is not called again.
    std::lock_guard guard(observersMutex_);
    std::erase_if(observers_, [token](const auto& each) { return each.first == token; });
}

bool UpdateSession::IsCustomFirmwareFor(const std::shared_ptr<const CustomFirmwareModel>& package,
                                        const std::shared_ptr<ZyrDevice>& entry) {
    if (!package || !package->IsEnabled() || !package->DeviceName) return false;
    const auto headset = entry ? entry->SimpDevice() : nullptr;
    if (!headset) return false;
    return package->DeviceName->empty() || headset->Name().find(*package->DeviceName) != std::string::npos;
}

// --- Helpers

std::shared_ptr<SimpleDevice> UpdateSession::Headset() const {
    return entry_ ? entry_->SimpDevice() : nullptr;
}

std::shared_ptr<DeviceManager> UpdateSession::Manager() const { return manager_.lock(); }

bool UpdateSession::IsListed() const {
    const auto manager = Manager();
    if (!manager) return false;
    const auto devices = manager->ZyrDevices();
    return std::find(devices.begin(), devices.end(), entry_) != devices.end();
}

void UpdateSession::SetState(GlobalState state) {
    const auto headset = Headset();
    if (!headset) return;
    {
        // Counted before the state shows: whoever reads the state reads the count it began with.
        std::lock_guard guard(mutex_);
        arrivalsBeforeState_ = DeviceManager_objc::ArrivalsHeard();
    }
    headset->SetDeviceState(state);
    backInThisState_ = false;
    UpdateReport report = ReportOf(UpdateReport::Kind::StateChanged);
    report.state = state;
    Report(report);
}

void UpdateSession::Report(UpdateReport report) {
    if (report.kind != UpdateReport::Kind::StateChanged && report.kind != UpdateReport::Kind::Ended) {
        const auto headset = Headset();
        report.state = headset ? headset->CurrentState() : GlobalState(GlobalState::Idle);
    }
    std::lock_guard guard(observersMutex_);
    // A copy: an observer may remove itself.
    const auto observers = observers_;
    for (const auto& [token, observer] : observers)
        observer(report);
}

void UpdateSession::End(UpdateOutcome outcome, DFUResult result, const DfuStatus& status) {
    {
        std::lock_guard guard(mutex_);
        if (ended_) return;
        ended_ = true;
        outcome_ = outcome;
    }
    Logger::Debug(std::string("UpdateSession End(): ") + UpdateOutcomeName(outcome));
    // Ended updated, back running a whole image of its own, or before any of its image went to the headset
    // (which then runs what it ran): the record ends. One taken up goes on from an image cut short, which
    // stays so.
    if (outcome == UpdateOutcome::Succeeded || outcome == UpdateOutcome::NotTaken ||
        (underWayIsNew_ && !imageTouched_))
        ForgetUnderWay();
    // Whatever still waits for this headset (a download waiting for its return) neither writes nor
    // reports once the update is over.
    if (const auto headset = Headset(); headset && outcome != UpdateOutcome::Succeeded)
        headset->GiveUpUpdate();
    // A failed update takes the headset off the list; it is listed again when it next arrives.
    if (outcome == UpdateOutcome::Failed || outcome == UpdateOutcome::NotComeBack) {
        if (const auto manager = Manager()) manager->RemoveZyrDevice(entry_);
    }
    // Read, or given up: the other applications may have the headset again.
    portHold_.reset();
    UpdateReport report = ReportOf(UpdateReport::Kind::Ended, status);
    report.result = result;
    report.outcome = outcome;
    report.diskFull = outcome == UpdateOutcome::NotRecorded && recordDiskFull_;
    Report(report);
    std::lock_guard guard(observersMutex_);
    observers_.clear();
}

// --- The start

void UpdateSession::StartNow() {
    const auto headset = Headset();
    if (!headset) return End(UpdateOutcome::GivenUp);
    // Asked for while the headset left: nothing is sent to a headset that is not there, nor to the one
    // listed in its place.
    if (!IsListed() || headset->IsDisconnectLastReceived()) {
        Logger::Warn("UpdateSession Start(): the headset left before its update began");
        return End(UpdateOutcome::Unplugged);
    }
    headset->ClearAbortUpdateFlag();
    switch (headset->Mode()) {
        case ModeType::HID_8670:
            // Nothing updates a headset in this mode this way.
            return End(UpdateOutcome::GivenUp);
        case ModeType::HID_8670_Custom_Commands:
            if (!HoldThePort(*headset)) return End(UpdateOutcome::HeldElsewhere);
            SetState(GlobalState::ResetUpdate);
            Logger::Debug("ViewController UpdateCommand(): call SwitchToClassicDFU() and return");
            // The update starts when the headset comes back in its DFU mode (Reattached).
            if (headset->SwitchToClassicDFU()) return Report(ReportOf(UpdateReport::Kind::Waiting));
            return End(UpdateOutcome::SwitchFailed);
        default:
            return StartUpdateNow();
    }
}

void UpdateSession::StartUpdateNow() {
    TraceScope trace("ViewController", "StartUpdate");
    const auto headset = Headset();
    const auto manager = Manager();
    if (!headset || !manager) return End(UpdateOutcome::GivenUp);
    if (!IsItsRecordWaiting(*headset)) {
        Logger::Warn("ViewController StartUpdate(): the record that named " + headset->Name() +
                     " at another port names it no more: another chip's update took it up");
        return End(UpdateOutcome::NotStarted, DFUResult::Device_Unknown);
    }
    if (!HoldThePort(*headset)) return End(UpdateOutcome::HeldElsewhere);
    Report(ReportOf(UpdateReport::Kind::Started));
    const auto backupsBefore = manager->BackupList();
    TakeBackup(*headset);
    // A start that fails leaves the backups as they were before it, and the headset in its mode.
    const auto dropBackup = [&] {
        manager->SetBackupList(backupsBefore);
        std::lock_guard guard(mutex_);
        backup_.reset();
    };
    const bool isCustom = IsCustomFirmwareFor(CustomFirmwareModel::Instance(), entry_);
    // Nothing is sent to the headset before its record is kept: cut short, an update without one leaves a
    // chip that the next start may not know.
    if (const auto kept = KeepUnderWay(*headset, isCustom); !kept) {
        dropBackup();
        recordDiskFull_ = kept.NoRoom();
        return End(UpdateOutcome::NotRecorded);
    }
    if (const auto backup = TakenBackup(); backup && !backup->IsComplete())
        Report(ReportOf(UpdateReport::Kind::BackupIncomplete));
    if (underWay_) {
        fromVersion_ = Version::initWithVersion(underWay_->FromVersion);
        std::lock_guard guard(mutex_);
        ownSerial_ = underWay_->SerialNumber;
        ownAddress_ = headset->DeviceIdString();
    }
    if (const auto firmware = headset->CurrentFirmware(); firmware && !isCustom)
        toVersion_ = firmware->VersionData();
    if (HoldsItsWholeImage(*headset)) {
        // Left in its update mode with its whole image, waiting for the restart that runs it: restarted, as
        // the verify step does, and read once back. Another image could not be written to it meanwhile.
        Logger::Info("ViewController StartUpdate(): " + headset->Name() +
                     " holds the whole image of its update cut short, it is restarted into it");
        SetState(GlobalState::Verifying);
        imageTouched_ = true;
        NoteImageWritten();
        verifiedDevice_ = headset;
        headset->StartVerifying();
        return Report(ReportOf(UpdateReport::Kind::Waiting));
    }
    // The headset is Reconfiguring before the step can report or re-enumerate it.
    SetState(GlobalState::Reconfiguring);
    const DFUResult result = headset->StartReconfiguring(isCustom);
    Logger::Debug("ViewController StartUpdate(): result = " + result.ToString());
    if (result == DFUResult::Success) return Report(ReportOf(UpdateReport::Kind::Waiting));
    dropBackup();
    End(UpdateOutcome::NotStarted, result);
}

bool UpdateSession::HoldThePort(const SimpleDevice& headset) {
    if (portHold_) return true;
    auto answer = platform::kernel::HoldAnswer::NotHeld;
    const auto path = headset.DevicePath();
    auto hold = path ? DriverConnection::HoldForUpdate(*path, &answer) : nullptr;
    if (answer == platform::kernel::HoldAnswer::HeldElsewhere) {
        Logger::Warn("ViewController StartUpdate(): another application is updating " + headset.Name() +
                     ": nothing is sent to it");
        return false;
    }
    if (answer == platform::kernel::HoldAnswer::NotHeld)
        Logger::Info("ViewController StartUpdate(): the driver host holds no port for the update of " +
                     headset.Name());
    portHold_ = std::move(hold);
    return true;
}

void UpdateSession::TakeBackup(const SimpleDevice& headset) {
    const auto manager = Manager();
    const auto backupsBefore = manager->BackupList();
    const auto model = headset.CurrentDeviceModel();
    const std::optional<std::string> modelName = model ? model->Name : std::nullopt;
    const std::string deviceId = headset.DeviceIdString();
    std::optional<std::string> latest = options_.latestVersion;
    if (!latest) {
        const auto firmware = headset.CurrentFirmware();
        const auto version = firmware ? firmware->VersionData() : nullptr;
        if (version) latest = version->ToString();
    }
    const auto prune = [&](std::vector<std::shared_ptr<Backup>> list) {
        std::erase_if(list, [&](const auto& backup) {
            return !backup || IsOwnBackup(*backup, deviceId, modelName, latest);
        });
        return list;
    };
    const bool backup = GlobalInfo::SharedInstance().BackupOption() == UserYesNoChoice::Yes &&
                        headset.Mode() != ModeType::DFU_8670;
    if (!backup) {
        Logger::Debug("ViewController StartUpdate(): don't create backup");
        if (!backupsBefore.empty()) manager->SetBackupList(prune(backupsBefore));
        return;
    }
    // A custom firmware's version is the one the headset reports once it runs it: the backup is marked
    // with that when the update ends (Completed).
    const bool custom = IsCustomFirmwareFor(CustomFirmwareModel::Instance(), entry_);
    const auto target = custom ? nullptr : Version::initWithVersion(latest);
    // A backup of this headset for this version that can still be restored was made before an earlier
    // attempt: the settings it holds are the user's, while the headset may hold what a half-done update left
    // (a chip that took the image resets its keys). It stays, and no backup of those is taken.
    const auto earlier = std::find_if(backupsBefore.rbegin(), backupsBefore.rend(), [&](const auto& each) {
        return each && each->DeviceIdString() == deviceId && modelName &&
               each->DeviceInternalName() == modelName &&
               Version::IsVersionsEqual(each->FWVersion(), target) && each->IsRestoreAvailable();
    });
    if (earlier != backupsBefore.rend()) {
        Logger::Debug(
            "ViewController StartUpdate(): keep the backup made before the earlier update to this version");
        std::lock_guard guard(mutex_);
        backup_ = *earlier;
        return;
    }
    Logger::Debug("ViewController StartUpdate(): call CreateBackup()");
    const auto made = Headset()->CreateBackup(target);
    if (!made) return;
    auto list = backupsBefore.empty() ? backupsBefore : prune(backupsBefore);
    std::erase_if(list, [&](const auto& other) {
        return other->DeviceIdString() == made->DeviceIdString() &&
               other->DeviceInternalName() == made->DeviceInternalName() &&
               Version::IsVersionsEqual(other->FWVersion(), made->FWVersion());
    });
    list.push_back(made);
    if (Logger::IsEnabled(LogLevels::Debug))
        for (const auto& each : list)
            Logger::Debug(
                "ViewController StartUpdate(): backup = " + each->DeviceInternalName().value_or("") + ", " +
                (each->FWVersion() ? each->FWVersion()->ToString() : std::string()));
    manager->SetBackupList(std::move(list));
    std::lock_guard guard(mutex_);
    backup_ = made;
}

void UpdateSession::StartUpdateEFNow() {
    Logger::Trace("ViewController StartUpdateEF(): Entering..");
    const auto headset = Headset();
    if (!headset) return;
    const GlobalState state = headset->CurrentState();
    if (state == GlobalState::ResetReconfiguringExternalFlash) {
        // Not back from its reset yet: ask again shortly, a few times, then give the step up.
        if (externalFlashStartRetries_ >= kExternalFlashStartRetries) {
            PostStatus(3, 3, 0);
        } else {
            PostStatus(3, 1, -1);
        }
        ++externalFlashStartRetries_;
        return;
    }
    if (state != GlobalState::ReadyReconfiguringExternalFlash) return;
    SetState(GlobalState::ReconfiguringExternalFlash);
    externalFlashStartRetries_ = 0;
    const DFUResult result = headset->StartReconfiguringEF();
    Logger::Debug("ViewController StartUpdate(): result = " + result.ToString());
    if (result != DFUResult::Success) return End(UpdateOutcome::NotStarted, result);
    Report(ReportOf(UpdateReport::Kind::Waiting));
    Logger::Trace("ViewController StartUpdateEF(): Exiting.");
}

void UpdateSession::PostStatus(int state, int event, int percent) const {
    // As the steps' own reports come: the device manager hands it back to this update, behind the work at
    // hand.
    platform::NotificationCenter::Default().Post("UpgradeStatusNotification",
                                                 {{"state", std::to_string(state)},
                                                  {"event", std::to_string(event)},
                                                  {"percent", std::to_string(percent)}},
                                                 this);
}

// --- Progress

void UpdateSession::ApplyStatus(const DfuStatus& status) {
    const auto headset = Headset();
    if (!headset || !headset->IsUpdateProcess()) {
        return Report(ReportOf(UpdateReport::Kind::Dropped, status));
    }
    const GlobalState state = headset->CurrentState();
    if (status.State == DfuState::ReconfiguringExternalFlash && status.Event != DfuEventType::Error &&
        (state == GlobalState::ResetReconfiguringExternalFlash ||
         state == GlobalState::ReadyReconfiguringExternalFlash)) {
        Report(ReportOf(UpdateReport::Kind::ExternalFlashStarting, status));
        // Half a second for the headset to settle.
        return After(0.5, &UpdateSession::StartUpdateEFNow);
    }
    switch (status.Event) {
        case DfuEventType::Started:
        case DfuEventType::Progress:
            if (state == GlobalState::Downloading) NoteUpdateMode(*headset);
            if (status.SaysImageWritten() &&
                (state == GlobalState::Downloading || state == GlobalState::DownloadingVerifying))
                NoteImageWritten();
            Report(ReportOf(UpdateReport::Kind::Progress, status));
            if (status.State == DfuState::Downloading && status.Percent >= 98 &&
                headset->CurrentState() != GlobalState::DownloadingVerifying)
                SetState(GlobalState::DownloadingVerifying);
            return;
        case DfuEventType::Completed:
            Report(ReportOf(UpdateReport::Kind::StepCompleted, status));
            return StepCompleted(status);
        case DfuEventType::Error:
            Logger::Debug("ViewController CurrentDevice_StatusUpdate(): update failed, " + headset->Name());
            if (status.IsDriverHostUnreachable()) {
                TellDriverHostUnreachable();
                return End(UpdateOutcome::Failed, DFUResult::Success, status);
            }
            return StepFailed(status);
    }
}

bool UpdateSession::ReturnRunsTheImage(GlobalState state) const {
    return imageWritten_ && !waiting_ &&
           (state == GlobalState::Downloading || state == GlobalState::DownloadingVerifying ||
            state == GlobalState::Verifying || state == GlobalState::UpgradeCompleted);
}

bool UpdateSession::IsReturnOnItsWay() const {
    const auto manager = Manager();
    return returning_ || (manager && manager->IsReturnOnItsWay(entry_));
}

void UpdateSession::TellDriverHostUnreachable() const {
    // The headset stays as the host left it (as the step before left it, or with part of an image), for
    // the next update to take on once the host is back. The host's watch learns why at once (the
    // windows show it) and asks again until the host can be reached.
    Logger::Warn("UpdateSession CurrentDevice_StatusUpdate(): the driver host cannot be reached");
    if (const auto manager = Manager()) manager->CheckDriverHost();
    auto& info = GlobalInfo::SharedInstance();
    info.ShowToolTipMessage(
        Message::Format(Language::Instance().GetMessage(MessageType::UnableToFindTheDriver).Main,
                        {info.ProductName().value_or("")}));
}

void UpdateSession::StepCompleted(const DfuStatus& status) {
    const auto headset = Headset();
    const GlobalState state = headset->CurrentState();
    const auto package = CustomFirmwareModel::Instance();
    // A step's completion acts only while the headset is still in that step: a repeated or late one
    // starts nothing twice.
    switch (status.State) {
        case DfuState::Reconfiguring:
            if (state != GlobalState::Reconfiguring) return;
            SetState(GlobalState::Downloading);
            imageTouched_ = true;
            if (IsCustomFirmwareFor(package, entry_) && package->IsEnabled()) {
                headset->StartDownloading(package->DFUFileBytes(), package->EraseFileBytes());
            } else {
                headset->StartDownloading();
            }
            return;
        case DfuState::Downloading:
            if (state != GlobalState::Downloading && state != GlobalState::DownloadingVerifying) return;
            SetState(GlobalState::Verifying);
            verifiedDevice_ = headset;
            headset->StartVerifying();
            TellFirmwareStatistics(*headset);
            return;
        case DfuState::Verifying:
            if (state != GlobalState::Verifying && state != GlobalState::UpgradeCompleted) return;
            return VerifyCompleted();
        case DfuState::ReconfiguringExternalFlash:
            if (state != GlobalState::ReconfiguringExternalFlash) return;
            SetState(GlobalState::DownloadingExternalFlash);
            // The package's image only for the headset it serves, as its firmware image: another
            // model's external flash would be written over this one's.
            if (IsCustomFirmwareFor(package, entry_) && package->IsEnabledEF()) {
                headset->StartDownloadingEF(package->EFFileBytes());
            } else {
                headset->StartDownloadingEF(nullptr);
            }
            return;
        case DfuState::DownloadingExternalFlash:
            if (state != GlobalState::DownloadingExternalFlash) return;
            SetState(GlobalState::VerifyingExternalFlash);
            headset->StartVerifyingEF();
            return;
        default:
            // The external-flash verify: the update ends when the headset comes back (Reattached).
            return;
    }
}

void UpdateSession::TellFirmwareStatistics(const SimpleDevice& headset) const {
    if (GlobalInfo::SharedInstance().ProductVersionType() != ProductVersionTypes::Zyr_Updater_Mac_Online)
        return;
    const auto manager = Manager();
    const auto service = manager ? manager->ServiceClient() : nullptr;
    if (!service) return;
    const auto model = headset.CurrentDeviceModel();
    const auto firmware = headset.CurrentFirmware();
    const auto version = firmware ? firmware->VersionData() : nullptr;
    std::optional<std::string> current = options_.currentVersion;
    if (!current) {
        if (const auto running = headset.FWVersion()) current = running->ToString();
    }
    service->UpdateFirmwareStatisticsAsync(headset.DeviceIdString(), model ? model->DeviceModelId : 0,
                                           current, version ? version->StringVersion : std::nullopt);
}

void UpdateSession::VerifyCompleted() {
    const auto headset = Headset();
    const auto package = CustomFirmwareModel::Instance();
    const bool custom = IsCustomFirmwareFor(package, entry_);
    std::optional<std::int64_t> supportKey;
    if (custom) {
        if (!package->IsEnabledEF()) return WaitForReturn();
        if (package->IsPSKeyEFVersionConfigured && package->IsPSKeyEFConfigured)
            supportKey = package->PSKeyEF;
    } else {
        const ExternalFlashFirmware* part = FirstExternalFlashPart(headset->CurrentFirmware());
        if (!part || !part->IsEnabled) return WaitForReturn();
        if (part->IsPSKeyEFConfigured && part->IsPSKeyEFVersionConfigured) supportKey = part->PSKeyEF;
    }
    if (supportKey) {
        GlobalInfo::SharedInstance().SetEFLastPartition(std::nullopt);
        // A headset whose record says it has no external flash ends its update without that part.
        if (!ExternalFlashPartition::CheckEFIsSupported(entry_, 1, *supportKey)) return WaitForReturn();
    }
    ResetForExternalFlash(custom);
}

void UpdateSession::ResetForExternalFlash(bool custom) {
    SetState(GlobalState::ResetReconfiguringExternalFlash);
    UpdateReport report = ReportOf(UpdateReport::Kind::ExternalFlashReset);
    report.custom = custom;
    Report(report);
    // The external flash is written in run-time mode; the headset's return there starts it.
    if (const auto headset = Headset()) headset->ResetDevice();
}

// --- Returns

void UpdateSession::ReturningNow() {
    returning_ = true;
    ++waitGeneration_;  // a read already due waits too
}

void UpdateSession::ReturnUnreadNow() {
    backInThisState_ = true;
    ReturnWithoutAReadNow();
}

void UpdateSession::EarlierReturnNow() { ReturnWithoutAReadNow(); }

void UpdateSession::ReturnWithoutAReadNow() {
    const bool wasReturning = std::exchange(returning_, false);
    if (heldFailure_) return StepFailed(*std::exchange(heldFailure_, std::nullopt), true);
    // Back unread, it is not the headset the update waits for: the wait goes on where it was.
    if (wasReturning && waiting_) ReadReturn();
}

void UpdateSession::ReattachedNow() {
    returning_ = false;
    const auto headset = Headset();
    if (!headset) return;
    const GlobalState state = headset->CurrentState();
    if (headset->IsUpdateProcess()) {
        std::lock_guard guard(mutex_);
        started_ = true;
    }
    // A return heard before this state began (announced late) is none from what the state does.
    if (const auto record = headset->DeviceProperties(); !record || !HeardBeforeItsState(*record))
        backInThisState_ = true;
    // The return a step's failure waited for: the headset as it is back decides it, and nothing else.
    if (heldFailure_) return StepFailed(*std::exchange(heldFailure_, std::nullopt), true);
    switch (state) {
        case GlobalState::DownloadingVerifying:
            // Nothing restarts the chip between its last block and the verify step: it was pulled out and
            // plugged back. After it took its image, that restart runs it.
            if (!imageWritten_) {
                backUnwritten_ = true;
            } else if (IsHere() && IsInItsUsualMode()) {
                FinishOnItsReturn();
            }
            return;
        case GlobalState::Verifying:
            Logger::Debug("ViewController DeviceChanged(): EventType != UpgradeCompleted");
            SetState(GlobalState::UpgradeCompleted);
            // The wait for the return sees it at once.
            if (waiting_) ReadReturn();
            return;
        case GlobalState::UpgradeCompleted:
            // Back again while the wait reads it (it could not be read yet): the wait sees it at once.
            if (waiting_) return ReadReturn();
            return FinishUpgradeNow();
        case GlobalState::ResetUpdateExternalFlash:
        case GlobalState::VerifyingExternalFlash:
            // Back from writing the external flash (a headset that comes back in its run-time mode is not
            // marked ResetUpdateExternalFlash by the device manager, and would otherwise wait forever).
            return ExternalFlashFinished();
        case GlobalState::ResetUpdate:
            return StartUpdateNow();
        default:
            return;
    }
}

void UpdateSession::ExternalFlashFinished() {
    const auto headset = Headset();
    if (!headset->DeviceIdString().empty() && headset->IsPSKeysModeType()) TellDeviceStatistics();

    struct Source {
        std::int64_t key = 0;
        std::optional<std::string> chipVersion;
        bool custom = false;
    };
    std::optional<Source> source;
    const auto package = CustomFirmwareModel::Instance();
    if (IsCustomFirmwareFor(package, entry_) && package->IsEnabledEF()) {
        if (package->IsPSKeyEFVersionConfigured && package->IsPSKeyEFConfigured &&
            headset->Mode() != ModeType::HID_8670_Custom_Commands)
            source = Source{package->PSKeyEF, package->efChipVersion, true};
    } else if (const ExternalFlashFirmware* part = FirstExternalFlashPart(headset->CurrentFirmware());
               part && part->IsEnabled && part->IsPSKeyEFConfigured && part->IsPSKeyEFVersionConfigured) {
        source = Source{part->PSKeyEF, part->EFChipVersion, false};
    }
    if (source) {
        const std::string prefix =
            source->custom ? "ViewController DeviceChanged(): CF " : "ViewController DeviceChanged(): ";
        auto& info = GlobalInfo::SharedInstance();
        const auto partition = ExternalFlashPartition::GetLastPartition(source->key, entry_);
        const auto before = info.EFLastPartition();
        if (partition && before && *partition == *before) {
            Logger::Debug(prefix + "EF not loaded");
            return End(UpdateOutcome::ExternalFlashFailed);
        }
        info.SetEFLastPartition(std::nullopt);
        Logger::Debug(prefix + "Starting SetLastPartition");
        const auto value = ExternalFlashPartition::ChipPartitionValue(source->chipVersion);
        const auto now = Headset();
        const bool written = value && now &&
                             !(source->custom && now->Mode() == ModeType::HID_8670_Custom_Commands) &&
                             ExternalFlashPartition::SetLastPartition(entry_, source->key, *value);
        if (!written) {
            Logger::Debug(prefix + "Error SetLastPartition");
            return End(UpdateOutcome::ExternalFlashFailed);
        }
    }
    ResetAfterExternalFlash();
}

void UpdateSession::ResetAfterExternalFlash() {
    SetState(GlobalState::UpgradeCompleted);
    externalFlashResets_ = 0;
    After(kExternalFlashResetInterval, &UpdateSession::ExternalFlashResetAttempt);
}

void UpdateSession::ExternalFlashResetAttempt() {
    // The new image runs after this reset; the headset's return finishes the update.
    const auto headset = Headset();
    if (headset && headset->ResetDevice()) {
        Logger::Debug("ViewController DeviceChanged(): Reset successful, return");
        return;
    }
    if (++externalFlashResets_ < kExternalFlashResets) {
        return After(kExternalFlashResetInterval, &UpdateSession::ExternalFlashResetAttempt);
    }
    if (headset && headset->Mode() == ModeType::HID_8670_Custom_Commands) {
        // It runs the new firmware in its HID mode already, where no PS-key reset is possible.
        Logger::Debug("ViewController DeviceChanged(): EF FinishUpgrade(), return");
        return FinishUpgradeNow();
    }
    // The headset would otherwise stay in UpgradeCompleted with its row locked: the user is told.
    Logger::Debug("ViewController DeviceChanged(): Reset failed, return");
    End(UpdateOutcome::ResetsFailed);
}

// --- The end of an update

void UpdateSession::WaitForReturn() {
    if (waiting_) return;  // a completion delivered twice waits once
    Logger::Trace("ViewController FinishUpgradeThread(): Entering..");
    if (!IsListed() || !Headset()) {
        Logger::Warn("ViewController FinishUpgradeThread(): SelectedDeviceRow is null");
        Logger::Trace("ViewController FinishUpgradeThread(): Exiting.");
        return End(UpdateOutcome::GivenUp);
    }
    Logger::Debug("ViewController FinishUpgradeThread(): CurrentState = " +
                  Headset()->CurrentState().ToString());
    waiting_ = true;
    returnReads_ = 1;
    returnPaused_ = false;
    ReadReturn();
}

void UpdateSession::ReadReturn() {
    ++waitGeneration_;
    for (;;) {
        const auto headset = Headset();
        if (!headset || !IsListed()) {
            waiting_ = false;
            Logger::Warn("ViewController FinishUpgradeThread(): SelectedDeviceRow is null");
            Logger::Trace("ViewController FinishUpgradeThread(): Exiting.");
            return End(UpdateOutcome::GivenUp);
        }
        const GlobalState state = headset->CurrentState();
        if (state == GlobalState::UpgradeCompleted) return Returned();
        if (state == GlobalState::Verifying) {
            if (returning_) return;  // Reattached, or ReturnUnread, goes on
            return AfterInThisWait(1.0, &UpdateSession::ReturnPaused);
        }
        // In any other state the reads go on without a pause.
        if (++returnReads_ > kReturnReads) return ReturnWaitRanOut();
    }
}

void UpdateSession::AfterInThisWait(double seconds, void (UpdateSession::*work)()) {
    queue_.AsyncAfter(platform::Seconds(seconds),
                      [weak = weak_from_this(), work, generation = waitGeneration_] {
                          const auto self = weak.lock();
                          if (self && !self->HasEnded() && self->waitGeneration_ == generation)
                              ((*self).*work)();
                      });
}

void UpdateSession::ReturnPaused() {
    returnPaused_ = true;
    if (returnReads_ >= kReturnReads) return ReturnWaitRanOut();
    ++returnReads_;
    ReadReturn();
}

void UpdateSession::ReturnWaitRanOut() {
    waiting_ = false;
    const auto headset = Headset();
    if (!headset->IsDisconnectLastReceived() && !returnPaused_) {
        // Neither verifying nor away: this update was no longer waiting for anything.
        Logger::Trace("ViewController FinishUpgradeThread(): Exiting.");
        return End(UpdateOutcome::GivenUp);
    }
    // Back at its port, its return still on its way or come without its record: it is read where it is,
    // once it can be, and finished. Back at another port, its return is on its way as long as the device
    // core has not brought it here.
    const auto where = WhereItIsNow();
    if (where.at == Whereabouts::At::Elsewhere && !where.onItsWay) MoveToWhereItIs(where.record);
    if ((where.at != Whereabouts::At::Nowhere || where.atAnotherPort) &&
        (where.IsComing() || movedWhereItIs_)) {
        if ((where.IsComing() || ReadWhereItIs() == Read::NotYet) && unreadLooks_++ < kReturnReads) {
            waiting_ = true;
            return AfterInThisWait(1.0, &UpdateSession::ReturnWaitRanOut);
        }
        if (movedWhereItIs_) {
            SetState(GlobalState::UpgradeCompleted);
            return Returned();
        }
    }
    // Still on the bus as listed: it never restarted, and is no headset that did not come back.
    if (where.at == Whereabouts::At::AsListed) {
        Logger::Debug("ViewController FinishUpgradeThread(): timeout expired, " + headset->Name() +
                      " is still on the bus as listed and did not restart");
        return EndFailedHere({});
    }
    Logger::Debug(
        "ViewController FinishUpgradeThread(): timeout expired, device is not connected, so show "
        "DFUNoConnect "
        "and return");
    End(UpdateOutcome::NotComeBack);
    Logger::Trace("ViewController FinishUpgradeThread(): Exiting.");
}

void UpdateSession::Returned() {
    // Back before the driver host had its instance, the headset was taken without being read: it is read
    // here as it is now, once it can be (a read a second while the wait lasts), so that neither the
    // windows nor the statistics keep what it showed before it left: the firmware it ran, the update
    // mode it began in.
    if (Headset() == verifiedDevice_.lock() && !ReadAsItIsNow() && IsNotServedYet(*Headset()) &&
        returnReads_ < kReturnReads) {
        ++returnReads_;
        return AfterInThisWait(1.0, &UpdateSession::Returned);
    }
    waiting_ = false;
    if (IsDfuModeName(Headset()->Mode())) return After(1.0, &UpdateSession::ReturnedInDfuMode);
    ReturnedFinish();
}

bool UpdateSession::ReadAsItIsNow() {
    const auto headset = Headset();
    const auto read = SimpleDevice::initWithProperty(headset->DeviceProperties(), headset->ServiceClient());
    if (!read || read->Name().empty()) return false;
    read->AdoptUpdateFrom(*headset);
    entry_->SetZyrDevice(read);
    return true;
}

void UpdateSession::ReturnedInDfuMode() {
    // Back in an update mode: what it runs now is read afresh.
    if (!ReadAsItIsNow()) return ReturnedFinish();
    if (!Headset()->DeviceIdString().empty()) TellDeviceStatistics();
    After(1.0, &UpdateSession::ReturnedFinish);
}

void UpdateSession::ReturnedFinish() {
    Logger::Debug(
        "ViewController FinishUpgradeThread(): CurrentState changed to UpgradeCompleted, FinishUpgrade and "
        "return");
    FinishUpgradeNow();
    Logger::Trace("ViewController FinishUpgradeThread(): Exiting.");
}

void UpdateSession::FinishUpgradeNow() {
    TraceScope trace("ViewController", "FinishUpgrade");
    const auto headset = Headset();
    if (!headset || headset->CurrentState() == GlobalState::Idle) {
        Logger::Debug("ViewController FinishUpgrade(): Selected device row is null");
        return;
    }
    Logger::Debug("ViewController FinishUpgrade(): Mode = " + headset->Mode().ToString());
    if (IsDfuModeName(headset->Mode())) {
        if (dfuModeResets_ < kDfuModeResets) {
            ++dfuModeResets_;
            // Its return finishes the update (Reattached).
            if (headset->ResetDevice()) {
                Logger::Debug("ViewController FinishUpgrade(): Reset successful, return");
                return;
            }
        } else {
            Logger::Debug(
                "ViewController FinishUpgrade(): the headset keeps coming back in update mode, finish");
        }
    }
    Completed();
}

void UpdateSession::Completed() {
    const auto headset = Headset();
    if (options_.currentVersion && !options_.currentVersion->empty())
        Logger::Debug("ViewController FinishUpgrade(): Upgraded, CurrentVersion_Text = " +
                      *options_.currentVersion);
    if (options_.latestVersion && !options_.latestVersion->empty())
        Logger::Debug("Upgraded, LatestVersion_Text = " + *options_.latestVersion);
    headset->SetDeviceState(GlobalState::Idle);
    if (RunsTheVersionItRanBefore(*headset)) {
        Logger::Warn("ViewController FinishUpgrade(): " + headset->Name() + " is back running " +
                     headset->FWVersion()->ToString() + ", the version it ran before: it did not take " +
                     toVersion_->ToString());
        return End(UpdateOutcome::NotTaken);
    }
    MarkBackup(*headset);
    if (!headset->DeviceIdString().empty() && headset->IsPSKeysModeType()) TellDeviceStatistics();
    End(UpdateOutcome::Succeeded);
}

void UpdateSession::MarkBackup(const SimpleDevice& headset) const {
    const auto version = headset.FWVersion();
    if (Version::IsNullOrEmpty(version)) return;
    auto backup = TakenBackup();
    // An update that finished one cut short took none (its headset was in its update mode): the backup
    // made before the first attempt is this headset's, unmarked when that was a custom package's.
    if (const auto manager = Manager(); !backup && manager && !headset.DeviceIdString().empty()) {
        const auto model = headset.CurrentDeviceModel();
        const auto backups = manager->BackupList();
        const auto unmarked = std::find_if(backups.rbegin(), backups.rend(), [&](const auto& each) {
            return each && each->DeviceIdString() == headset.DeviceIdString() && model &&
                   each->DeviceInternalName() == model->Name && Version::IsNullOrEmpty(each->FWVersion()) &&
                   each->IsRestoreAvailable();
        });
        if (unmarked != backups.rend()) backup = *unmarked;
    }
    if (backup) backup->MarkFWVersion(version);
}

bool UpdateSession::IsHere() const {
    const auto manager = Manager();
    return manager && Headset() && IsListed() && !manager->IsRemovalKnown(entry_);
}

bool UpdateSession::IsInItsUsualMode() const {
    const auto headset = Headset();
    const auto record = headset ? headset->DeviceProperties() : nullptr;
    return record && !record->HasDfuModeProductId() && !IsDfuModeName(headset->Mode()) &&
           headset->Mode() != ModeType::DFU_8670;
}

void UpdateSession::EndBackAsItWas() {
    const bool usual = IsInItsUsualMode();
    Logger::Warn("UpdateSession CurrentDevice_StatusUpdate(): " + Headset()->Name() +
                 " left during its update and is back before its image was whole, " +
                 (usual ? "in its usual mode" : "in its update mode") + ": it is read again as it is");
    // Read again, it meets the records as a headset that comes back does: back in its usual mode, running a
    // whole image, the records of its updates end; in its update mode this one names it, to be finished.
    End(UpdateOutcome::CameBack);
    if (const auto manager = Manager()) manager->ReadAgain(entry_);
}

void UpdateSession::EndFailedHere(const DfuStatus& status) {
    // Its return or its departure on its way reads it, or takes its row, in its turn.
    const bool here = IsHere();
    Logger::Warn("UpdateSession: the update of " + Headset()->Name() +
                 " failed with the headset on the bus: it stays listed as it is");
    End(UpdateOutcome::FailedHere, DFUResult::Success, status);
    if (const auto manager = Manager(); manager && here) manager->ReadAgain(entry_);
}

void UpdateSession::FinishOnItsReturn() {
    Logger::Debug("UpdateSession: the headset is back in its usual mode after its image was written");
    const auto headset = Headset();
    const GlobalState state = headset->CurrentState();
    // Before the download's completion, which the update no longer waits for, told the service.
    if (state == GlobalState::Downloading || state == GlobalState::DownloadingVerifying)
        TellFirmwareStatistics(*headset);
    SetState(GlobalState::UpgradeCompleted);
    VerifyCompleted();
}

void UpdateSession::DepartedNow() {
    Logger::Debug("UpdateSession Departed(): the headset left during its update");
    End(UpdateOutcome::Unplugged);
}

void UpdateSession::GiveUpNow() {
    Logger::Debug("UpdateSession GiveUp(): the update is given up");
    End(UpdateOutcome::GivenUp);
}

void UpdateSession::TellDeviceStatistics() const {
    const auto manager = Manager();
    if (const auto service = manager ? manager->ServiceClient() : nullptr)
        service->UpdateDeviceStatisticsAsync(entry_, true);
}
