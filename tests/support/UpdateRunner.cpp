/*
 * Carries one headset through a firmware update as a chain of states, moved on by status
 * notifications from the device core and by change codes from the main window's listener. Both
 * handlers first test under mutex_ that an update is running, then queue a block to the main
 * queue, where the device's state decides whether a step starts, the event is ignored or the
 * update ends. Start launches the first step directly and Run then drives the world, polling for
 * the headset's return. End alone moves the outcome out of Running, so the first ending wins.
 */
#include "tests/support/UpdateRunner.h"

#include "device/Backup.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "model/CustomFirmwareModel.h"
#include "model/Firmware.h"
#include "platform/dispatch/Queue.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

// Counted from verifiedAt_, the moment the verify completion is handled, not from the start of the
// update.
constexpr auto kReturnWait = 29s;
// Each try comes after a 3 s sleep, so seven refused tries take at least 21 s.
constexpr int kExternalFlashResets = 7;

// Looks at the first external-flash entry only. Missing firmware, a missing or empty list, a null
// first entry or a disabled one all give false, and the update then ends without an external-flash
// part.
bool FirmwareHasExternalFlash(const std::shared_ptr<Firmware>& firmware) {
    if (!firmware || !firmware->ExternalFlashFirmwareData || firmware->ExternalFlashFirmwareData->empty())
        return false;
    const auto* part = firmware->ExternalFlashFirmwareData->front();
    return part && part->IsEnabled;
}

}  // namespace

// Both callbacks capture this, which is why the destructor withdraws both.
UpdateRunner::UpdateRunner(HeadsetWorld& world) : world_(world) {
    observer_ = platform::NotificationCenter::Default().AddObserver(
        "UpgradeStatusNotification",
        [this](const platform::Notification& notification) { OnStatus(notification); });
    world_.MainWindow().SetListener(
        [this](ReturnCode code, const std::shared_ptr<ZyrDevice>& entry) { OnDeviceChanged(code, entry); });
}

UpdateRunner::~UpdateRunner() {
    world_.MainWindow().SetListener(nullptr);
    platform::NotificationCenter::Default().RemoveObserver(observer_);
}

void UpdateRunner::OnStep(std::function<void(Step)> hook) {
    std::lock_guard guard(mutex_);
    hook_ = std::move(hook);
}

// Null before the first Start. It takes mutex_, which is not recursive, so no caller may hold that
// lock.
std::shared_ptr<SimpleDevice> UpdateRunner::Device() const {
    std::lock_guard guard(mutex_);
    return entry_ ? entry_->SimpDevice() : nullptr;
}

// Resets the records of the previous run, then starts the first step itself rather than through
// StartStep, because the caller needs the start's result. The outcome becomes Running before
// anything is started, since OnStatus drops whatever arrives in any other outcome.
DFUResult UpdateRunner::Start(const std::shared_ptr<ZyrDevice>& entry, Options options) {
    {
        std::lock_guard guard(mutex_);
        entry_ = entry;
        options_ = options;
        outcome_ = Outcome::Running;
        statuses_.clear();
        failure_.reset();
        steps_.clear();
        verifiedAt_.reset();
    }
    const auto device = Device();
    if (!device) {
        End(Outcome::NotStarted);
        return DFUResult::Device_Unknown;
    }
    device->ClearAbortUpdateFlag();
    if (options.backup) {
        const auto firmware = device->CurrentFirmware();
        // Without current firmware the backup is made with null version data. A null backup is
        // kept out of the manager's list but does not stop the update.
        auto backup = device->CreateBackup(firmware ? firmware->VersionData() : nullptr);
        if (backup) DeviceManager::SharedInstance().AddBackup(backup);
        std::lock_guard guard(mutex_);
        backup_ = std::move(backup);
    }
    std::function<void(Step)> hook;
    const Step first = options.externalFlashOnly ? Step::ReconfigureEF : Step::Reconfigure;
    {
        // The hook is copied under the lock and called after it is released, so it may call the
        // runner's own locking methods. The step is recorded first, so StepsStarted already
        // includes it when the hook asks.
        std::lock_guard guard(mutex_);
        hook = hook_;
        steps_.push_back(first);
    }
    if (hook) hook(first);
    // The state is set before the step starts because Apply accepts a reconfigure completion only
    // in the matching state.
    device->SetDeviceState(options.externalFlashOnly ? GlobalState::ReconfiguringExternalFlash
                                                     : GlobalState::Reconfiguring);
    const DFUResult result = options.externalFlashOnly ? device->StartReconfiguringEF()
                                                       : device->StartReconfiguring(options.custom);
    // A refused start ends as NotStarted, which leaves the headset on the list, unlike Failed.
    if (result != DFUResult::Success) {
        device->SetDeviceState(GlobalState::Idle);
        End(Outcome::NotStarted);
    }
    return result;
}

// Starts a later step of the chain. What becomes of the step is learned from its statuses in
// Apply, not from the start call.
void UpdateRunner::StartStep(Step step) {
    const auto device = Device();
    if (!device) return;
    std::function<void(Step)> hook;
    bool custom;
    {
        std::lock_guard guard(mutex_);
        hook = hook_;
        custom = options_.custom;
        steps_.push_back(step);
    }
    if (hook) hook(step);
    const auto package = CustomFirmwareModel::Instance();
    switch (step) {
        case Step::Reconfigure:
            device->StartReconfiguring(custom);
            break;
        case Step::Download:
            // With custom set but no package loaded, the plain download runs instead; the
            // external-flash download likewise gets null.
            if (custom && package) {
                device->StartDownloading(package->DFUFileBytes(), package->EraseFileBytes());
            } else {
                device->StartDownloading();
            }
            break;
        case Step::Verify:
            device->StartVerifying();
            break;
        case Step::ReconfigureEF:
            // Set here because Apply calls this step straight from a reset or ready state; for the
            // other steps it sets the state before the call.
            device->SetDeviceState(GlobalState::ReconfiguringExternalFlash);
            device->StartReconfiguringEF();
            break;
        case Step::DownloadEF:
            device->StartDownloadingEF(custom && package ? package->EFFileBytes() : nullptr);
            break;
        case Step::VerifyEF:
            device->StartVerifyingEF();
            break;
    }
}

// Records the status at arrival and leaves the reaction to the main queue, so Statuses can be
// ahead of what Apply has handled.
void UpdateRunner::OnStatus(const platform::Notification& notification) {
    const auto status = DfuStatus::FromNotification(notification);
    if (!status) return;
    {
        std::lock_guard guard(mutex_);
        if (!entry_ || outcome_ != Outcome::Running) return;
        statuses_.push_back(*status);
    }
    // The status is captured by value because the local one is gone when the block runs. The weak
    // pointer must be tested before Apply touches any member.
    platform::MainQueue().Async([this, alive = std::weak_ptr<int>(alive_), status = *status] {
        if (!alive.expired()) Apply(status);
    });
}

// Checks the outcome again, since a block queued earlier may have ended the update. Each
// completion counts only in its own state, which makes duplicates harmless: after the first
// Reconfiguring completion the state is Downloading, so a second one returns without starting
// another download.
void UpdateRunner::Apply(const DfuStatus& status) {
    if (Result() != Outcome::Running) return;
    const auto device = Device();
    if (!device) return;
    const GlobalState state = device->CurrentState();
    // An error ends the update in any state. The failure is stored before End, so whoever sees
    // Failed through this path can already read it.
    if (status.Event == DfuEventType::Error) {
        {
            std::lock_guard guard(mutex_);
            failure_ = status;
        }
        End(Outcome::Failed);
        return;
    }
    // Must come before the completion filter, because any status of this kind that is not an error
    // starts the step here. StartStep then changes the state, so the test no longer matches and
    // the later completion reaches the switch below.
    if (status.State == DfuState::ReconfiguringExternalFlash &&
        (state == GlobalState::ResetReconfiguringExternalFlash ||
         state == GlobalState::ReadyReconfiguringExternalFlash)) {
        StartStep(Step::ReconfigureEF);
        return;
    }
    if (status.Event != DfuEventType::Completed) {
        // At 97 percent the state stays Downloading; at 98 it moves to DownloadingVerifying, once,
        // because of the state test. The download completion therefore accepts both states.
        if (status.State == DfuState::Downloading && status.Percent >= 98 &&
            state == GlobalState::Downloading)
            device->SetDeviceState(GlobalState::DownloadingVerifying);
        return;
    }
    switch (status.State) {
        case DfuState::Reconfiguring:
            if (state != GlobalState::Reconfiguring) return;
            device->SetDeviceState(GlobalState::Downloading);
            StartStep(Step::Download);
            return;
        case DfuState::Downloading:
            if (state != GlobalState::Downloading && state != GlobalState::DownloadingVerifying) return;
            device->SetDeviceState(GlobalState::Verifying);
            StartStep(Step::Verify);
            return;
        case DfuState::Verifying:
            // UpgradeCompleted is accepted too, because the headset's reboot may be handled before
            // this completion does.
            if (state != GlobalState::Verifying && state != GlobalState::UpgradeCompleted) return;
            if (FirmwareHasExternalFlash(device->CurrentFirmware())) {
                // The external flash is written in run-time mode: the headset is reset into it first.
                device->SetDeviceState(GlobalState::ResetReconfiguringExternalFlash);
                GlobalDefinitions::RunInBackground(0.0, [device] { device->ResetDevice(); });
                return;
            }
            {
                // Starts the wait that Poll measures. The external-flash path above returns before
                // this, so Poll does not end an update that takes it.
                std::lock_guard guard(mutex_);
                verifiedAt_ = platform::Now();
            }
            return;
        case DfuState::ReconfiguringExternalFlash:
            if (state != GlobalState::ReconfiguringExternalFlash) return;
            device->SetDeviceState(GlobalState::DownloadingExternalFlash);
            StartStep(Step::DownloadEF);
            return;
        case DfuState::DownloadingExternalFlash:
            if (state != GlobalState::DownloadingExternalFlash) return;
            device->SetDeviceState(GlobalState::VerifyingExternalFlash);
            StartStep(Step::VerifyEF);
            return;
        case DfuState::VerifyingExternalFlash:
            // A headset in its HID mode gets no PS-key reset: once its image is committed the update is
            // finished (the main window finishes it after its resets are refused). One with PS keys ends
            // when it comes back from its reset.
            if (state == GlobalState::VerifyingExternalFlash && !device->IsPSKeysModeType())
                End(Outcome::Succeeded);
            return;
        default:
            return;
    }
}

// Follows only the entry being updated. The codes that matter are the two disconnects, which fail
// the update, and Reboot, whose meaning depends on the device's state.
void UpdateRunner::OnDeviceChanged(ReturnCode code, const std::shared_ptr<ZyrDevice>& entry) {
    {
        std::lock_guard guard(mutex_);
        if (!entry_ || entry != entry_ || outcome_ != Outcome::Running) return;
    }
    platform::MainQueue().Async([this, alive = std::weak_ptr<int>(alive_), code] {
        if (alive.expired() || Result() != Outcome::Running) return;
        const auto device = Device();
        if (!device) return;
        if (code == ReturnCode::Disconnect || code == ReturnCode::ForceDisconnect) {
            // Unplugged during the update; the main window has taken it off the list.
            End(Outcome::Failed);
            return;
        }
        if (code != ReturnCode::Reboot) return;
        switch (device->CurrentState()) {
            // Does not end the update yet: Poll does so once the verify completion has set
            // verifiedAt_, or another reboot does.
            case GlobalState::Verifying:
                device->SetDeviceState(GlobalState::UpgradeCompleted);
                return;
            case GlobalState::UpgradeCompleted:
                End(Outcome::Succeeded);
                return;
            case GlobalState::VerifyingExternalFlash:
            case GlobalState::ResetUpdateExternalFlash: {
                // The new image runs after one more reset, whose return ends the update.
                device->SetDeviceState(GlobalState::UpgradeCompleted);
                // Runs in the background because it sleeps between tries, and stops at the first
                // accepted reset. It captures the device rather than the runner, so it may outlast
                // the runner.
                GlobalDefinitions::RunInBackground(0.0, [device] {
                    for (int attempt = 0; attempt < kExternalFlashResets; ++attempt) {
                        platform::SleepFor(3s);
                        if (device->ResetDevice()) return;
                    }
                });
                return;
            }
            default:
                return;
        }
    });
}

// Tests the state before the clock, so a headset that is back counts as a success even when first
// seen after 29 s.
void UpdateRunner::Poll() {
    const auto device = Device();
    std::optional<platform::TimePoint> verifiedAt;
    {
        std::lock_guard guard(mutex_);
        verifiedAt = verifiedAt_;
    }
    if (!device || !verifiedAt || Result() != Outcome::Running) return;
    if (device->CurrentState() == GlobalState::UpgradeCompleted) {
        End(Outcome::Succeeded);
    } else if (platform::Now() - *verifiedAt >= kReturnWait) {
        End(Outcome::NotComeBack);
    }
}

// The outcome is claimed under the lock, and later calls return early. The device and manager are
// called after the lock is released, so a callback they cause can take mutex_.
void UpdateRunner::End(Outcome outcome) {
    std::shared_ptr<ZyrDevice> entry;
    {
        std::lock_guard guard(mutex_);
        if (outcome_ != Outcome::Running) return;
        outcome_ = outcome;
        entry = entry_;
    }
    const auto device = entry ? entry->SimpDevice() : nullptr;
    if (device) device->SetDeviceState(GlobalState::Idle);
    // A failed update takes the headset off the list; it is listed again when it next arrives.
    if (entry && (outcome == Outcome::Failed || outcome == Outcome::NotComeBack))
        DeviceManager::SharedInstance().RemoveZyrDevice(entry);
}

// Poll runs inside the wait condition, so the 29 s limit is noticed only while Run is active. A
// result of Running means that the limit passed first.
UpdateRunner::Outcome UpdateRunner::Run(platform::Duration limit) {
    world_.RunUntil(
        [&] {
            Poll();
            return Result() != Outcome::Running;
        },
        limit);
    return Result();
}

UpdateRunner::Outcome UpdateRunner::Result() const {
    std::lock_guard guard(mutex_);
    return outcome_;
}

std::vector<DfuStatus> UpdateRunner::Statuses() const {
    std::lock_guard guard(mutex_);
    return statuses_;
}

std::optional<DfuStatus> UpdateRunner::Failure() const {
    std::lock_guard guard(mutex_);
    return failure_;
}

std::vector<UpdateRunner::Step> UpdateRunner::StepsStarted() const {
    std::lock_guard guard(mutex_);
    return steps_;
}

std::shared_ptr<Backup> UpdateRunner::TakenBackup() const {
    std::lock_guard guard(mutex_);
    return backup_;
}

// The switch has no default, so a compiler that checks enum switches can point out a missing step;
// a value outside the enum gives "?".
const char* UpdateRunner::StepName(Step step) {
    switch (step) {
        case Step::Reconfigure:
            return "reconfigure";
        case Step::Download:
            return "download";
        case Step::Verify:
            return "verify";
        case Step::ReconfigureEF:
            return "reconfigure external flash";
        case Step::DownloadEF:
            return "download external flash";
        case Step::VerifyEF:
            return "verify external flash";
    }
    return "?";
}

const char* UpdateRunner::OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Running:
            return "running";
        case Outcome::Succeeded:
            return "updated";
        case Outcome::Failed:
            return "failed, told";
        case Outcome::NotComeBack:
            return "not back, told";
        case Outcome::NotStarted:
            return "not started";
    }
    return "?";
}

}  // namespace testsupport
