// DeviceManager: the handling of one device event.
#include <algorithm>

#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/UpdateSession.h"
#include "device/UpdatesUnderWay.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/Firmware.h"
#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"
#include "platform/dispatch/Jobs.h"
#include "platform/notify/NotificationCenter.h"
#include "service/FWServerData.h"

namespace {

bool IsOnlineEdition() {
    return GlobalInfo::SharedInstance().ProductVersionType() == ProductVersionTypes::Zyr_Updater_Mac_Online;
}

// In its update mode a headset shows no name, and ids that several models may share or that name a
// model without the version it ran: the record of an update cut short on it (the program ended, the cable
// pulled) names it, so that the update can be finished. Back in its run-time mode it runs a whole image,
// and the records of its updates end; while an update runs, its headset's returns are the update's.
// A record names one chip at a time: the listed chips (but `entry`, the headset itself) it named at
// another port than its own that it may not name any more (it names this chip surely, or this one as well
// as they fit it) are returned.
std::vector<std::shared_ptr<ZyrDevice>> NameByTheRecords(const std::shared_ptr<DevicePropertiesClass>& record,
                                                         SimpleDevice& device, const DeviceManager& manager,
                                                         const std::shared_ptr<ZyrDevice>& entry) {
    const bool updateRuns = manager.RunningUpdate() != nullptr;
    if (!(record->HasDfuModeProductId() || device.Mode() == ModeType::DFU_8670)) {
        if (const auto serial = record->SerialNumber(); serial && !updateRuns)
            UpdatesUnderWay::ForgetHeadset(*serial);
        return {};
    }
    UpdatesUnderWay::Around around;
    around.showsUpdateModeOf = [&device](const UpdateUnderWay& update) {
        return device.ShowsUpdateModeOf(update);
    };
    // What the listed chips are named by; one whose departure was told names nothing any more, unless its
    // update runs (it comes back to it).
    std::vector<std::pair<std::shared_ptr<ZyrDevice>, std::string>> named;
    for (const auto& listed : manager.ZyrDevices()) {
        const auto headset = listed && listed != entry ? listed->SimpDevice() : nullptr;
        const auto update = headset ? headset->InterruptedUpdate() : nullptr;
        const bool runs = update && manager.RunningUpdate(listed);
        if (!update || (headset->IsDisconnectLastReceived() && !runs)) continue;
        around.listed.push_back(
            {update->Id, headset->LocationId().value_or(0), headset->IsInterruptedElsewhere()});
        if (headset->IsInterruptedElsewhere() && !runs) named.emplace_back(listed, update->Id);
    }
    auto naming = UpdatesUnderWay::Of(*record, around);
    std::vector<std::string> unsure = std::move(naming.contested);
    if (naming.match) {
        const auto update = std::make_shared<const UpdateUnderWay>(std::move(naming.match->update));
        if (device.IdentifyAsInterrupted(update, naming.match->byPortAlone, naming.match->atAnotherPort) &&
            !naming.match->atAnotherPort)
            unsure.push_back(update->Id);
    }
    std::vector<std::shared_ptr<ZyrDevice>> withdrawn;
    for (const auto& [listed, id] : named)
        if (std::find(unsure.begin(), unsure.end(), id) != unsure.end()) withdrawn.push_back(listed);
    return withdrawn;
}

// Back from its update's last reset running the firmware the update gave it, though the catalogue cannot
// identify it with that version: the update has done its work.
bool IsBackRunningItsNewFirmware(const SimpleDevice& device, const SimpleDevice& unidentified) {
    const GlobalState state = device.CurrentState();
    if (state != GlobalState::Verifying && state != GlobalState::UpgradeCompleted) return false;
    const auto firmware = device.CurrentFirmware();
    const auto version = unidentified.FWVersion();
    return firmware && !Version::IsNullOrEmpty(version) &&
           Version::IsVersionsEqual(version, firmware->VersionData());
}

}  // namespace

void DeviceManager::HandleDeviceChange(const std::shared_ptr<DeviceEvent>& event) {
    if (!event->Properties) return;
    if (gate_->Holds(event)) return;
    const auto [entry, index] =
        event->Entry ? FindListed(event->Entry->lock()) : FindZyrDevice(*event->Properties);
    if (event->Entry && !entry) return;
    Logger::Debug("DeviceManager OnDeviceChanged(): index = " + std::to_string(index));
    const ReturnCode code = GetEventType(*event, entry, index);
    switch (code) {
        case ReturnCode::Connect:
            if (const auto updated =
                    event->Entry ? nullptr : UpdatedHeadsetBackAt(*event->Properties, nullptr)) {
                ReturnElsewhere(event, updated);
                break;
            }
            Connect(event);
            break;
        case ReturnCode::Reboot:
            Reboot(event, entry);
            break;
        case ReturnCode::Disconnect:
        case ReturnCode::ForceDisconnect:
            Disconnect(code, entry);
            break;
        default:
            Logger::Debug("DeviceManager OnDeviceChanged(): Event type = None");
            break;
    }
}

bool DeviceManager::DriverGateAsks(const DevicePropertiesClass& record) {
    const auto path = record.DevicePath();
    return path && !path->empty() && record.Type() != kDeviceTypeHid;
}

void DeviceManager::ShowNotices(MessageType type, const std::string& argument) {
    const auto& message = Language::Instance().GetMessage(type);
    auto& info = GlobalInfo::SharedInstance();
    info.ShowToolTipMessage(Message::Format(message.Main, {argument}));
    info.ShowToolTipMessage(message.MainPart);
}

void DeviceManager::TellNotIdentified(const std::shared_ptr<DevicePropertiesClass>& record,
                                      const SimpleDevice& device) {
    // Pulled out while it was read (its reads failed for that): the user has done what the notice would
    // ask, and what its return brings is told then.
    if (HasLeft(*record)) return TellLeftWhileIdentified(*record);
    if (!device.StoppedAnswering()) return ShowDetectFailed();
    // It stopped answering as it was read: pulled out, the driver host may have seen it go before this
    // program's USB host hears of it. Asked once the bus had that time, if it still shows what was read.
    const auto read = HeadsetKey::Of(*record).Enumerations();
    Logger::Debug("DeviceManager OnDeviceChanged(): device Name is null or empty, the headset at location " +
                  std::to_string(record->LocationId()) + " stopped answering: told once the bus had " +
                  std::to_string(kDepartureHeardWithin.count()) + " s to tell of its departure");
    platform::GlobalQueue().AsyncAfter(kDepartureHeardWithin, [weak = weak_from_this(), record, read] {
        const auto self = weak.lock();
        if (!self) return;
        synced(self->monitor_, [&] {
            if (platform::IsShuttingDown()) return;
            if (self->HasLeftSince(*record, read)) return self->TellLeftWhileIdentified(*record);
            ShowDetectFailed();
        });
    });
}

void DeviceManager::ShowDetectFailed() {
    Logger::Debug("DeviceManager OnDeviceChanged(): device Name is null or empty, show DetectFailed");
    ShowNotices(MessageType::DetectFailed, GlobalInfo::SharedInstance().ProductName().value_or(""));
}

void DeviceManager::TellLeftWhileIdentified(const DevicePropertiesClass& record) const {
    Logger::Debug("DeviceManager OnDeviceChanged(): device Name is null or empty, the headset at location " +
                  std::to_string(record.LocationId()) + " left while it was identified: nothing is shown");
}

void DeviceManager::TellMainWindow(ReturnCode code, const std::shared_ptr<ZyrDevice>& entry) {
    if (const auto callback = VCDeviceChangedFunc()) {
        callback(code, entry);
    } else {
        Logger::Debug("DeviceManager OnDeviceChanged(): DeviceChanged event is null");
    }
}

void DeviceManager::Connect(const std::shared_ptr<DeviceEvent>& event) {
    Logger::Debug("DeviceManager OnDeviceChanged(): Event type = Connect");
    if (!DriverGateAsks(*event->Properties)) {
        ConnectPastTheGate(*event);
        return;
    }
    // Listed once a look finds its driver; what to do about a missing one is the gate's decision.
    gate_->Ask(event, true, [event](DeviceManager& self, bool applies) {
        if (!applies) self.ConnectPastTheGate(*event);
    });
}

void DeviceManager::ConnectPastTheGate(const DeviceEvent& event) {
    // Identified from here on, until it is listed or given up. Told at both ends: a look between the gate's
    // answer and here saw it nowhere.
    struct Identifying {
        explicit Identifying(DeviceManager& manager) : self(manager) {
            ++self.identifications_;
            self.TellIdentifyingChanged();
        }
        ~Identifying() {
            --self.identifications_;
            self.TellIdentifyingChanged();
        }
        DeviceManager& self;
    } identifying(*this);
    const auto& record = event.Properties;
    const auto device = SimpleDevice::initWithProperty(record, ServiceClient());
    if (device->IsKeptElsewhere() && DriverGateAsks(*record)) return AskOnceFree(record);
    // Known by its address once read: the headset of the running update, back at another port.
    if (const auto updated = UpdatedHeadsetBackAt(*record, device.get()))
        return ReturnElsewhere(std::make_shared<DeviceEvent>(event), updated);
    MeetUpdatesUnderWay(record, *device);
    const std::string name = device->Name();
    if (name.empty()) return TellNotIdentified(record, *device);
    GlobalInfo::SharedInstance().ModifyUserHeadsets([&](std::vector<std::string>& headsets) {
        if (std::find(headsets.begin(), headsets.end(), name) != headsets.end()) return;
        Logger::Debug("DeviceManager OnDeviceChanged(): add " + name + " to UserHeadsets");
        headsets.push_back(name);
    });

    const ModeType mode = device->Mode();
    if (mode == ModeType::HID_8670_Prompt) {
        Logger::Debug("DeviceManager OnDeviceChanged(): Mode is HID_8670_Murrel");
        if (IsShowDFUPromptFunc(name)) {
            Logger::Debug("DeviceManager OnDeviceChanged(): show DFUPrompt");
            GlobalDefinitions::RunInBackground(
                0.0, [self = shared_from_this(), device] { self->ShowDFUPromptWindow(device); });
        }
    } else if (mode == ModeType::USB_DFU_8670_Prompt) {
        if (const auto prompt = DFUPromptController()) {
            Logger::Debug("DeviceManager OnDeviceChanged(): mode is USB_DFU_8670_Murrel, so close DFUPrompt");
            prompt->Close();
            SetDFUPromptController(nullptr);
        }
    }

    const auto entry = ZyrDevice::initWithDv(device, events_);
    {
        std::lock_guard guard(listMutex_);
        zyrDevices_.push_back(entry);
    }

    const auto checks = FirmwareChecksHook();
    if (const auto firmware = checks ? checks->GetFirmwareVersion(entry) : nullptr) {
        if (IsShowButtonWithPromptFunc(device, firmware)) entry->setIsShowMessage(true);
        if (IsShowMessageConnectPromptFunc(device, firmware)) {
            if (Firmware::IsFirmwareNull(firmware)) {
                // The message offers the firmware: it waits until the firmware can be installed, its images
                // downloaded and checked, and is not shown for one whose download fails.
                Logger::Debug("DeviceManager OnDeviceChanged(): the firmware's message waits for its images");
                entry->AwaitNoticeOf(firmware->FirmwareId);
            } else {
                Logger::Debug("show IsShowMessageConnectPromptFunc");
                GlobalDefinitions::RunInBackground(0.0, [self = shared_from_this(), device, firmware] {
                    self->ShowMessagePromptWindow(device, firmware);
                });
            }
        }
    } else if (const auto update = device->InterruptedUpdate(); update && !update->IsCustomFirmware) {
        // Left in its update mode, with nothing to finish its update: said plainly, not left to a re-plug.
        Logger::Warn("DeviceManager OnDeviceChanged(): nothing can finish the update of " + name +
                     " cut short: the catalogue offers no firmware for the version " +
                     update->FromVersion.value_or("(unknown)") + " it ran");
        GlobalInfo::SharedInstance().ShowToolTipMessage(
            Language::Instance().GetMessage(MessageType::NewFWNotFound).Main);
    }
    if (checks && IsOnlineEdition()) checks->CompareVersionAsync(entry, true);

    TellMainWindow(ReturnCode::Connect, entry);
    if (!device->DeviceIdString().empty()) TellDeviceStatistics(entry);
}

bool DeviceManager::HasLookedForHeadsets() const { return DeviceManager_objc::HasLookedAtTheBus(); }

bool DeviceManager::IsIdentifying() const {
    if (identifications_.load() > 0 || gate_->Waiting() > 0) return true;
    for (const auto& record : DeviceManager_objc::DeviceProperties()) {
        const auto types = record->ConnectTypes();
        if (!types.empty() && types.back() != kConnectTypeUsbRemoval) return true;
    }
    const auto events = events_->EventList();
    return std::any_of(events.begin(), events.end(),
                       [](const auto& event) { return event->Type == RaiseEvent::Connect; });
}

void DeviceManager::TellIdentifyingChanged() const {
    platform::NotificationCenter::Default().Post(kIdentifyingChangedNotification, {});
}

void DeviceManager::ListenerHeard(const platform::Notification&) { TellIdentifyingChanged(); }

void DeviceManager::AskOnceFree(const std::shared_ptr<DevicePropertiesClass>& record) {
    const auto arrival = std::make_shared<DeviceEvent>(RaiseEvent::Connect, record);
    gate_->AskOnceFree(arrival, [arrival](DeviceManager& self, bool applies) {
        if (!applies) self.ConnectPastTheGate(*arrival);
    });
}

void DeviceManager::MeetUpdatesUnderWay(const std::shared_ptr<DevicePropertiesClass>& record,
                                        SimpleDevice& device, const std::shared_ptr<ZyrDevice>& entry) {
    for (const auto& other : NameByTheRecords(record, device, *this, entry)) {
        // Not surely the record's headset any more: what the catalogue alone makes of it, as of a chip no
        // record names.
        const auto named = other->SimpDevice();
        Logger::Warn("DeviceManager OnDeviceChanged(): the chip at location " +
                     std::to_string(named->LocationId().value_or(0)) +
                     " is not named by the record of the update of " + named->Name() + " cut short any more");
        const auto fresh = SimpleDevice::initWithProperty(named->DeviceProperties(), ServiceClient());
        if (fresh->Name().empty()) {
            Disconnect(ReturnCode::ForceDisconnect, other);
            TellNotIdentified(named->DeviceProperties(), *fresh);
            continue;
        }
        fresh->SetCurrentState(named->CurrentState());
        other->SetZyrDevice(fresh);
        TellMainWindow(ReturnCode::Reboot, other);
        if (const auto checks = FirmwareChecksHook(); checks && IsOnlineEdition())
            checks->CompareVersionAsync(other, false);
    }
}

std::shared_ptr<ZyrDevice> DeviceManager::UpdatedHeadsetBackAt(const DevicePropertiesClass& arrival,
                                                               const SimpleDevice* read) const {
    const auto session = RunningUpdate();
    const auto entry = session ? FindListed(session->Entry()).first : nullptr;
    return entry && session->IsItsHeadsetBackAt(arrival, read) ? entry : nullptr;
}

void DeviceManager::ReturnElsewhere(const std::shared_ptr<DeviceEvent>& event,
                                    const std::shared_ptr<ZyrDevice>& entry) {
    const auto device = entry->SimpDevice();
    Logger::Info("DeviceManager OnDeviceChanged(): " + device->Name() +
                 ", whose update runs, is back at location " +
                 std::to_string(event->Properties->LocationId()) + ": its update goes on with it there");
    // Back, as a return to its own port is (GetEventType).
    if (entry->HasDeviceDisconnectTimer()) entry->stopTimer();
    device->SetIsDisconnectLastReceived(false);
    // Its port from now on: the list finds its entry there, and its later events with it.
    device->SetDeviceProperties(event->Properties);
    Reboot(event, entry);
}

void DeviceManager::Reboot(const std::shared_ptr<DeviceEvent>& event,
                           const std::shared_ptr<ZyrDevice>& entry) {
    const auto device = entry->SimpDevice();
    const GlobalState state = device->CurrentState();
    // The update steps that follow the headset by its record: they take it whether or not the driver
    // host has attached an instance to the new enumeration yet (it finds a device on the bus up to a
    // second after the listener hears of it), as the next step waits for the headset first. Kept back,
    // the record would leave the update on the path the headset had before it left.
    static constexpr GlobalState::Value kTakeTheRecord[] = {
        GlobalState::Reconfiguring,
        GlobalState::Downloading,
        GlobalState::ReconfiguringExternalFlash,
        GlobalState::DownloadingExternalFlash,
    };
    const bool takesTheRecord =
        std::find(std::begin(kTakeTheRecord), std::end(kTakeTheRecord), state) != std::end(kTakeTheRecord);
    // Heard before the update moved on to the download's last blocks or to its verify step, and announced
    // only now (a busy bus keeps the listener settling): the chip back from the download's own resets, not
    // pulled out and plugged back, nor back from the verify step's reset. Its record is taken, as during the
    // download.
    if (state == GlobalState::DownloadingVerifying || state == GlobalState::Verifying) {
        if (const auto session = UpdateOf(entry);
            session && session->HeardBeforeItsState(*event->Properties)) {
            Logger::Debug("DeviceManager OnDeviceChanged(): CurrentState is " + state.description() +
                          ", an earlier return of the headset, copy DeviceProperties");
            device->SetDeviceProperties(event->Properties);
            session->EarlierReturn();
            return;
        }
    }
    // Back after its image: the update hears of it before anything reads the headset, however long that
    // takes on a busy machine.
    if (state == GlobalState::Verifying)
        if (const auto session = UpdateOf(entry)) session->Returning();

    if (state == GlobalState::Verifying && event->Properties->HasDfuModeProductId()) {
        // The reset that starts the new firmware brought the boot loader back: the chip did not take
        // the image. Told as the verify step's failure, never left to pass for a finished update.
        Logger::Warn(
            "DeviceManager OnDeviceChanged(): the headset came back from its verify step in DFU mode");
        platform::NotificationCenter::Default().Post(
            "UpgradeStatusNotification",
            {{"state", std::string("2")}, {"event", std::string("3")}, {"percent", std::string("0")}},
            device.get());
    }

    if (takesTheRecord || !DriverGateAsks(*event->Properties)) {
        RebootPastTheGate(event, entry, state, false);
        return;
    }
    MarkReturning(entry, true);
    gate_->Ask(event, false, [event, entry, state](DeviceManager& self, bool applies) {
        self.MarkReturning(entry, false);
        if (self.FindZyrDevice(*event->Properties).first != entry) {
            // Off the list meanwhile: the event means what it means now, before the headset's later ones.
            if (const auto session = self.UpdateOf(entry)) session->ReturnUnread();
            self.HandleDeviceChange(event);
            return;
        }
        self.RebootPastTheGate(event, entry, state, applies);
    });
}

void DeviceManager::RebootPastTheGate(const std::shared_ptr<DeviceEvent>& event,
                                      const std::shared_ptr<ZyrDevice>& entry, GlobalState state,
                                      bool gateApplies) {
    const auto device = entry->SimpDevice();
    if (gateApplies) {
        if (state == GlobalState::Verifying) {
            // Back from the verify step's reset before the driver host has attached its instance (it
            // finds a device on the bus up to a second after the listener, longer on a busy machine).
            // The headset cannot be read yet; the update takes the new record and its return, and
            // reads the headset once the step is done.
            Logger::Debug(
                "DeviceManager OnDeviceChanged(): CurrentState is Verifying, copy DeviceProperties");
            device->SetDeviceProperties(event->Properties);
            TellUpdate(entry);
            return;
        }
        // Without its driver only the external-flash steps (over HID) and a finished update go on.
        static constexpr GlobalState::Value kGoOn[] = {
            GlobalState::ResetReconfiguringExternalFlash,
            GlobalState::ReconfiguringExternalFlash,
            GlobalState::UpgradeCompleted,
            GlobalState::ReadyReconfiguringExternalFlash,
            GlobalState::VerifyingExternalFlash,
            GlobalState::ResetUpdateExternalFlash,
        };
        if (std::find(std::begin(kGoOn), std::end(kGoOn), state) == std::end(kGoOn)) {
            // Neither read nor taken: the update hears of it all the same, for a failure that waits for it.
            if (const auto session = UpdateOf(entry)) session->ReturnUnread();
            return;
        }
    }

    switch (state) {
        case GlobalState::Reconfiguring:
        case GlobalState::Downloading:
        case GlobalState::ReconfiguringExternalFlash:
        case GlobalState::DownloadingExternalFlash:
            Logger::Debug(
                "DeviceManager OnDeviceChanged(): CurrentState is Reconfiguring, copy DeviceProperties");
            device->SetDeviceProperties(event->Properties);
            // A step's failure that waits for this return is decided by it.
            TellUpdate(entry);
            return;
        case GlobalState::ResetReconfiguringExternalFlash:
            Logger::Debug(
                "DeviceManager OnDeviceChanged(): CurrentState is ResetReconfiguringExternalFlash, copy "
                "DeviceProperties");
            device->SetDeviceProperties(event->Properties);
            device->SetDeviceState(GlobalState::ReadyReconfiguringExternalFlash);
            GlobalDefinitions::RunInBackground(0.0, [sender = static_cast<const void*>(this)] {
                platform::NotificationCenter::Default().Post("UpgradeStatusNotification",
                                                             {{"state", std::string("3")},
                                                              {"event", std::string("1")},
                                                              {"percent", std::string("-1")}},
                                                             sender);
            });
            return;
        case GlobalState::ResetUpdate:
            RefreshInPlace(*event, entry);
            return;
        case GlobalState::DFUToHIDReboot:
            if (device->Mode() == ModeType::USB_DFU_8670) {
                RefreshInPlace(*event, entry);
                return;
            }
            break;
        default:
            break;
    }
    ReplaceDevice(*event, entry);
}

void DeviceManager::RefreshInPlace(const DeviceEvent& event, const std::shared_ptr<ZyrDevice>& entry) {
    Logger::Debug(
        "DeviceManager OnDeviceChanged(): CurrentState is ResetUpdate or DFUToHIDReboot, create device and "
        "copy "
        "DeviceProperties to existing one");
    const auto device = entry->SimpDevice();
    const ModeType previousMode = device->Mode();
    const std::string previousId = device->DeviceIdString();
    const auto probe = SimpleDevice::initWithProperty(event.Properties, ServiceClient());
    device->SetDeviceProperties(event.Properties);
    if (!probe->Name().empty()) {
        device->SetMode(probe->Mode());
        device->SetDeviceIdString(probe->DeviceIdString());
    }
    device->SetPreviousMode(previousMode);
    if (device->DeviceIdString().empty() && !previousId.empty()) device->SetDeviceIdString(previousId);
    if (device->CurrentState() == GlobalState::ResetUpdate) TellDeviceStatistics(entry);
    TellUpdate(entry);
    Logger::Debug("DeviceManager OnDeviceChanged(): raise Reboot event");
    TellMainWindow(ReturnCode::Reboot, entry);
}

void DeviceManager::ReplaceDevice(const DeviceEvent& event, const std::shared_ptr<ZyrDevice>& entry) {
    const auto device = entry->SimpDevice();
    const auto replacement = SimpleDevice::initWithProperty(event.Properties, ServiceClient());
    // Back in another application's hands (its update began): off the list until that one lets it go.
    if (replacement->IsKeptElsewhere() && !RunningUpdate(entry) && DriverGateAsks(*event.Properties)) {
        Disconnect(ReturnCode::Disconnect, entry);
        return AskOnceFree(event.Properties);
    }
    // Back without an update of its own (plugged in again before its departure was handled): as at its
    // arrival, the record of an update cut short on it names it again.
    if (!RunningUpdate(entry)) MeetUpdatesUnderWay(event.Properties, *replacement, entry);
    if (replacement->Name().empty() && RunningUpdate(entry) &&
        IsBackRunningItsNewFirmware(*device, *replacement)) {
        Logger::Warn("DeviceManager OnDeviceChanged(): the headset is back running firmware " +
                     replacement->FWVersion()->ToString() + ", which the catalogue does not identify");
        // It stays the listed headset, with what it runs now; the ADK's rules were for the version it ran
        // before, so none are kept, nor what was read through them.
        device->SetDeviceProperties(event.Properties);
        if (replacement->Mode() != ModeType::Unknown) device->SetMode(replacement->Mode());
        device->SetFWVersion(replacement->FWVersion());
        device->SetCurrentADK(nullptr);
        device->SetMultipointOption(UserYesNoChoice::Undefined);
        device->SetA2DPOption(UserYesNoChoice::Undefined);
        device->SetCurrentTalvoButton(nullptr);
        device->SetDeviceOptions({});
        TellUpdate(entry);
        TellMainWindow(ReturnCode::Reboot, entry);
        return;
    }
    if (replacement->Name().empty()) {
        TellNotIdentified(event.Properties, *replacement);
        // Its entry keeps the headset it listed, which what is at its port now may not be.
        if (!RunningUpdate(entry)) MarkUnidentifiedAtPort(entry);
        if (const auto session = UpdateOf(entry)) session->ReturnUnread();
        return;
    }
    replacement->AdoptUpdateFrom(*device);
    entry->SetZyrDevice(replacement);
    if (replacement->Mode() == ModeType::USB_DFU_8670_Custom_Commands &&
        replacement->CurrentState() == GlobalState::VerifyingExternalFlash)
        replacement->SetDeviceState(GlobalState::ResetUpdateExternalFlash);
    // Back from the warm reset of a configuration save, a restore or the defaults: the service hears of
    // the headset again.
    if (entry->isConfigFormOpened() && replacement->IsPSKeysModeType() &&
        replacement->CurrentState() != GlobalState::DFUToHIDReboot &&
        !replacement->DeviceIdString().empty() && !RunningUpdate(entry))
        TellDeviceStatistics(entry);
    TellUpdate(entry);
    Logger::Debug("DeviceManager OnDeviceChanged(): raise Reboot event");
    TellMainWindow(ReturnCode::Reboot, entry);
    if (const auto checks = FirmwareChecksHook(); checks && IsOnlineEdition())
        checks->CompareVersionAsync(entry, false);
}

void DeviceManager::Disconnect(ReturnCode code, const std::shared_ptr<ZyrDevice>& entry) {
    Logger::Debug("DeviceManager OnDeviceChanged(): Event type = Disconnect");
    if (!entry) return;
    Logger::Info("DeviceManager OnDeviceChanged(): PROGRAM ACTION: device disconnected");
    Logger::Debug("DeviceManager OnDeviceChanged(): raise Disconnect or ForceDisconnect event");
    // The headset is gone for good: its update with it.
    if (const auto running = RunningUpdate(entry)) running->Departed();
    if (const auto callback = VCDeviceChangedFunc()) {
        // The main window takes the entry off the list (RemoveZyrDevice), on its own time.
        MarkDeparted(entry);
        callback(code, entry);
        return;
    }
    Logger::Debug("DeviceManager OnDeviceChanged(): DeviceChanged event is null, do disconnect");
    const auto device = entry->SimpDevice();
    const ModeType mode = device ? device->Mode() : ModeType(ModeType::Unknown);
    if (mode == ModeType::USB_DFU_8670_Prompt || mode == ModeType::USB_DFU_8670_Custom_Commands) {
        Logger::Debug("DeviceManager OnDeviceChanged(): Show DisconnectDFUMode message");
        ShowNotices(MessageType::DisconnectDFUMode, device->Name());
    }
    RemoveZyrDevice(entry);
}
