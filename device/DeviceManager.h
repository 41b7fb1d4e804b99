#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/DeviceCoreHooks.h"
#include "device/DeviceEvent.h"
#include "device/DeviceMonitor.h"
#include "device/DeviceWindows.h"
#include "device/DriverGate.h"
#include "device/DriverHostStatus.h"
#include "device/EventClass.h"
#include "foundation/Enumerations.h"
#include "platform/notify/NotificationCenter.h"

class Backup;
class DefaultBrowserSource;
class DeviceManager_objc;
class DevicePropertiesClass;
class FWServerData;
class Firmware;
class SimpleDevice;
class UpdateSession;
class Version;
class ZyrDevice;
struct UpdateReport;
enum class MessageType : std::uint8_t;
namespace platform {
class Timer;
}

// The owner of the attached headsets. It turns the native listener's arrival and removal
// announcements into device events (EventClass), and handles them one at a time: it decides what an
// event means (GetEventType), identifies new and returning headsets (SimpleDevice), keeps the device
// list (ZyrDevices) and tells the main window through its callback (VCDeviceChangedFunc). It also
// opens the DFU prompt and the firmware message through the bound dialogs, answers the service
// client's questions about the device side (FWServerData::SetDeviceHooks), and passes HID commands
// with answers on to the listener's records.
//
// The device list changes only under the manager's list lock; readers get a snapshot. Events are
// handled under the manager's recursive monitor (synced), which nothing else takes. A USB headset's
// driver gate (DriverGate) asks the driver host's watch: the pass goes on with the other headsets, and
// the headset's own later events wait for the answer, so that each headset's events keep their order.
// An entry whose departure the main window was told is found for no later event: the headset that comes
// back to its port is a new arrival, however soon the window takes the old entry off the list.
class DeviceManager : public std::enable_shared_from_this<DeviceManager> {
  public:
    // The main window's callback: what an event meant and the entry it is about; called with the
    // monitor held, on the event pass's thread or, once a headset's driver gate has been answered off
    // the pass, on the global queue.
    using DeviceChangedFunc = std::function<void(ReturnCode, const std::shared_ptr<ZyrDevice>&)>;
    // Who shows the updates: every report of every update session, on that session's queue.
    using UpdateReportFunc = std::function<void(const std::shared_ptr<ZyrDevice>&, const UpdateReport&)>;

    // How long the bus may take to tell of a headset's departure after it stopped answering: the driver
    // host sees a headset pulled out before this program's USB host hears of it.
    static constexpr std::chrono::seconds kDepartureHeardWithin{2};

    // The manager of the process, made on first use (or the one a test put in its place).
    static DeviceManager& SharedInstance();
    // A manager of its own, with its event queue running and its observers registered.
    static std::shared_ptr<DeviceManager> Create();
    // Puts `manager` in place of the process's manager for SharedInstance(); nullptr ends that.
    static void SetSharedInstanceForTesting(std::shared_ptr<DeviceManager> manager);
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // --- Binding.

    // What the device core is built with: the windows' hooks, the firmware checks, the driver reloader
    // and the service client. The application's composition root and the test worlds bind it alike.
    struct CoreParts {
        std::shared_ptr<DeviceWindows> windows;
        std::shared_ptr<FirmwareChecks> checks;
        std::shared_ptr<DriverReloader> reloader;
        std::shared_ptr<FWServerData> service;
    };
    // Binds every part, the service client last: connecting it may start the USB scan, and what a
    // scan finds is then checked and shown.
    void Bind(CoreParts parts);

    // The service client whose catalogue identifies the headsets; the manager binds itself as its
    // device hooks (accepted vendor/product pairs, the USB scan, "a headset is listed").
    void ConnectService(std::shared_ptr<FWServerData> service);
    std::shared_ptr<FWServerData> ServiceClient() const;
    void SetWindows(std::shared_ptr<DeviceWindows> windows);
    void SetFirmwareChecks(std::shared_ptr<FirmwareChecks> checks);
    void SetDriverReloader(std::shared_ptr<DriverReloader> reloader);
    // The firmware checker's two-step decision; false while no checker is bound.
    bool Is2StepDFUProcess(const std::shared_ptr<Version>& currentVersion,
                           const std::shared_ptr<Firmware>& firmware) const;
    DeviceChangedFunc VCDeviceChangedFunc() const;
    void SetVCDeviceChangedFunc(DeviceChangedFunc callback);

    // --- The device list.

    // The listed headsets in order of arrival, as of now.
    std::vector<std::shared_ptr<ZyrDevice>> ZyrDevices() const;
    // Takes the entry off the list, and its disconnect timer ends; false when it was not listed. The main
    // window removes a headset that left this way.
    bool RemoveZyrDevice(const std::shared_ptr<ZyrDevice>& entry);
    // Whether the entry's departure was told and it waits for the main window to take it off the list: its
    // headset, plugged in again meanwhile, is another entry.
    bool IsDeparted(const std::shared_ptr<ZyrDevice>& entry) const;
    // The listed entry of a device record (by location, or by path when the location is 0), and its
    // index; -1 when none. An entry whose departure was told is not found.
    std::pair<std::shared_ptr<ZyrDevice>, int> FindZyrDevice(const DevicePropertiesClass& record) const;
    // The entry and its index while it is listed and its departure was not told; none (-1) otherwise.
    std::pair<std::shared_ptr<ZyrDevice>, int> FindListed(const std::shared_ptr<ZyrDevice>& entry) const;
    // Whether the entry's headset is known to have left the bus, its removal handled or not
    // (DeviceManagerRemovals.cpp): the listener saw it leave and is still settling, its removal or its
    // return waits in the event queue or for the driver gate, or its departure was handled. A headset
    // whose removal is known is gone for every answer a window acts on, even when it comes back.
    bool IsRemovalKnown(const std::shared_ptr<ZyrDevice>& entry) const;
    // Whether an arrival at the entry's port, after its headset, was of a device the device core could not
    // identify: the entry still lists its headset, which may not be what is there (another headset, or this
    // one unread), until it holds one identified since.
    bool IsUnidentifiedAtItsPort(const std::shared_ptr<ZyrDevice>& entry) const;
    // Posted, with the manager as its object and {"device": the entry}, when a device the device core
    // could not identify arrived at a listed entry's port (IsUnidentifiedAtItsPort): what its row offers
    // changes.
    static constexpr const char* kUnidentifiedAtPortNotification = "DeviceUnidentifiedAtPortNotification";
    // Whether the entry's headset is known to be back at its port and its return is not handled yet: the
    // listener heard it come back and still settles, its arrival waits in the event queue, or its return
    // waits for the driver gate.
    bool IsReturnOnItsWay(const std::shared_ptr<ZyrDevice>& entry) const;

    // --- Headsets on their way to the list.

    // Posted, with no object, from any thread, whenever IsIdentifying() may have changed.
    static constexpr const char* kIdentifyingChangedNotification = "HeadsetIdentifyingChangedNotification";
    // Whether the USB scan has begun and heard the headsets plugged in then: until it has, what is plugged
    // in is not known.
    bool HasLookedForHeadsets() const;
    // Whether a plugged headset is on its way to the list: the listener settles its arrival, the arrival
    // waits in the event queue or for its driver gate, or the headset is read to be identified.
    bool IsIdentifying() const;
    void TellIdentifyingChanged() const;

    // --- Workflow states and firmware updates (UpdateSession).

    // A window's change of a listed headset's workflow state (configuration, idle). Refused (false) while
    // the headset's update runs: its states are the update's then.
    bool SetDeviceState(const std::shared_ptr<ZyrDevice>& entry, GlobalState state);
    // A window opened the headset's configuration: it is DeviceConfiguration now, and the service hears
    // of the headset. False when its update runs.
    bool OpenedForConfiguration(const std::shared_ptr<ZyrDevice>& entry);
    // The update session of the headset: its running one, or a new one. None while another headset's
    // update runs: the steps' reports name no headset, so one update runs at a time.
    std::shared_ptr<UpdateSession> UpdateSessionFor(const std::shared_ptr<ZyrDevice>& entry);
    // The running update of the headset (of any headset without one), or none.
    std::shared_ptr<UpdateSession> RunningUpdate(const std::shared_ptr<ZyrDevice>& entry = nullptr) const;
    // The headset's update session that has not ended, running or not yet started; none otherwise.
    std::shared_ptr<UpdateSession> UpdateOf(const std::shared_ptr<ZyrDevice>& entry) const;
    // The entry's headset is read again as it is now, as at its return (queued as its arrival), unless the
    // entry is off the list by then.
    void ReadAgain(const std::shared_ptr<ZyrDevice>& entry);
    // Gives the running update up as an unplug would: the headset Idle, nothing of it left running.
    void GiveUpUpdates();
    // The program's end: the running update is given up, its steps stop writing, the event passes and
    // the listener stop. Waits at most `realTimeout` for the steps; true when none runs.
    bool Shutdown(std::chrono::milliseconds realTimeout);
    UpdateReportFunc UpdateReported() const;
    void SetUpdateReported(UpdateReportFunc func);
    // "UpgradeStatusNotification": hands a step's report to the update it belongs to.
    void UpgradeStatusNotification(const platform::Notification& notification);

    // --- Backups: in memory only, in the order they were made; read and replaced as a whole.

    std::vector<std::shared_ptr<Backup>> BackupList() const;
    void SetBackupList(std::vector<std::shared_ptr<Backup>> backups);
    void AddBackup(std::shared_ptr<Backup> backup);
    // The backup the configuration window offers for the headset and restores: the newest one that
    // is still restorable, of the headset's model and firmware version, and of this very headset.
    std::shared_ptr<Backup> RestorableBackup(const SimpleDevice& device) const;

    // --- Windows.

    std::shared_ptr<DeviceWindow> DFUPromptController() const;
    void SetDFUPromptController(std::shared_ptr<DeviceWindow> window);
    std::shared_ptr<FirmwareMessageWindow> FirmwareMessageController() const;
    void SetFirmwareMessageController(std::shared_ptr<FirmwareMessageWindow> window);
    std::shared_ptr<DeviceWindow> FirmwareMessageAfterUpdateController() const;
    void SetFirmwareMessageAfterUpdateController(std::shared_ptr<DeviceWindow> window);

    // --- The native listener and the event queue.

    DeviceManager_objc& DeviceManagerObjC() const { return *deviceManagerObjC_; }
    EventClass& Events() const { return *events_; }
    // True until the first USB headset without its driver in this run has had the driver reloaded (the
    // driver gate keeps that rule).
    bool IsDriverRefreash() const { return gate_->ReloadIsLeft(); }
    // Whether the driver host can be reached; a change is posted as DriverHostStatus::kChangedNotification.
    DriverHostState DriverHost() const { return driverHost_->State(); }
    // Asks the driver host again, in the background (as when a window is about to show the state).
    void CheckDriverHost() { driverHost_->Check(); }

    void ProcessArrival(const platform::Notification& notification);
    // The listener heard a device come or go, or the bus as the scan began.
    void ListenerHeard(const platform::Notification& notification);
    void ProcessRemove(const platform::Notification& notification);
    // Queues a copy of the announced record as an event of `type`; records without a path are dropped.
    void QueueIncomingEvent(const platform::Notification& notification, RaiseEvent type);
    // Handles one event under the monitor.
    void OnDeviceChanged(const std::shared_ptr<DeviceEvent>& event);
    // What the event means for the entry found for it (index -1: none); starts or stops the entry's
    // disconnect timer.
    ReturnCode GetEventType(const DeviceEvent& event, const std::shared_ptr<ZyrDevice>& entry, int index);

    // --- Connection prompts (DeviceManagerPrompts.cpp).

    bool IsShowDFUPromptFunc(const std::optional<std::string>& deviceName);
    bool IsShowButtonWithPromptFunc(const std::shared_ptr<SimpleDevice>& device,
                                    const std::shared_ptr<Firmware>& firmware);
    bool IsShowMessageConnectPromptFunc(const std::shared_ptr<SimpleDevice>& device,
                                        const std::shared_ptr<Firmware>& firmware);
    // Waits on the calling thread while a prompt for another headset is open, then opens this one on
    // the main queue.
    void ShowDFUPromptWindow(const std::shared_ptr<SimpleDevice>& device);
    void ShowMessagePromptWindow(const std::shared_ptr<SimpleDevice>& device,
                                 const std::shared_ptr<Firmware>& firmware);

    // --- Firmware found, the clean-up of images, the settings-reset test (DeviceManagerFirmware.cpp).

    // "Instance_AnyFWVersionDetected": hands the announced firmware to the listed headsets it is for.
    void Instance_AnyFWVersionDetected(const platform::Notification& notification);
    // Drops the images of every catalogue firmware that no listed headset is to be updated with, and
    // arms the next run.
    void DeleteNewFWTimer_Elapsed();
    bool HasDeleteNewFWTimer() const;
    // Whether a listed headset is in the middle of a configuration change, a reset or a version check.
    bool IsChangeSettingsReset();

    // --- Driver.

    bool ReinstallDriver();
    void InstallDrivers(const std::shared_ptr<DevicePropertiesClass>& record,
                        const std::shared_ptr<ZyrDevice>& entry);

    // --- HID commands: the record of the notification sends the command and keeps the answer.

    void ReadHIDDataNotification(const platform::Notification& notification);
    void ReadHIDDataFromNewInstanceNotification(const platform::Notification& notification);

    template <typename Lockable, typename Closure>
    static void synced(Lockable& lockObject, Closure&& closure) {
        std::lock_guard guard(lockObject);
        std::forward<Closure>(closure)();
    }

  private:
    class ServiceHooks;
    // For the monitor, and the handlings an answer of the gate goes on with.
    friend class DriverGate;

    DeviceManager() = default;
    void Start();

    // The handling of one event (DeviceManagerChanges.cpp).
    void HandleDeviceChange(const std::shared_ptr<DeviceEvent>& event);
    // Whether the record is of a USB headset that the driver gate asks about.
    static bool DriverGateAsks(const DevicePropertiesClass& record);
    void Connect(const std::shared_ptr<DeviceEvent>& event);
    void ConnectPastTheGate(const DeviceEvent& event);
    // A headset another application (another user's) kept from its identification: not one that cannot be
    // identified. It arrives anew at the gate, which keeps it until the other lets it go.
    void AskOnceFree(const std::shared_ptr<DevicePropertiesClass>& record);
    void Reboot(const std::shared_ptr<DeviceEvent>& event, const std::shared_ptr<ZyrDevice>& entry);
    // The entry of the running update whose headset `arrival` is, back at another port than it is listed
    // at (UpdateSession::IsItsHeadsetBackAt; `read`: what was read of the arrival, none before); none
    // otherwise.
    std::shared_ptr<ZyrDevice> UpdatedHeadsetBackAt(const DevicePropertiesClass& arrival,
                                                    const SimpleDevice* read) const;
    // That arrival is the update's return: the entry lists its headset at the arrival's port from now on,
    // and the return goes on as one at its own port would (Reboot). One entry, one row for the headset.
    void ReturnElsewhere(const std::shared_ptr<DeviceEvent>& event, const std::shared_ptr<ZyrDevice>& entry);
    void RebootPastTheGate(const std::shared_ptr<DeviceEvent>& event, const std::shared_ptr<ZyrDevice>& entry,
                           GlobalState state, bool gateApplies);
    void RefreshInPlace(const DeviceEvent& event, const std::shared_ptr<ZyrDevice>& entry);
    void ReplaceDevice(const DeviceEvent& event, const std::shared_ptr<ZyrDevice>& entry);
    // The records of updates cut short meet a headset that arrives (or comes back as `entry`): they name
    // it, or end when it is back in its run-time mode; a listed chip a record may not name any more is
    // taken for what the catalogue alone makes of it.
    void MeetUpdatesUnderWay(const std::shared_ptr<DevicePropertiesClass>& record, SimpleDevice& device,
                             const std::shared_ptr<ZyrDevice>& entry = nullptr);
    // A headset that could not be identified: the user is asked to plug it in again, unless it has left.
    // One that stopped answering as it was read is asked only once the bus had the time to tell of its
    // departure (kDepartureHeardWithin), and still shows the enumeration it was read on.
    void TellNotIdentified(const std::shared_ptr<DevicePropertiesClass>& record, const SimpleDevice& device);
    void TellLeftWhileIdentified(const DevicePropertiesClass& record) const;
    static void ShowDetectFailed();
    void Disconnect(ReturnCode code, const std::shared_ptr<ZyrDevice>& entry);
    // The entry's departure is told: no later event finds it (FindZyrDevice).
    void MarkDeparted(const std::shared_ptr<ZyrDevice>& entry);
    // The entry's return waits for the driver gate's answer, or no longer does.
    void MarkReturning(const std::shared_ptr<ZyrDevice>& entry, bool returning);
    // What the listener and the event queue know of a device leaving the port of `own` since it arrived:
    // the listener saw it leave and still settles, or a later event at its port waits in the queue.
    bool RemovalPendingAt(const DevicePropertiesClass& own) const;
    // Whether the headset of `record` (read as it arrived or came back) has left since: nothing is on the
    // bus at its port, or its removal is pending (RemovalPendingAt).
    bool HasLeft(const DevicePropertiesClass& record) const;
    // Whether it has left since the USB host showed the enumerations `read` at its port.
    bool HasLeftSince(const DevicePropertiesClass& record,
                      const std::optional<std::set<std::uint64_t>>& read) const;
    // A device at the entry's port could not be identified (IsUnidentifiedAtItsPort).
    void MarkUnidentifiedAtPort(const std::shared_ptr<ZyrDevice>& entry);
    void TellMainWindow(ReturnCode code, const std::shared_ptr<ZyrDevice>& entry);
    // The running update hears of its headset's return before the main window does.
    void TellUpdate(const std::shared_ptr<ZyrDevice>& entry);
    void TellDeviceStatistics(const std::shared_ptr<ZyrDevice>& entry) const;
    static void ShowNotices(MessageType type, const std::string& argument);

    void ArmDeleteNewFWTimer();
    std::shared_ptr<FirmwareChecks> FirmwareChecksHook() const;
    std::shared_ptr<DriverReloader> DriverReloaderHook() const;
    std::shared_ptr<DeviceWindows> WindowsHook() const;

    std::shared_ptr<EventClass> events_;
    std::unique_ptr<DeviceManager_objc> deviceManagerObjC_;
    std::unique_ptr<DriverHostStatus> driverHost_;
    std::unique_ptr<DriverGate> gate_;  // goes before the watch it asks
    DeviceMonitor monitor_;

    mutable std::mutex listMutex_;
    std::vector<std::shared_ptr<ZyrDevice>> zyrDevices_;
    // Listed entries whose departure was told, until the window takes them off the list.
    std::set<const ZyrDevice*> departed_;
    // Listed entries whose return (they left the bus first) waits for the driver gate's answer.
    std::set<const ZyrDevice*> returning_;
    // Listed entries whose port took a device that could not be identified, with the headset they held then.
    std::map<const ZyrDevice*, std::weak_ptr<SimpleDevice>> unidentifiedAtPort_;

    mutable std::mutex mutex_;  // everything below
    std::shared_ptr<FWServerData> service_;
    std::shared_ptr<ServiceHooks> serviceHooks_;
    std::shared_ptr<DeviceWindows> windows_;
    std::shared_ptr<FirmwareChecks> firmwareChecks_;
    std::shared_ptr<DriverReloader> driverReloader_;
    std::vector<std::shared_ptr<Backup>> backupList_;
    std::unique_ptr<platform::Timer> deleteNewFWTimer_;
    DeviceChangedFunc vcDeviceChangedFunc_;
    std::shared_ptr<DeviceWindow> dfuPromptController_;
    std::shared_ptr<FirmwareMessageWindow> firmwareMessageController_;
    std::shared_ptr<DeviceWindow> firmwareMessageAfterUpdateController_;
    std::shared_ptr<UpdateSession> update_;
    UpdateReportFunc updateReported_;

    // Headsets being read to be identified (ConnectPastTheGate).
    std::atomic<int> identifications_{0};

    std::vector<platform::NotificationCenter::Token> observers_;
    std::shared_ptr<DefaultBrowserSource> browserSource_;
};
