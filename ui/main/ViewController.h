#pragma once

#include <QMainWindow>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/DfuStatus.h"
#include "device/UpdateSession.h"
#include "foundation/Enumerations.h"
#include "platform/notify/NotificationCenter.h"
#include "ui/dialogs/MainWindowHost.h"

class CustomFirmwareModel;
class DeviceTableModel;
class DeviceTableView;
class FirmwareChecks;
class Firmware;
class HeadsetTableItem;
class QLabel;
class QProgressBar;
class QPushButton;
class QFrame;
class QWidget;
class SimpleDevice;
class VersionChecker;
class ZyrDevice;
namespace Ui {
class ViewController;
}
namespace platform {
class Timer;
}

// The main window: the table of the attached headsets with their versions, the form of the selected
// one (status title, warning, progress of an update), its commands (update, configure, version checks,
// release note) and the application menu's options. It is a view over the device core: it follows the
// device manager's events (VCDeviceChangedFunc) and what the core's update sessions report, asks the
// user, and asks the core to act; the firmware update itself runs in the core (UpdateSession).
//
// Made once on the main thread and kept for the life of the program, also while the window is closed.
// Every operation marked "main, later" queues its work on the main queue and returns at once, from any
// thread; all other members are for the main thread unless they say otherwise.
class ViewController final : public QObject,
                             public MainWindowHost,
                             public std::enable_shared_from_this<ViewController> {
  public:
    // The window whose central area the form fills (the application's main window); a window of its
    // own when none is given.
    static std::shared_ptr<ViewController> Create(QMainWindow* window = nullptr);
    ~ViewController() override;
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // --- Outlets (widgets carry these object names).
    QMainWindow* window() override { return window_; }
    QMainWindow* window() const { return window_; }
    QWidget* view() const { return view_; }
    QLabel* lbWarning() const;
    QLabel* lbTitle() const;
    QLabel* lbDfuStatusDescription() const;
    QLabel* lbBytes() const;
    QProgressBar* progressLevel() const;
    QFrame* progressLevelLine1() const;
    QFrame* progressLevelLine2() const;
    QLabel* lbNoDevice() const;
    QLabel* lbNoDeviceCurrentVersion() const;
    QLabel* lbNoDeviceLatestVersion() const;
    QFrame* scrollView() const;
    DeviceTableView* tableView() const;
    DeviceTableModel& deviceArrayController() const { return *model_; }
    int scrollViewHeight() const;
    QPushButton* btnUpdate() const;
    QPushButton* btnConfigure() const;
    QPushButton* btnCheckCurrentVersion() const;
    QPushButton* btnCheckLatestVersion() const;
    QPushButton* btnReleaseNote() const;
    QPushButton* btnImportantInfo() const;

    // --- The services above the device core, handed over by whoever builds the window (the
    // application's composition root, or a test); none until then. The application menu is the
    // application delegate's unless set.
    void SetFirmwareChecks(std::shared_ptr<FirmwareChecks> checks);
    void SetVersionChecker(std::shared_ptr<VersionChecker> checker);
    void SetMenu(ApplicationMenu* menu);
    ApplicationMenu* appDelegate() override;
    ApplicationMenu* appDelegate() const;

    // --- The controller (main window controller).
    // Registers with the device manager and the notification centre.
    void awakeFromNib();
    // Says, where "no headset" stands, why no headset can be listed while the device core cannot reach
    // the driver host or no catalogue of the update service has been read (ViewControllerPlaceholder.cpp);
    // main thread.
    void ShowWhyNoHeadset();
    // The opening pass; once per opening of the window.
    void windowDidBecomeKey();
    const std::vector<std::shared_ptr<HeadsetTableItem>>& Devices() const;
    // The selected row with a complete chain row, device, headset; none otherwise.
    std::shared_ptr<HeadsetTableItem> SelectedDevice() const;
    int GetSelectedRow() const;
    bool IsZyrDeviceNull(const std::shared_ptr<ZyrDevice>& device) const;
    bool IsDeviceRowNull(const std::shared_ptr<HeadsetTableItem>& row) const;
    bool IsSelectedDeviceRowNull() const;
    bool AddDeviceLock() const { return addDeviceLock_; }
    bool isIgnoreBlankFormForSelection() const { return isIgnoreBlankFormForSelection_; }
    bool selectionInProgress() const { return selectionInProgress_; }
    // Main, later.
    void ShowTitle(const std::string& title);
    // Depth-first, pre-order; never looks inside `ignoreView`.
    static QWidget* findViewInSubview(const std::vector<QWidget*>& subviews, const QWidget* ignoreView,
                                      const std::function<bool(QWidget*)>& test);

    // --- The device table.
    void tableViewSelectionDidChange();
    // Main, later.
    void ReloadTablePreserverFocus();
    void SetTableAccess(bool value);
    // Selects a row as the user does (-1: none).
    void SelectRow(int row);

    // --- Arrival and removal.
    // Main, later: what the device manager handled for a headset.
    void DeviceChanged(ReturnCode event, std::shared_ptr<ZyrDevice> device);
    void AddDevice(const std::shared_ptr<ZyrDevice>& device, bool isSelect);
    // Main, later.
    void RemoveDevice(std::shared_ptr<ZyrDevice> device, bool isSilentRemove, bool isIgnoreBlankForm);
    // Any thread.
    void RemoveDeviceFailUpgrade(const std::shared_ptr<ZyrDevice>& device);
    bool IsUpdateProcess(const std::shared_ptr<HeadsetTableItem>& row) const;

    // --- The form and the commands' availability.
    // Without a device, the selected row's headset, and its form filled again (unless told not to).
    void SetDeviceState(GlobalState state, const std::shared_ptr<ZyrDevice>& device = nullptr,
                        bool isIgnoreFillForm = false);
    // Main, later (these six).
    void BlankForm(bool isIgnoreBlankForm);
    void FillFormCommon();
    void FillFormDevice(std::shared_ptr<HeadsetTableItem> row, bool isSelect = true,
                        bool isIgnoreBlankForm = false);
    void SetEnabledCheckCurrentVersionItem(std::shared_ptr<HeadsetTableItem> row, bool isEnabled);
    void SetEnabledCheckLatestVersionItem(std::shared_ptr<HeadsetTableItem> row, bool isEnabled);
    void SetVisibilityCheckLatestVersionItem(bool visible);
    void SetVisibilityCheckLatestVersionToolStripItem(bool visible);
    void SetEnabledConfigureItem(std::shared_ptr<HeadsetTableItem> row, bool isEnabled);
    void SetEnabledUpdateButton(std::shared_ptr<HeadsetTableItem> row, bool isEnabled, bool isShowLog);
    void SetEnabledCheckVersionItems(const std::shared_ptr<HeadsetTableItem>& row, bool isEnabled);
    // Whether the custom-firmware package (by default the loaded one) serves the headset: it has a DFU
    // image and its device name is empty or a part of the headset's name. Any thread.
    static bool CheckCustomFirmwareForCurrentDevice(const std::shared_ptr<const CustomFirmwareModel>& package,
                                                    const std::shared_ptr<ZyrDevice>& device);
    bool CheckCustomFirmwareForCurrentDevice(const std::shared_ptr<ZyrDevice>& device) const;
    // FillFormDevice for the last row.
    void FillFormDeviceFromLastRow() override;
    std::shared_ptr<Catalogue> ServiceCatalogue() const override;

    // --- The firmware update. The device core runs it (UpdateSession); these are its entry points as
    // the window names them, and what the window shows of it.
    // Main, later: asks the user, then starts the selected headset's update.
    void UpdateCommand();
    // Main, later: starts the selected headset's update without asking.
    void StartUpdate();
    // Any thread (these five): handed to the update the window shows.
    void StartUpdateEF();
    void UpgradeStatusNotification(const platform::Notification& notification);
    void CurrentDevice_StatusUpdate(const DfuStatus& status);
    void FinishUpgradeThread();
    void FinishUpgrade();
    // Any thread: a report of an update session (DeviceManager's update reports are bound here).
    void UpdateReported(const std::shared_ptr<ZyrDevice>& device, const UpdateReport& report);
    // The headset whose update this window shows; none between updates. Setting it shows that headset's
    // update session (one is made when it has none).
    std::shared_ptr<ZyrDevice> UpdatingDevice() const;
    void SetUpdatingDevice(const std::shared_ptr<ZyrDevice>& device);

    // --- The external-flash partition record in a PS key of the headset (ExternalFlashPartition). Any
    // thread but the main one: each reads the key afresh from the headset.
    std::optional<std::uint8_t> GetEFPSkeyATSpecificKeyHighBytesHex(const std::shared_ptr<ZyrDevice>& device,
                                                                    int index, std::int64_t psKey);
    std::optional<std::uint8_t> GetEFPSkeyATSpecificKeyLowBytesHex(const std::shared_ptr<ZyrDevice>& device,
                                                                   int index, std::int64_t psKey);
    std::optional<std::uint8_t> GetLastPartition(std::int64_t psKey,
                                                 const std::shared_ptr<ZyrDevice>& device);
    bool WriteLastPartition(std::int64_t psKey, std::uint8_t lastPartition,
                            const std::shared_ptr<ZyrDevice>& device, std::uint8_t valueToWrite);
    bool SetLastPartition(const std::shared_ptr<ZyrDevice>& device, std::int64_t psKey,
                          std::uint8_t valueToWrite);
    bool CheckEFIsSupported(const std::shared_ptr<ZyrDevice>& device, int keyBlock, std::int64_t psKey);

    // --- Version checks.
    void CheckCurrentVersionCommand();
    // Main, later.
    void SaveCurrentVersion();
    void CheckLatestVersionCommand();
    bool IsCheckLatestVersionTimerEnabled(const std::shared_ptr<HeadsetTableItem>& row) const;
    // Main, later (both).
    void Instance_AnyFWVersionDetected(const platform::Notification& notification);
    void UpdateLatestVersionTimer_Tick();
    bool IsLatestVersionTimerRunning() const;

    // --- Menu commands, options, closing.
    void FirmwareUpdateOptionOnceAWeek();
    void FirmwareUpdateOptionOnceAMonth();
    void FirmwareUpdateOptionDaily();
    void FirmwareUpdateOptionManually();
    void ManuallyUpdateFWOptionChanged(std::int64_t seconds);
    void BackupOn();
    void BackupOff();
    void ReleaseNoteCommand();
    // Main, later (these three).
    void CFAddAction();
    void CFModifyAction();
    void CFExitAction();
    bool windowShouldClose();
    void windowWillClose();

    // --- The configuration window.
    void ConfigureButtonCommand();
    void ConfigureButtonMenuCommand();
    void OpenConfigForm();
    void PrepareDeviceOptionsForConfigForm(const std::shared_ptr<ZyrDevice>& device);
    // Any thread; main, later. `configured` is the headset the window was open for: the selected row
    // may have moved to another headset meanwhile (one that left and came back). Without it, the
    // selected row's.
    void EnableConfig(const std::shared_ptr<ZyrDevice>& configured = nullptr);

    // --- The after-update message.
    bool IsShowMessageAfterUpdatePromptFunc(const std::shared_ptr<SimpleDevice>& device,
                                            const std::shared_ptr<Firmware>& firmware) const;
    // Any thread but the main one: it waits while another after-update message is open.
    void ShowMessageAfterUpdateWindow(const std::shared_ptr<SimpleDevice>& device,
                                      const std::shared_ptr<Firmware>& firmware, bool showDontShowPrompt);
    void ImportantInfoButton();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    class SelectionGuard;

    explicit ViewController(QMainWindow* window);
    void Load();
    // Queues `work` on the main queue for as long as the controller lives.
    void Later(std::function<void(ViewController&)> work);
    std::shared_ptr<HeadsetTableItem> RowAt(int index) const;
    // The row of a headset by its location id; none when it has none.
    std::shared_ptr<HeadsetTableItem> RowOf(const std::shared_ptr<ZyrDevice>& device) const;
    void SetDevices(std::vector<std::shared_ptr<HeadsetTableItem>> rows);
    // The table's frame follows the number of rows.
    void SizeScrollView();
    void ShowCommands();
    void LogRows(const char* heading, const char* prefix) const;
    std::shared_ptr<FirmwareChecks> Checks() const;
    std::shared_ptr<VersionChecker> Versions() const;
    bool Is2StepDFUProcess(const std::shared_ptr<SimpleDevice>& device,
                           const std::shared_ptr<Firmware>& firmware) const;
    void StartLatestVersionTimer(const char* logLine);

    void TitleChanged(const std::string& title);
    void DeviceChangedNow(ReturnCode event, const std::shared_ptr<ZyrDevice>& device);
    void Arrived(const std::shared_ptr<ZyrDevice>& device);
    void Departed(const std::shared_ptr<ZyrDevice>& device);
    void RemoveDeviceNow(const std::shared_ptr<ZyrDevice>& device, bool isSilentRemove,
                         bool isIgnoreBlankForm);
    void ReloadTableNow();
    void BlankFormNow(bool isIgnoreBlankForm);
    void FillFormCommonNow();
    void FillFormDeviceNow(const std::shared_ptr<HeadsetTableItem>& row, bool isSelect,
                           bool isIgnoreBlankForm);
    void SetEnabledUpdateButtonNow(const std::shared_ptr<HeadsetTableItem>& row, bool isEnabled,
                                   bool isShowLog);
    void SetEnabledConfigureItemNow(const std::shared_ptr<HeadsetTableItem>& row, bool isEnabled);
    void SetVisibilityCheckLatestVersionItemNow(bool visible);
    void SaveCurrentVersionNow();
    void ShowFoundFirmware(const std::shared_ptr<HeadsetTableItem>& row,
                           const std::shared_ptr<Firmware>& firmware, std::vector<std::string>& tooltips);
    void AnyFWVersionDetectedNow(const std::shared_ptr<Firmware>& firmware,
                                 const std::vector<std::shared_ptr<ZyrDevice>>& devices);
    void UpdateLatestVersionTimerTickNow();
    int RowIndex(const std::shared_ptr<HeadsetTableItem>& row) const;

    // The update (ViewControllerUpdate.cpp).
    // The update of that headset is over for the window (it ended, it left, or its row went).
    void ForgetUpdate(const std::shared_ptr<ZyrDevice>& device);
    // The headset's update session, made when it has none; none while another headset's update runs.
    std::shared_ptr<UpdateSession> UpdateOf(const std::shared_ptr<ZyrDevice>& device) const;
    // The session of the update this window shows, while it has not ended.
    std::shared_ptr<UpdateSession> ShownUpdate() const;
    static UpdateSession::Options UpdateOptions(const HeadsetTableItem& row);
    void ShowWarning(const std::shared_ptr<HeadsetTableItem>& row);
    void ShowProgressBar(bool visible);
    void UpdateCommandNow();
    void ShowUpdateReport(const std::shared_ptr<ZyrDevice>& device, const UpdateReport& report);
    void ShowStepProgress(const std::shared_ptr<HeadsetTableItem>& row, const DfuStatus& status);
    void UpdateEnded(const std::shared_ptr<HeadsetTableItem>& row, const UpdateReport& report);
    void StartFailed(const std::shared_ptr<HeadsetTableItem>& row, DFUResult result);
    // Tells which settings the update's backup could not take, so Restore cannot bring them back.
    void TellIncompleteBackup(const std::shared_ptr<HeadsetTableItem>& row, const std::string& settings);

    // Returns and the end of an update (ViewControllerFinish.cpp).
    // The headset came back (the device manager's Reboot).
    void Reattached(const std::shared_ptr<ZyrDevice>& device);
    void ConfigurationResetCompleted(const std::shared_ptr<HeadsetTableItem>& row);
    void ConfigurationModeSwitchContinued(const std::shared_ptr<HeadsetTableItem>& row);
    void Completed(const std::shared_ptr<HeadsetTableItem>& row);
    static void NewFirmwareTooltip(const HeadsetTableItem& row, const char* operation,
                                   std::vector<std::string>& tooltips);

    QMainWindow* window_ = nullptr;
    std::unique_ptr<QMainWindow> ownWindow_;
    QWidget* view_ = nullptr;
    std::unique_ptr<Ui::ViewController> ui_;
    DeviceTableModel* model_ = nullptr;

    std::vector<std::shared_ptr<HeadsetTableItem>> devices_;
    bool addDeviceLock_ = false;
    std::unique_ptr<platform::Timer> updateLatestVersionTimer_;
    bool isIgnoreBlankFormForSelection_ = false;
    bool selectionInProgress_ = false;

    ApplicationMenu* menu_ = nullptr;
    bool menuSet_ = false;
    mutable std::mutex servicesMutex_;
    std::shared_ptr<FirmwareChecks> firmwareChecks_;
    std::shared_ptr<VersionChecker> versionChecker_;

    mutable std::mutex updateMutex_;
    std::shared_ptr<ZyrDevice> updatingDevice_;

    std::vector<platform::NotificationCenter::Token> observers_;
    QString noDeviceText_;  // the placeholder's own text, while headsets can be listed
};
