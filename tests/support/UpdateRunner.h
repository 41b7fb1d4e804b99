#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/DfuStatus.h"
#include "foundation/Enumerations.h"
#include "platform/dispatch/Clock.h"
#include "platform/notify/NotificationCenter.h"
#include "tests/support/HeadsetWorld.h"

class Backup;
class ZyrDevice;

namespace testsupport {

struct UpdateOptions {
    // Back the PS keys up into the device manager's list first, as the backup option asks.
    bool backup = true;
    // The loaded custom-firmware package instead of the service's firmware.
    bool custom = false;
    // The external flash alone (a headset in its HID mode): the chain begins with its reconfigure.
    bool externalFlashOnly = false;
};

// Plays the main window's part in the firmware update of one listed headset, on the headset test
// world: the backup into the device manager's list, the state chain Reconfiguring, Downloading,
// Verifying (and the external-flash part when the firmware has one), each step started through the
// device core when the one before reports completion, the re-attachments, the wait of at most 29 s
// for the headset's return, and the error end (the headset back to Idle and off the list, as the
// main window removes a headset whose update failed). The windows' own tests drive the same device
// core through the real main window; this is the device core's view of it.
class UpdateRunner {
  public:
    enum class Step { Reconfigure, Download, Verify, ReconfigureEF, DownloadEF, VerifyEF };
    enum class Outcome {
        Running,
        Succeeded,    // back in run-time mode after the verify step (and the external flash)
        Failed,       // a step reported its failure: the user is told the update failed
        NotComeBack,  // verified, but the headset did not return within 29 s: the user is told so
        NotStarted,   // the first step's start was refused
    };

    using Options = UpdateOptions;

    explicit UpdateRunner(HeadsetWorld& world);
    ~UpdateRunner();
    UpdateRunner(const UpdateRunner&) = delete;
    UpdateRunner& operator=(const UpdateRunner&) = delete;

    // Called on the main thread just before a step is started (a test injects its faults there).
    void OnStep(std::function<void(Step)> hook);
    // Starts the update of `entry`: backup, Reconfiguring, the first step. The start's result.
    DFUResult Start(const std::shared_ptr<ZyrDevice>& entry, Options options = {});
    // Runs the world until the update has ended or `limit` of simulated time has passed.
    Outcome Run(platform::Duration limit = std::chrono::seconds(300));
    Outcome Result() const;

    // Every status of the update as the main window reads it, in order.
    std::vector<DfuStatus> Statuses() const;
    // The failure report that ended the update, if one did.
    std::optional<DfuStatus> Failure() const;
    std::vector<Step> StepsStarted() const;
    std::shared_ptr<Backup> TakenBackup() const;

    static const char* StepName(Step step);
    static const char* OutcomeName(Outcome outcome);

  private:
    void OnStatus(const platform::Notification& notification);
    void Apply(const DfuStatus& status);
    void OnDeviceChanged(ReturnCode code, const std::shared_ptr<ZyrDevice>& entry);
    void StartStep(Step step);
    void End(Outcome outcome);
    void Poll();
    std::shared_ptr<SimpleDevice> Device() const;

    HeadsetWorld& world_;
    platform::NotificationCenter::Token observer_;
    mutable std::mutex mutex_;
    std::function<void(Step)> hook_;
    std::shared_ptr<ZyrDevice> entry_;
    Options options_;
    Outcome outcome_ = Outcome::Running;
    std::vector<DfuStatus> statuses_;
    std::optional<DfuStatus> failure_;
    std::vector<Step> steps_;
    std::shared_ptr<Backup> backup_;
    std::optional<platform::TimePoint> verifiedAt_;
    // Blocks queued on the main run loop outlive the runner; they look here first.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace testsupport
