#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/DfuStatus.h"
#include "foundation/Enumerations.h"
#include "platform/dispatch/Queue.h"
#include "platform/store/Places.h"

class Backup;
class CustomFirmwareModel;
class DevicePropertiesClass;
namespace platform::kernel {
class PortHold;
}
class DeviceManager;
class SimpleDevice;
class UpdateUnderWay;
class Version;
class ZyrDevice;

// How an update ended. All but Succeeded and GivenUp are told to the user by whoever shows the update.
enum class UpdateOutcome : std::uint8_t {
    Running,
    Succeeded,            // the headset runs the new firmware (and external flash), Idle again
    Failed,               // a step reported its failure with the headset not on the bus (also one that
                          // could not reach the driver host); the headset left the device list
    FailedHere,           // a step failed on the headset, which is on the bus as it ends: it stays listed,
                          // read again as it is, and is offered the update again
    NotComeBack,          // verified, but not back within 29 s; the headset left the device list
    NotStarted,           // a step could not start (the report's result says why)
    SwitchFailed,         // the headset could not be sent into its update mode
    ExternalFlashFailed,  // the new external-flash image is not loaded, or its partition was not recorded
    ResetsFailed,         // seven resets after the external flash were refused
    Unplugged,            // the headset left and did not come back in time
    CameBack,             // the headset left before its image was whole and is back: it is read again and
                          // stays listed as it is (in its usual mode, or named by this update's record)
    NotTaken,             // back running the version it ran before though another was written: the chip
                          // did not take the image; it stays listed as it is
    HeldElsewhere,        // another application holds the headset for its update: nothing was sent
    NotRecorded,          // the update's record could not be kept (the report says whether the disk is
                          // full): nothing was sent
    GivenUp,              // ended without a word: given up (shutdown), or nothing to do
};
const char* UpdateOutcomeName(UpdateOutcome outcome);

// What an update tells whoever shows it, in the order it happens.
struct UpdateReport {
    enum class Kind : std::uint8_t {
        Started,                // the update proper begins ("111Update started ...")
        Waiting,                // a step was started, or the headset was sent into its update mode
        StateChanged,           // the headset's update state moved on to `state`
        Progress,               // `status`: a step started or progressed
        StepCompleted,          // `status`: a step completed
        Dropped,                // `status` came while the headset was in no update step: nothing done
        ExternalFlashStarting,  // the external-flash step is about to be started, or tried again
        ExternalFlashReset,     // the headset is reset for its external flash; `custom`: the package's
        Ended,                  // `outcome` (`result` for NotStarted, the failing `status` for Failed)
        BackupIncomplete,       // the backup it goes on with (TakenBackup) misses keys it could not read
    };
    Kind kind = Kind::Started;
    GlobalState state = GlobalState::Idle;  // the headset's state when the report was made
    DfuStatus status;
    DFUResult result = DFUResult::Success;
    UpdateOutcome outcome = UpdateOutcome::Running;
    bool custom = false;
    // NotRecorded: the record's file system has no room left.
    bool diskFull = false;
};

// The firmware update of one listed headset: the steps reconfigure, download and verify (and the
// external-flash three when the firmware or package has that part), each started when the one before
// completes; the backup of the headset's PS keys before it; the switch into the update mode of a headset
// that needs one; the wait of at most 29 s for its return after the verify step; the three resets of a
// headset that keeps coming back in its update mode; the external-flash partition record and the seven
// resets after the external flash; the statistics the service is told. It owns the headset's update
// states (Reconfiguring … ResetReconfiguringExternalFlash) while it runs and reports every change.
//
// Made and owned by the device manager (DeviceManager::UpdateSessionFor), which hands it the steps'
// reports ("UpgradeStatusNotification"), the headset's returns and its departure. Its entry points are
// named as the main window's that start them; each returns at once, from any thread, and its work runs on
// the session's own serial queue in the order called. Waits are delayed work on that queue (no thread
// sleeps), so a given-up session leaves nothing behind. Observers are called on that queue.
class UpdateSession : public std::enable_shared_from_this<UpdateSession> {
  public:
    // After this many starts of the external-flash reconfigure that found the headset not back from its
    // reset, the step is given up.
    static constexpr int kExternalFlashStartRetries = 7;
    // The wait for the headset's return after the verify step: this many reads, one second apart while
    // it is still verifying.
    static constexpr int kReturnReads = 29;
    static constexpr int kExternalFlashResets = 7;
    static constexpr double kExternalFlashResetInterval = 3.0;
    // A headset that keeps coming back in a DFU mode is reset this many times; then its update ends there.
    static constexpr int kDfuModeResets = 3;

    struct Options {
        // The version the headset runs and the one the update installs, as the main window shows them:
        // the backup is marked with the latter (with custom firmware, with the version the headset
        // reports once it is back), the firmware statistics name both. By default the headset's
        // version and the firmware's.
        std::optional<std::string> currentVersion;
        std::optional<std::string> latestVersion;
    };
    using Observer = std::function<void(const UpdateReport&)>;

    static std::shared_ptr<UpdateSession> Create(std::weak_ptr<DeviceManager> manager,
                                                 std::shared_ptr<ZyrDevice> entry);
    ~UpdateSession();
    UpdateSession(const UpdateSession&) = delete;
    UpdateSession& operator=(const UpdateSession&) = delete;

    const std::shared_ptr<ZyrDevice>& Entry() const { return entry_; }

    // --- Entry points.
    // The user said yes: clears the abort flag and, by the headset's mode, starts nothing (HID_8670),
    // sends the headset into its classic DFU mode and waits for its return (HID_8670_Custom_Commands), or
    // starts the update.
    void Start(Options options = {});
    // Backup, Reconfiguring, the reconfigure step.
    void StartUpdate(std::optional<Options> options = std::nullopt);
    // Starts the external-flash reconfigure, or tries again while the headset is not back from its reset.
    void StartUpdateEF();
    // A report of the steps; the device manager hands over those that are this update's.
    void CurrentDevice_StatusUpdate(const DfuStatus& status);
    // The headset came back (the device manager's Reboot).
    void Reattached();
    // The headset is back after its image, and the device manager reads it before it tells Reattached,
    // or ReturnUnread when it could not read it: the wait for its return is over, however long the
    // reading takes. ReturnUnread also tells of a return that only gave the headset its record.
    void Returning();
    void ReturnUnread();
    // A return of the headset heard before the update moved into the state it is in, announced only now:
    // it gives the headset its record, and is no return from what that state does.
    void EarlierReturn();
    // The headset left for good (the device manager's Disconnect or ForceDisconnect).
    void Departed();
    // The update is given up as an unplug would end it, without a word (shutdown).
    void GiveUp();
    // Waits for the headset's return after the verify step, then FinishUpgrade.
    void FinishUpgradeThread();
    void FinishUpgrade();

    // Whether the listener had heard the arrival that `record` announces before this update moved its
    // headset into the state it is in now: announced late, it is no return from what that state waits for.
    bool HeardBeforeItsState(const DevicePropertiesClass& record) const;
    // Whether `arrival`, a USB device at another port than the one the headset is listed at, is this
    // update's headset back there: the enumeration it is listed by has left the bus, and the arrival
    // shows the serial number the headset showed, or, where it showed none, none either and the
    // headset's Bluetooth address once read (`read`: what was read of the arrival, none before).
    bool IsItsHeadsetBackAt(const DevicePropertiesClass& arrival, const SimpleDevice* read) const;

    // Whether a report posted by `sender` can be this update's: the native steps and the device manager
    // post without a headset; a headset's own step posts with itself.
    bool IsOwnReport(const void* sender, const void* manager) const;

    // --- What it is.
    // An entry point was called and the update has not ended.
    bool IsRunning() const;
    bool HasEnded() const;
    UpdateOutcome Outcome() const;
    // The backup made before this update, if one was.
    std::shared_ptr<Backup> TakenBackup() const;

    // Observers hear every report, in order, on the session's queue; once RemoveObserver has returned,
    // that observer is not called again.
    int AddObserver(Observer observer);
    void RemoveObserver(int token);

    // Whether the custom-firmware package serves the headset: it has a DFU image and its device name is
    // empty or a part of the headset's name.
    static bool IsCustomFirmwareFor(const std::shared_ptr<const CustomFirmwareModel>& package,
                                    const std::shared_ptr<ZyrDevice>& entry);

  private:
    UpdateSession(std::weak_ptr<DeviceManager> manager, std::shared_ptr<ZyrDevice> entry);

    // Runs `work` on the queue while the session has not ended; `start` marks the session running.
    void Enqueue(void (UpdateSession::*work)(), bool start = true);
    void After(double seconds, void (UpdateSession::*work)());
    std::shared_ptr<SimpleDevice> Headset() const;
    std::shared_ptr<DeviceManager> Manager() const;
    void SetState(GlobalState state);
    void Report(UpdateReport report);
    void End(UpdateOutcome outcome, DFUResult result = DFUResult::Success, const DfuStatus& status = {});

    void StartNow();
    // Holds the headset's port for this update (once): false when another application holds it.
    bool HoldThePort(const SimpleDevice& headset);
    void StartUpdateNow();
    void TakeBackup(const SimpleDevice& headset);
    void StartUpdateEFNow();
    void PostStatus(int state, int event, int percent) const;
    void ApplyStatus(const DfuStatus& status);
    // What the USB host shows where the headset was listed: nothing, the enumeration its record names, or
    // another one (it left and came back, and its return did not bring the update its record); whether
    // its return is on its way to the update (the listener settles it, it waits in the event queue or for
    // the driver gate); and whether a device at another port that no listed entry holds is, or may be, the
    // headset, which the device core brings to this update once it knows it is (IsItsHeadsetBackAt).
    // UpdateSessionEnd.cpp.
    struct Whereabouts {
        enum class At : std::uint8_t { Nowhere, AsListed, Elsewhere };
        At at = At::Nowhere;
        bool onItsWay = false;
        bool atAnotherPort = false;
        // Elsewhere: the enumeration at its port now.
        std::shared_ptr<DevicePropertiesClass> record;
        // Whether the update waits for what it found: a return on its way, here or at another port.
        bool IsComing() const { return onItsWay || atAnotherPort; }
    };
    Whereabouts WhereItIsNow() const;
    // A step failed: the update ends by what the headset is now, wherever its return leaves it. Told only
    // when its return is in or it is not on the bus; `waited`: the failure waited for that return.
    void StepFailed(const DfuStatus& status, bool waited = false);
    // Keeps a step's failure for the headset's return to decide, for as long as the device core waits for
    // a headset that left.
    void HoldFailure(const DfuStatus& status);
    void HeldFailureWaitRanOut();
    // The headset is back as another enumeration than the one listed, and its return did not bring this
    // update its record: its device takes that record, to be read there.
    void MoveToWhereItIs(const std::shared_ptr<DevicePropertiesClass>& record);
    // Reads the headset moved to where it is, in its device's place: NotYet while the driver host does not
    // serve it yet; Unreadable when it cannot be read otherwise (its record alone tells its mode then).
    enum class Read : std::uint8_t { Done, NotYet, Unreadable };
    Read ReadWhereItIs();
    // A USB headset the driver host answers for but has no instance for yet: it cannot be read yet.
    static bool IsNotServedYet(const SimpleDevice& headset);
    // Decides the failure held, if one is, by what is there now.
    void DecideHeldFailure();
    // Its whole image waits on the chip for the restart that runs it: the chip took it in this update,
    // the record of the update cut short says so, or the chip's DFU status does.
    bool HoldsItsWholeImage(const SimpleDevice& headset) const;
    // Back running the version it ran before, though this update wrote another (the service's firmware,
    // whose version is known): the chip did not take the image.
    bool RunsTheVersionItRanBefore(const SimpleDevice& headset) const;
    // Whether a return of the headset in its usual mode now is the restart that runs its image: the chip
    // took the whole image, and the update does not wait for its return after the verify step yet.
    bool ReturnRunsTheImage(GlobalState state) const;
    // The headset is back at its port and its return has not reached this update yet.
    bool IsReturnOnItsWay() const;
    // A step could not reach the driver host when it started: the user is told so.
    void TellDriverHostUnreachable() const;
    void StepCompleted(const DfuStatus& status);
    void TellFirmwareStatistics(const SimpleDevice& headset) const;
    void VerifyCompleted();
    void ResetForExternalFlash(bool custom);
    void ReattachedNow();
    void ReturningNow();
    void ReturnUnreadNow();
    void EarlierReturnNow();
    // A return reached the update unread, or only with its record.
    void ReturnWithoutAReadNow();
    void ExternalFlashFinished();
    void ResetAfterExternalFlash();
    void ExternalFlashResetAttempt();
    void WaitForReturn();
    void ReadReturn();
    // Runs `work` after `seconds` unless the return wait has moved on meanwhile.
    void AfterInThisWait(double seconds, void (UpdateSession::*work)());
    void ReturnPaused();
    void ReturnWaitRanOut();
    void Returned();
    void ReturnedInDfuMode();
    // Reads the headset as it is now (what it runs, how it shows itself, its settings) and lists what was
    // read in its device's place, with the update's state; false when it cannot be read.
    bool ReadAsItIsNow();
    void ReturnedFinish();
    void FinishUpgradeNow();
    void Completed();
    // Marks the backup of this update's headset that waits for its version (a custom package's) with
    // the version the headset runs now: the one this update took, or the one taken before the attempt
    // this update finished.
    void MarkBackup(const SimpleDevice& headset) const;
    void DepartedNow();
    void GiveUpNow();
    void TellDeviceStatistics() const;
    bool IsListed() const;
    // The record of this update in the data folder (UpdateSessionUnderWay.cpp): kept from before the
    // headset is sent into its update mode, told how the headset shows itself there, forgotten once the
    // headset is updated, so that an update cut short can be finished from the next start.
    // Not done when the record could not be written (the session then has none), and why.
    platform::store::FileWrite KeepUnderWay(const SimpleDevice& headset, bool custom);
    // Whether the record that named the headset at another port than its own still waits for it as it
    // named it, or as an earlier start here moved it: another chip's update may have taken it up since.
    static bool IsItsRecordWaiting(const SimpleDevice& headset);
    // Notes how the headset shows itself in its update mode, once, when it is there: false otherwise.
    bool NoteUpdateModeOf(const SimpleDevice& headset);
    void NoteUpdateMode(const SimpleDevice& headset);
    void NoteImageWritten();
    // The headset is listed and here, no removal of it known.
    bool IsHere() const;
    // Its record shows its usual mode: it runs a whole image.
    bool IsInItsUsualMode() const;
    // Back before its image was whole: it runs what it ran, or waits in its update mode for this update's
    // record to name it. It is read again as it is.
    void EndBackAsItWas();
    // The update failed on a headset that is on the bus: it is read again as it is, and stays listed.
    void EndFailedHere(const DfuStatus& status);
    // Back in its usual mode with its image written: restarted by its return, as the verify step would
    // have; what remains is the return's.
    void FinishOnItsReturn();
    void ForgetUnderWay();

    const std::weak_ptr<DeviceManager> manager_;
    const std::shared_ptr<ZyrDevice> entry_;
    platform::SerialQueue queue_;

    mutable std::mutex mutex_;  // guards what other threads read: below, to the queue-only fields
    bool started_ = false;
    bool ended_ = false;
    UpdateOutcome outcome_ = UpdateOutcome::Running;
    std::shared_ptr<Backup> backup_;
    // The listener's count of arrivals heard when the headset's state last changed.
    std::uint64_t arrivalsBeforeState_ = 0;
    // What tells the headset apart wherever it comes back, as its update began: the serial number it
    // showed in its usual mode (none: it showed none), and its Bluetooth address (empty: not read).
    std::optional<std::string> ownSerial_;
    std::string ownAddress_;

    // Held while the observers are called (on the queue); an observer may add or remove one.
    std::recursive_mutex observersMutex_;
    std::vector<std::pair<int, Observer>> observers_;
    int nextObserver_ = 1;

    // Only on the queue.
    Options options_;
    int externalFlashStartRetries_ = 0;
    int externalFlashResets_ = 0;
    int dfuModeResets_ = 0;
    // The headset's device as the verify step began: still the listed one at the return, the headset
    // came back unread.
    std::weak_ptr<SimpleDevice> verifiedDevice_;
    // The return wait: its reads, whether it paused, and which wait a delayed read belongs to.
    bool waiting_ = false;
    int returnReads_ = 0;
    bool returnPaused_ = false;
    std::uint64_t waitGeneration_ = 0;
    // Back, and being read by the device manager: the wait holds until it is told how that went.
    bool returning_ = false;
    // A step's failure that came while the headset's return was on its way: that return decides it, or,
    // when it does not come, the end of the wait for it.
    std::optional<DfuStatus> heldFailure_;
    bool heldWaitRuns_ = false;
    bool heldWaitRanOut_ = false;
    // How often the headset, back at its port unread, was looked at again for the driver host to serve it.
    int unreadLooks_ = 0;
    // Moved to where it is (MoveToWhereItIs); not read there yet.
    bool movedWhereItIs_ = false;
    bool unreadWhereItIs_ = false;
    // A return of the headset reached this update since its state began (heard after it began).
    bool backInThisState_ = false;
    // The version the headset ran before this update, and the one it writes (none for a custom package's).
    std::shared_ptr<Version> fromVersion_;
    std::shared_ptr<Version> toVersion_;
    // The record of this update; whether this update made it (rather than took up one cut short), and
    // whether it knows how the headset shows itself in its update mode yet.
    std::shared_ptr<UpdateUnderWay> underWay_;
    bool underWayIsNew_ = false;
    bool updateModeNoted_ = false;
    // The record could not be kept for want of room.
    bool recordDiskFull_ = false;
    // Whether the download step was started: from then on the headset's image may be cut short.
    bool imageTouched_ = false;
    // Whether the chip took the whole image: a restart, whatever makes it, finishes the update.
    bool imageWritten_ = false;
    // Back after every block went and before the chip took the image: it left on its own.
    bool backUnwritten_ = false;
    // The headset's port, kept from other applications' requests from the first step until the update
    // ends: between the steps, in its update mode and at its return, until it has been read.
    std::unique_ptr<platform::kernel::PortHold> portHold_;
};
