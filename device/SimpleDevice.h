#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/DeviceInfoData.h"
#include "device/FirmwareImageCheck.h"
#include "foundation/Enumerations.h"
#include "foundation/Version.h"
#include "model/RecordFields.h"

class Adk;
class Backup;
class Configuration;
class CoreConfiguration;
class DevicePropertiesClass;
class DeviceModel;
class DeviceOption;
class DeviceSettings;
class DFUEngineAgent;
class FWServerData;
class Firmware;
class TalvoButton;
class TestEngineAgent;
class UpdateUnderWay;

// The model of one attached headset. Created from the listener's record of it, it identifies the
// headset at once: its friendly name (PS key 264) and its USB identity against the catalogue's device
// models, the catalogue records for its firmware version (model, core configuration, device settings,
// ADK), the states of multipoint, A2DP, the programmable button and the device options, and its
// Bluetooth address as device id. A headset that cannot be identified, or whose answers are missing
// or malformed, ends with an empty Name and none of the catalogue records.
//
// It also carries the headset's workflow state, PS-key access through its own TestEngineAgent
// (SimpleDevicePSKeys.cpp), the configuration rules (SimpleDeviceConfiguration.cpp), HID commands
// (SimpleDeviceHID.cpp), the backup and restore of its PS keys (SimpleDeviceBackup.cpp) and the starts
// of the firmware update steps (SimpleDeviceUpdate.cpp).
//
// Every property is safe to read and write from any thread. The operations that talk to the headset
// block their caller; never call them on the main thread.
class SimpleDevice : public std::enable_shared_from_this<SimpleDevice> {
  public:
    using Words = std::vector<std::uint16_t>;
    using Bytes = std::vector<std::uint8_t>;
    using DeviceOptionList = std::vector<std::shared_ptr<DeviceOption>>;

    // Makes and identifies the headset. The catalogue comes from `service`, by default the device
    // manager's service client.
    static std::shared_ptr<SimpleDevice> initWithProperty(std::shared_ptr<DevicePropertiesClass> property,
                                                          std::shared_ptr<FWServerData> service = nullptr);
    ~SimpleDevice();
    SimpleDevice(const SimpleDevice&) = delete;
    SimpleDevice& operator=(const SimpleDevice&) = delete;

    // --- Properties.

    // The identified model's released name; empty when the headset is not identified.
    std::string Name() const;
    void SetName(std::string value);
    // The text of PS key 264; empty for a HID device.
    std::string FriendlyName() const;
    void SetFriendlyName(std::string value);
    std::shared_ptr<Version> FWVersion() const;
    void SetFWVersion(std::shared_ptr<Version> value);
    std::shared_ptr<Adk> CurrentADK() const;
    void SetCurrentADK(std::shared_ptr<Adk> value);
    std::shared_ptr<DeviceSettings> CurrentDeviceSettings() const;
    void SetCurrentDeviceSettings(std::shared_ptr<DeviceSettings> value);
    // The firmware an update installs; set by the firmware checks.
    std::shared_ptr<Firmware> CurrentFirmware() const;
    void SetCurrentFirmware(std::shared_ptr<Firmware> value);
    // Why `firmware` is not this headset's to be offered or written; empty when it is. It is when the
    // headset's core configuration offers it (for a headset named by the record of an update cut short,
    // any configuration of its model), and neither those configurations nor the firmware name only models
    // other than the one the headset was identified as.
    std::string WhyNotItsFirmware(const Firmware& firmware) const;
    // The listener's record: Type (1 USB, 2 HID), DevicePath, ProductName, ids, LocationId.
    std::shared_ptr<DevicePropertiesClass> DeviceProperties() const;
    void SetDeviceProperties(std::shared_ptr<DevicePropertiesClass> value);
    // What the windows read of the record: the location id that names the headset's port across its
    // re-enumerations, and the device path; none without a record.
    std::optional<std::int64_t> LocationId() const;
    std::optional<std::string> DevicePath() const;
    UserYesNoChoice MultipointOption() const;
    void SetMultipointOption(UserYesNoChoice value);
    UserYesNoChoice A2DPOption() const;
    void SetA2DPOption(UserYesNoChoice value);
    std::shared_ptr<DeviceModel> CurrentDeviceModel() const;
    void SetCurrentDeviceModel(std::shared_ptr<DeviceModel> value);
    std::shared_ptr<CoreConfiguration> CurrentCoreConfiguration() const;
    void SetCurrentCoreConfiguration(std::shared_ptr<CoreConfiguration> value);
    // A copy of the button choice found on the headset, with its text.
    std::shared_ptr<TalvoButton> CurrentTalvoButton() const;
    void SetCurrentTalvoButton(std::shared_ptr<TalvoButton> value);
    // Copies of the offered device options, each with the sub-options found on the headset.
    DeviceOptionList DeviceOptions() const;
    void SetDeviceOptions(DeviceOptionList value);
    // Whether a read met the headset's driver in another application's hands: held for that one's
    // update, or kept open past the wait. A headset not identified for it is not one that cannot be
    // identified: it is asked again once the other has let it go.
    bool IsKeptElsewhere() const { return keptElsewhere_; }
    // Whether a read of its identification got no answer: a headset pulled out meanwhile stops answering
    // before the bus tells of its departure.
    bool StoppedAnswering() const { return stoppedAnswering_; }
    // True while the headset is off the bus (the device manager sets and clears it).
    bool IsDisconnectLastReceived() const;
    void SetIsDisconnectLastReceived(bool value);
    GlobalState CurrentState() const;
    // Stores the state as it is; SetDeviceState logs the change.
    void SetCurrentState(GlobalState value);
    ModeType Mode() const;
    void SetMode(ModeType value);
    ModeType PreviousMode() const;
    void SetPreviousMode(ModeType value);
    // The words of PS key 1 (the Bluetooth address) in decimal, joined by single blanks.
    std::string DeviceIdString() const;
    void SetDeviceIdString(std::string value);
    std::string hidPath() const;
    void SethidPath(std::string value);

    DFUEngineAgent& DFUEngine() const { return *dfuEngine_; }
    TestEngineAgent& TestEngine() const { return *testEngine_; }
    // The service client whose catalogue identified the headset.
    std::shared_ptr<FWServerData> ServiceClient() const { return service_; }

    // --- Identification.

    // The identification of a USB device; false only for a HID device, which it leaves alone.
    bool CheckVersion();
    // Looks the model up again by Name and the record's ids.
    void RefreshDeviceModel();
    // Resolves model, firmware version, core configuration, mode, device settings and ADK; false (and
    // the records cleared) when any that applies is missing.
    bool GetAllInstances(bool isTestEngineOpened);
    // The released name of the model the friendly name, the product name or the ids select; sets
    // CurrentDeviceModel when it finds one.
    std::string GetDeviceName(const std::optional<std::string>& friendlyName,
                              const std::optional<std::string>& productName);
    std::shared_ptr<Version> GetCurrentFirmwareVersion();
    std::string GetFriendlyName();
    void SetDeviceState(GlobalState state);

    // --- PS keys (SimpleDevicePSKeys.cpp). Keys outside 0 to 65535 are refused.

    std::optional<Words> ReadPSKey(std::int64_t key);
    // With words the key's contents are replaced; without, the key is cleared.
    bool WritePSKey(std::int64_t key, const std::optional<Words>& data);
    template <typename T>
    std::int64_t GetLength(const std::optional<std::vector<T>>& list) {
        return LogLength(list ? static_cast<std::int64_t>(list->size()) : 0);
    }
    std::optional<DeviceInfoData> GetDeviceInfoData();
    // Writes the product string (when the key does not hold it already); the manufacturer text is
    // only logged.
    bool SetDeviceInfoData(const DeviceInfoData& info);

    // --- Configuration rules (SimpleDeviceConfiguration.cpp).

    // Whether the headset has the setting `key` (a ConfigurationType name, a button choice, or a device
    // option with a sub-option of `subType` "state" or "value"): one rule group matches entirely.
    // `data` is not read.
    bool CheckConfiguration(const std::string& key, const std::optional<Words>& data = std::nullopt,
                            const std::optional<std::string>& subKey = std::string(),
                            const std::optional<std::string>& subType = std::string());
    bool CheckConfiguration(const std::shared_ptr<Configuration>& conf,
                            const std::optional<Words>& data = std::nullopt);
    // The text a button choice keeps in the headset; empty when there is none.
    std::string ReadTextField(const std::string& key);
    // What the headset's PS store holds of the settings the configuration window edits, read now:
    // multipoint and A2DP (Undefined where no rule matches), the button choice found with its text,
    // and copies of the offered device options with the sub-options found. The device's own values
    // (what it was identified with) stay as they are. None when its PS keys cannot be reached.
    struct Settings {
        UserYesNoChoice Multipoint = UserYesNoChoice::Undefined;
        UserYesNoChoice A2DP = UserYesNoChoice::Undefined;
        std::shared_ptr<TalvoButton> Button;
        DeviceOptionList Options;
        // The option copies link into its catalogue snapshot.
        std::shared_ptr<DeviceSettings> Anchor;
    };
    std::optional<Settings> ReadStoredSettings();
    // The settings the ADK's rules keep in any of `keys`, in the configuration window's order: the
    // button choice, each device option (the headset's own record), A2DP, multipoint, the pairing
    // memory; then each of the keys that no rule of them uses.
    struct SettingInKeys {
        enum class Kind { TalvoButton, DeviceOption, A2DP, Multipoint, PairingMemory, PSKey };
        Kind kind = Kind::PSKey;
        std::shared_ptr<DeviceOption> option;
        std::uint16_t psKey = 0;
    };
    std::vector<SettingInKeys> SettingsInPSKeys(const std::vector<std::uint16_t>& keys) const;
    // Puts the setting on the headset: the rules of the first rule's group, in order (PS-key writes,
    // or HID commands). False when there are no rules or one failed; then the keys the group had
    // written already are written back as they were read.
    bool ApplyConfiguration(const std::string& key,
                            const std::optional<std::string>& textField = std::nullopt,
                            const std::optional<std::string>& subKey = std::string(),
                            const std::optional<std::string>& subType = std::string());
    // One rule, on its own (nothing is written back).
    bool ApplyConfiguration(const std::shared_ptr<Configuration>& conf,
                            const std::optional<std::string>& textFieldVal);

    // --- Backup and restore (SimpleDeviceBackup.cpp).

    // Reads the PS keys the ADK names for backup (a key that cannot be read is kept without words)
    // into a backup marked with the model's name, `fwVersion` (the version the update installs) and
    // the headset's Bluetooth address. None when the headset's PS keys cannot be reached.
    std::shared_ptr<Backup> CreateBackup(const std::shared_ptr<Version>& fwVersion);
    // Writes the backup's keys back. Refused (false, nothing written) for a backup of another
    // headset; a key whose backup read failed is left alone; false when any write failed or the
    // backup is incomplete: true only when every backed-up key was written.
    bool Restore(const std::shared_ptr<Backup>& backup);

    // --- Firmware update steps (SimpleDeviceUpdate.cpp). Each start returns at once; its step runs on
    // the global queue and reports through "UpgradeStatusNotification" (from the native agent, or
    // with this device as the object when the step could not start).

    // Checks the firmware (the service's, or with `isCustomFirmware` the loaded package's), takes
    // hold of its images for the whole update and switches the headset into DFU mode. NewFWNotFound
    // when the firmware or an image it needs is missing, NewFWBad when an image fails its checks.
    DFUResult StartReconfiguring(bool isCustomFirmware = false);
    void StartReconfiguringFunc();
    // Idle, and the agent's abort flag raised; a step already running goes on to its end.
    void AbortUpdate();
    // Idle, and the update ended for good: a step still waiting for the headset neither writes nor
    // reports (the headset left and was let go).
    void GiveUpUpdate();
    void ClearAbortUpdateFlag();
    // Without images: the firmware's. In custom-firmware mode the package's DFU image and, for a
    // two-step update, its erase image.
    void StartDownloading(SharedBytes customDfuFile = nullptr, SharedBytes customEraseFile = nullptr);
    // update: the count of updates given up when the step was asked for; one given up since ends it.
    void StartDownloadingFunc(SharedBytes customDfuFile = nullptr, SharedBytes customEraseFile = nullptr,
                              std::optional<std::uint64_t> update = std::nullopt);
    void StartVerifying();
    // In its update mode, it holds a whole image and waits for the reset that runs it: its DFU status
    // says so (asked now, through the driver).
    bool AwaitsItsReset() const;
    // update: as for the download; the headset's record is waited for in DFU mode first, as the download
    // does.
    void StartVerifyingFunc(std::optional<std::uint64_t> update = std::nullopt);
    DFUResult StartReconfiguringEF();
    void StartReconfiguringEFFunc();
    void StartDownloadingEF(SharedBytes customEFFile = nullptr);
    void StartDownloadingEFFunc(SharedBytes customEFFile = nullptr);
    void StartVerifyingEF();
    void StartVerifyingEFFunc();
    // Outside an update: into DFU mode by the ADK's rules, or a warm reset. True when the headset is
    // on its way (the listener then takes its return as an arrival).
    bool SwitchToClassicDFU();
    bool ResetDevice();
    // Takes the place of the device object `previous` (the headset came back and was read again): its
    // workflow state, the firmware and images it held for its update, the mode it came from and, when
    // this one tells none, its Bluetooth address.
    void AdoptUpdateFrom(const SimpleDevice& previous);
    // Whether updating to `firmware` writes its erase image first: the checker's answer for the version
    // the headset runs, or, for an update cut short, ran before it.
    bool Is2StepUpdate(const std::shared_ptr<Firmware>& firmware) const;

    // --- An update cut short (UpdatesUnderWay).

    // Names a headset in its update mode by the record of an update cut short on it (whatever the
    // catalogue made of its ids): the record's model in that model's update mode, to be given the
    // record's firmware again, or, when the catalogue no longer offers that, what the firmware checks
    // offer the model for the version the headset ran. False, and nothing changed, when the catalogue no
    // longer knows that model or the headset's ids are not those of the model's update mode.
    // `byPortAlone`: the record names the chip by the port where the update was cut short, not by a
    // serial number of its own; `atAnotherPort`: at another port, by what it shows and its ids alone.
    bool IdentifyAsInterrupted(std::shared_ptr<const UpdateUnderWay> update, bool byPortAlone = false,
                               bool atAnotherPort = false);
    // Whether the headset shows the ids of the update mode of the record's model, as the catalogue has that
    // model now.
    bool ShowsUpdateModeOf(const UpdateUnderWay& update) const;
    // The record this headset was named by; none for a headset the catalogue named.
    std::shared_ptr<const UpdateUnderWay> InterruptedUpdate() const;
    // Named by its port alone, with update-mode ids the catalogue gives to more than one model: nothing
    // the chip shows tells its model, only the user can say it is the record's headset.
    bool IsInterruptedModelUntold() const;
    // Named at another port than the one where its update was cut short: only the user can say it is the
    // record's headset.
    bool IsInterruptedElsewhere() const;
    // The catalogue's firmware of that record; none for a custom-firmware package's update, or when the
    // catalogue has withdrawn it.
    std::shared_ptr<Firmware> InterruptedFirmware() const;

    // What a question about this headset was asked about: where it is, what it shows there, what it is
    // listed as and the record that named it. The user answers after a while in which the headset may
    // have left and come back, or another chip taken its place; what is listed then is compared with it.
    struct Seen {
        std::optional<std::int64_t> location;
        std::optional<std::string> path;
        std::optional<std::int64_t> vendorId;
        std::optional<std::int64_t> productId;
        std::optional<std::string> serialNumber;
        // The serial number shown is the headset's own: shown in its run-time mode, or named by it.
        bool ownSerialNumber = false;
        std::string name;
        std::optional<std::string> interruptedUpdate;
        // Whether `now` is the headset seen: listed as the same, named by the same record, and showing the
        // same serial number of its own, or, known only by its port, at the same port with the same ids
        // showing the same there.
        bool IsSameHeadset(const Seen& now) const;
    };
    Seen AsSeen() const;

    // --- HID commands (SimpleDeviceHID.cpp).

    // Sends the command through the device manager and polls for the answer: up to 4 tries of 0.5 s
    // and 10 polls of 0.25 s each. None without a command or without an answer.
    std::optional<Bytes> SendHIDCommand(const std::optional<Bytes>& command);
    // Sends without waiting; true when there was a command to send.
    bool SendHIDCommandForNewInstance(const std::optional<Bytes>& command);

    // --- Predicates.

    bool IsUpdateProcess() const;
    bool IsSettingsEnabledModeType() const;
    bool IsPSKeysModeType() const;
    bool IsHIDDevice() const;

  private:
    struct ApplyJournal;
    struct UpdateImages;

    SimpleDevice(std::shared_ptr<DevicePropertiesClass> property, std::shared_ptr<FWServerData> service);
    bool ApplyRule(const std::shared_ptr<Configuration>& conf, const std::optional<std::string>& text,
                   ApplyJournal* journal);
    void RollBack(const std::string& key, const ApplyJournal& journal);
    // The images of this update; taken when the update starts, so that nothing changes them under it.
    std::shared_ptr<const UpdateImages> TakeUpdateImages(bool custom);
    std::shared_ptr<const UpdateImages> HeldUpdateImages() const;
    // The ids the headset shows in either mode: now, when its update started, and its model's.
    std::set<FirmwareImageCheck::DeviceIds> OwnDeviceIds() const;
    // Whether an image may be flashed into this headset: its CRC, the DFU suffix and its ids.
    bool IsFlashable(const SharedBytes& image, const char* what) const;
    bool WaitWhileDisconnected(double interval, const char* logPrefix);
    // Whether the download step is still the headset's update: one given up meanwhile (the headset
    // left and was let go) neither flashes nor reports into the update that follows it.
    bool IsDownloadStillWanted(std::optional<std::uint64_t> update) const;
    // Whether `update` (the count of updates given up when the step was asked for) was given up since.
    bool IsGivenUp(std::optional<std::uint64_t> update) const;
    // Until the headset's record shows its DFU-mode ids, at most 16 s; no longer once `update` was given
    // up or the program ends.
    void WaitForItsDfuModeRecord(std::optional<std::uint64_t> update) const;
    void PostUpgradeStatus(int state, int event, int percent);
    // The modes in which the headset's PS keys are reached.
    static bool IsPSKeysMode(ModeType mode);
    void Identify();
    void ClearRecords();
    void ReadOptionStates();
    Settings ReadSettings();
    std::string DevicePathText() const;
    // The manufacturer and product string keys; none (logged for `operation`) when the headset's
    // PS keys cannot be reached or no ADK applies.
    std::optional<std::pair<std::int64_t, std::int64_t>> StringKeys(const char* operation);
    std::int64_t LogLength(std::int64_t count);

    const std::shared_ptr<FWServerData> service_;
    const std::unique_ptr<DFUEngineAgent> dfuEngine_;
    const std::unique_ptr<TestEngineAgent> testEngine_;

    mutable std::mutex mutex_;
    std::string name_;
    std::string friendlyName_;
    std::shared_ptr<Version> fwVersion_;
    std::shared_ptr<Adk> currentADK_;
    std::shared_ptr<DeviceSettings> currentDeviceSettings_;
    std::shared_ptr<Firmware> currentFirmware_;
    std::shared_ptr<DevicePropertiesClass> deviceProperties_;
    UserYesNoChoice multipointOption_ = UserYesNoChoice::Undefined;
    UserYesNoChoice a2dpOption_ = UserYesNoChoice::Undefined;
    std::shared_ptr<DeviceModel> currentDeviceModel_;
    std::shared_ptr<CoreConfiguration> currentCoreConfiguration_;
    std::shared_ptr<TalvoButton> currentTalvoButton_;
    DeviceOptionList deviceOptions_;
    bool isDisconnectLastReceived_ = false;
    GlobalState currentState_ = GlobalState::Idle;
    ModeType mode_ = ModeType::Unknown;
    ModeType previousMode_ = ModeType::Unknown;
    std::string deviceIdString_;
    std::string hidPath_;
    std::shared_ptr<const UpdateImages> updateImages_;
    std::shared_ptr<const UpdateUnderWay> interruptedUpdate_;
    std::shared_ptr<Firmware> interruptedFirmware_;
    bool interruptedModelUntold_ = false;
    bool interruptedElsewhere_ = false;
    bool interruptedBySerial_ = false;

    // Kept with the option copies, whose links point into its catalogue snapshot.
    std::shared_ptr<DeviceSettings> optionsAnchor_;

    // How many updates were given up: a step that waited across one ends without writing.
    std::atomic<std::uint64_t> updatesGivenUp_{0};
    // While the headset is identified: a PS-key read failed, or key 1 was malformed (counts when the
    // headset turns out to be in a PS-key mode), or the HID version command got no usable answer.
    std::atomic<bool> identifying_{false};
    std::atomic<bool> psAnswerFault_{false};
    std::atomic<bool> hidAnswerFault_{false};
    std::atomic<bool> keptElsewhere_{false};
    std::atomic<bool> stoppedAnswering_{false};
};
