// ViewController: headsets arriving and leaving.
#include <QLabel>

#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "foundation/gui/GuiHelpers.h"
#include "model/DeviceSettings.h"
#include "model/Firmware.h"
#include "ui/dialogs/GuiThread.h"
#include "ui/main/ConfigurationWindow.h"
#include "ui/main/DeviceTableModel.h"
#include "ui/main/HeadsetTableItem.h"
#include "ui/main/MainWindowSupport.h"
#include "ui/main/ViewController.h"

using mainwindow::BoolText;
using mainwindow::Debug;

// Handling an event reaches AddDevice, which asserts the GUI thread, so the event is handed to
// Later instead of being worked on in the caller's thread. The entry is moved into the closure and
// stays alive until DeviceChangedNow has run.
void ViewController::DeviceChanged(ReturnCode event, std::shared_ptr<ZyrDevice> device) {
    Later(
        [event, device = std::move(device)](ViewController& self) { self.DeviceChangedNow(event, device); });
}

void ViewController::DeviceChangedNow(ReturnCode event, const std::shared_ptr<ZyrDevice>& device) {
    Logger::Trace("ViewController DeviceChanged(): Entering..");
    if (IsZyrDeviceNull(device)) return;
    // A headset without a name is ignored for every kind of event, departures included.
    if (device->SimpDevice()->Name().empty()) return;
    Debug("ViewController DeviceChanged(): EventType = " + event.ToString());
    switch (event) {
        case ReturnCode::Connect:
            Arrived(device);
            return;
        case ReturnCode::Reboot:
            Reattached(device);
            return;
        // Both kinds of disconnect are treated alike. Return codes other than the four named here
        // change nothing in the table.
        case ReturnCode::Disconnect:
        case ReturnCode::ForceDisconnect:
            Departed(device);
            return;
        default:
            return;
    }
}

// Decides whether a headset gets a row and whether that row takes the selection. The table holds
// one row for a location: an arrival at a place already taken is dropped, unless the headset of
// that row is known to have departed.
void ViewController::Arrived(const std::shared_ptr<ZyrDevice>& device) {
    const auto location = mainwindow::LocationOf(device);
    const auto& manager = DeviceManager::SharedInstance();
    for (const auto& row : devices_) {
        if (IsZyrDeviceNull(row->Device)) continue;
        // A row whose headset left goes once its removal, queued behind this arrival, runs: the headset
        // plugged in again meanwhile is a new one.
        if (row->Device != device && manager.IsDeparted(row->Device)) continue;
        if (mainwindow::LocationOf(row->Device) == location) {
            Debug("ViewController DeviceChanged(): Already have device in the list, return");
            return;
        }
    }
    const auto headset = device->SimpDevice();
    if (headset->Mode() == ModeType::HID_8670_Prompt) {
        // Missing settings count as not to be displayed. Such a headset has no row, so its later
        // return ends early in Reattached and its removal takes the branch for an entry that was
        // not found.
        const auto settings = headset->CurrentDeviceSettings();
        const bool display = settings && settings->IsDisplayIfHIDDevice;
        Debug(std::string("ViewController DeviceChanged(): mode is HID, IsDisplayIfHIDDevice = ") +
              BoolText(display));
        if (!display) {
            Debug("ViewController DeviceChanged(): !IsDisplayIfHIDDevice");
            return;
        }
    }
    // A newcomer takes the selection only if nothing is selected or the selected headset is Idle.
    // If the selected one is being updated or configured, the new row is added but the form stays
    // with the headset at work.
    bool isSelect = IsSelectedDeviceRowNull();
    if (!isSelect) isSelect = SelectedDevice()->Device->SimpDevice()->CurrentState() == GlobalState::Idle;
    Debug(isSelect ? "ViewController DeviceChanged(): add device and select"
                   : "ViewController DeviceChanged(): add device and don't select");
    AddDevice(device, isSelect);
    // AddDevice appends, so the last row is the one just made.
    FillFormDevice(devices_.empty() ? nullptr : devices_.back(), isSelect, false);
}

// Picks the way of removal. A headset that is not selected goes silently, which leaves the
// selection alone; a selected one goes with isSilentRemove false, so that RemoveDeviceNow can
// select another row. With no selection at all the removal is silent too.
void ViewController::Departed(const std::shared_ptr<ZyrDevice>& device) {
    if (IsSelectedDeviceRowNull()) {
        Logger::Warn("ViewController DeviceChanged(): SelectedDeviceRow is null");
        Debug("ViewController DeviceChanged(): disconnect not selected device");
        RemoveDevice(device, true, false);
    } else {
        const auto selected = SelectedDevice();
        if (device != selected->Device) {
            Debug("ViewController DeviceChanged(): disconnect not selected device");
            RemoveDevice(device, true, false);
        } else {
            Debug("ViewController DeviceChanged(): disconnect selected device");
            // The device core may have put a headset that stayed away back to Idle already: its update
            // this window shows is what counts.
            if (IsUpdateProcess(selected) || UpdatingDevice() == device) {
                // The title comes before the removal is queued, while the row still supplies the
                // name. RemoveDeviceFailUpgrade then passes isIgnoreBlankForm as true, which
                // RemoveDeviceNow hands on to BlankForm and to the selection that follows.
                ShowTitle(mainwindow::MainText(MessageType::DevUnplug, selected->Name.value_or("")));
                Debug("ViewController DeviceChanged(): DevUnplug title is shown");
                RemoveDeviceFailUpgrade(device);
            } else {
                RemoveDevice(device, false, false);
            }
        }
    }
    Logger::Info("USER ACTION: device disconnected");
}

// Works out the version texts, builds the row, appends it to the table and puts the headset to
// Idle, then selects the row if asked. The steps after SetDevices count on the new row being the
// last.
void ViewController::AddDevice(const std::shared_ptr<ZyrDevice>& device, bool isSelect) {
    gui::AssertGuiThread("ViewController::AddDevice");
    Logger::Trace("ViewController AddDevice(): Entering..");
    // Held until the end of the method. There is no return in between; one added later would have
    // to clear the flag as well.
    addDeviceLock_ = true;
    const auto headset = device->SimpDevice();
    const auto fwVersion = headset->FWVersion();
    std::string current = HeadsetTableItem::kNotAvailable;
    if (!Version::IsNullOrEmpty(fwVersion)) {
        current = fwVersion->ToString();
        Debug("ViewController AddDevice(): CurrentVersion = " + current);
    }

    auto& info = GlobalInfo::SharedInstance();
    const auto firmware = headset->CurrentFirmware();
    std::string latest = HeadsetTableItem::kNotAvailable;
    if (firmware) {
        const auto published = firmware->VersionData();
        // A firmware that IsFirmwareNull reports as null can still supply the text when its
        // version equals the installed one and MultipleOption() is false: with 2.1.0 installed and
        // 2.1.0 published, the row shows 2.1.0. The offline two-step case below overrules this and
        // leaves the latest version as not available.
        const bool usable = !Firmware::IsFirmwareNull(firmware) ||
                            (Version::IsVersionsEqual(published, fwVersion) && !info.MultipleOption());
        const bool offlineTwoStep =
            info.ProductVersionType() == ProductVersionTypes::Zyr_Updater_Mac_Offline &&
            Is2StepDFUProcess(headset, firmware) && Firmware::IsFirmwareNull(firmware);
        if (usable && !Version::IsNullOrEmpty(published) && !offlineTwoStep) {
            latest = published->ToString();
            Debug("ViewController AddDevice(): LatestVersion = " + latest);
        }
    }
    if (latest == HeadsetTableItem::kNotAvailable) {
        Debug("ViewController AddDevice(): LatestVersion is N/A");
        const bool online = info.ProductVersionType() == ProductVersionTypes::Zyr_Updater_Mac_Online;
        // A timer that does not exist yet is started for any product type. One that exists but has
        // stopped is started again only for the online type, and a running one is left as it is.
        if (!updateLatestVersionTimer_ || (!IsLatestVersionTimerRunning() && online))
            StartLatestVersionTimer("ViewController AddDevice(): TIMERS - Start updateLatestVersionTimer");
    }

    const QImage icon = mainwindow::DeviceIcon(*headset);
    // An empty icon is not sent to the resizing; the row then gets an empty image.
    const QImage image =
        icon.isNull() ? QImage()
                      : gui::resizeImage(icon, DeviceTableModel::kIconSize, DeviceTableModel::kIconSize);
    lbNoDevice()->setVisible(false);
    lbNoDeviceCurrentVersion()->setVisible(false);
    lbNoDeviceLatestVersion()->setVisible(false);

    auto row =
        HeadsetTableItem::initWithName(headset->Name(), current, latest, image, headset->DevicePath(), false,
                                       false, false, true, false, true, device->isShowMessage(), device);
    // The texts are compared first, so two equal versions, or two that are both not available,
    // never reach IsVersionUpdated and raise no message.
    if (row->Version != row->LatestVersion() &&
        Version::IsVersionUpdated(row->Version, row->LatestVersion())) {
        Debug("ViewController AddDevice(): Show NewFirmwareIsAvailableFor message");
        info.ShowToolTipMessage(
            mainwindow::MainText(MessageType::NewFirmwareIsAvailableFor, headset->Name()));
    }
    // One missing piece is enough to hide the note: no latest version, no firmware, no address for
    // the note, or the offline product type. The test for a null firmware has to stay ahead of the
    // reads of URLReleaseNote.
    const bool hideNote = !row->LatestVersion() || row->LatestVersion()->empty() || !firmware ||
                          !firmware->URLReleaseNote || firmware->URLReleaseNote->empty() ||
                          info.ProductVersionType() == ProductVersionTypes::Zyr_Updater_Mac_Offline;
    Debug(hideNote ? "ViewController AddDevice(): Hide btnReleaseNote"
                   : "ViewController AddDevice(): Show btnReleaseNote");
    row->IsHiddenViewNote = hideNote;

    // The list is changed as a copy and handed over whole through SetDevices, as RemoveDeviceNow
    // does too, so that devices_ is not edited directly here.
    auto rows = devices_;
    rows.push_back(row);
    SetDevices(std::move(rows));
    // A new headset starts as Idle, the same state Arrived looks for in the selected headset
    // before it lets a newcomer take the selection.
    DeviceManager::SharedInstance().SetDeviceState(devices_.back()->Device, GlobalState::Idle);

    if (Logger::IsEnabled(LogLevels::Debug)) {
        Logger::Debug("ViewController AddDevice(): Add device:");
        Logger::Debug("ViewController AddDevice(): Name = " + row->Name.value_or(""));
        Logger::Debug("ViewController AddDevice(): Current Version = " + row->Version.value_or(""));
        Logger::Debug("ViewController AddDevice(): Latest Version = " + row->LatestVersion().value_or(""));
        Logger::Debug("ViewController AddDevice(): devices count = " + std::to_string(devices_.size()));
    }
    if (isSelect) {
        Debug("ViewController AddDevice(): isSelect = true");
        // The index of the appended row: with three rows in the table it is 2.
        SelectRow(static_cast<int>(devices_.size()) - 1);
    }
    ShowCommands();
    LogRows("*********** AFTER ADDING DEVICE *************", "ViewController AddDevice(): (");
    addDeviceLock_ = false;
}

// Only queues the removal, so the row is still in the table when the caller goes on. The entry is
// moved into the closure, which keeps it alive until the removal runs.
void ViewController::RemoveDevice(std::shared_ptr<ZyrDevice> device, bool isSilentRemove,
                                  bool isIgnoreBlankForm) {
    Later([device = std::move(device), isSilentRemove, isIgnoreBlankForm](ViewController& self) {
        self.RemoveDeviceNow(device, isSilentRemove, isIgnoreBlankForm);
    });
}

// The order matters: the window of the headset is closed and its update forgotten while the row
// still exists, then the row goes, and only after that does the device manager drop the entry. A
// silent removal does not move the selection to another row.
void ViewController::RemoveDeviceNow(const std::shared_ptr<ZyrDevice>& device, bool isSilentRemove,
                                     bool isIgnoreBlankForm) {
    Logger::Trace("ViewController RemoveDevice(): Entering..");
    Debug(std::string("ViewController RemoveDevice(): isSilentRemove = ") + BoolText(isSilentRemove));
    // The entry's own row: its port may hold the headset plugged in again by now, a new entry.
    std::shared_ptr<HeadsetTableItem> found;
    for (const auto& row : devices_) {
        if (!IsDeviceRowNull(row) && row->Device == device) {
            found = row;
            break;
        }
    }
    const auto headset = device ? device->SimpDevice() : nullptr;
    // Shared by both branches. A null device yields mode Unknown and so no message. The name and
    // mode come from `headset`, taken beforehand, so they can still be read after the row has
    // gone.
    const auto notice = [&] {
        const ModeType mode = headset ? headset->Mode() : ModeType(ModeType::Unknown);
        if (mode != ModeType::USB_DFU_8670_Prompt && mode != ModeType::USB_DFU_8670_Custom_Commands) return;
        Debug("ViewController RemoveDevice(): Show DisconnectDFUMode message");
        const auto& message = Language::Instance().GetMessage(MessageType::DisconnectDFUMode);
        auto& info = GlobalInfo::SharedInstance();
        info.ShowToolTipMessage(Message::Format(message.Main, {headset->Name()}));
        info.ShowToolTipMessage(message.MainPart);
    };
    if (found) {
        Debug("ViewController RemoveDevice(): isFound = true");
        if (device->isConfigFormOpened()) {
            // The window of this headset, not whichever was opened last.
            if (const auto window = ConfigurationWindow::Of(device)) {
                // Set before the close event is raised, so that its handler already finds the
                // flag.
                ConfigurationWindow::SetIsForceClose(true);
                window->MainWindow_CloseEvent(*this);
            }
        }
        // Has to be worked out before SetDevices, because the row can no longer be compared with
        // the selection once it has left the list.
        const bool wasSelected = !IsSelectedDeviceRowNull() && SelectedDevice() == found;
        ForgetUpdate(found->Device);
        auto rows = devices_;
        rows.erase(std::find(rows.begin(), rows.end(), found));
        SetDevices(std::move(rows));
        if (wasSelected) BlankForm(isIgnoreBlankForm);
        notice();
        DeviceManager::SharedInstance().RemoveZyrDevice(device);
        if (!devices_.empty()) {
            if (!isSilentRemove) {
                // Carries the caller's choice over to the handling of the selection, so it has to
                // be set before SelectRow. The last remaining row is the one selected.
                isIgnoreBlankFormForSelection_ = isIgnoreBlankForm;
                SelectRow(static_cast<int>(devices_.size()) - 1);
            }
        } else {
            // The counterpart of AddDevice, which hides these three labels as soon as there is a
            // row.
            lbNoDevice()->setVisible(true);
            lbNoDeviceCurrentVersion()->setVisible(true);
            lbNoDeviceLatestVersion()->setVisible(true);
        }
        ShowCommands();
    } else {
        Debug("ViewController RemoveDevice(): !isFound");
        notice();
        // An entry without a row, such as a headset Arrived chose not to display, must still be
        // dropped by the device manager.
        DeviceManager::SharedInstance().RemoveZyrDevice(device);
    }
    LogRows("*********** AFTER REMOVING DEVICE *************", "ViewController RemoveDevice(): (");
}

void ViewController::RemoveDeviceFailUpgrade(const std::shared_ptr<ZyrDevice>& device) {
    Logger::Trace("ViewController RemoveDeviceFailUpgrade(): Entering..");
    Debug("ViewController RemoveDeviceFailUpgrade(): remove device");
    RemoveDevice(device, false, true);
    Logger::Trace("ViewController RemoveDeviceFailUpgrade(): Exiting.");
}

// Asks the headset itself and answers false for a null row. The answer can already be false for an
// update that broke off, which is why Departed also compares UpdatingDevice().
bool ViewController::IsUpdateProcess(const std::shared_ptr<HeadsetTableItem>& row) const {
    Logger::Trace("ViewController IsUpdateProcess(): Entering..");
    if (IsDeviceRowNull(row)) {
        Logger::Warn("ViewController IsUpdateProcess(): Device row is null");
        Debug("ViewController IsUpdateProcess(): return false");
        Logger::Trace("ViewController IsUpdateProcess(): Exiting.");
        return false;
    }
    Logger::Trace("ViewController IsUpdateProcess(): Exiting.");
    return row->Device->SimpDevice()->IsUpdateProcess();
}
