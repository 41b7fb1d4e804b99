// SimpleDevice: creation, identification, the state and the predicates.
#include "device/SimpleDevice.h"

#include "device/DeviceManager.h"
#include "foundation/FirmwareVersionFormat.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "model/Adk.h"
#include "model/ApplicationSettings.h"
#include "model/Catalogue.h"
#include "model/CoreConfiguration.h"
#include "model/DeviceModel.h"
#include "model/DeviceOption.h"
#include "model/DeviceSettings.h"
#include "model/Firmware.h"
#include "model/TalvoButton.h"
#include "native/DFUEngineAgent.h"
#include "native/DevicePropertiesClass.h"
#include "native/TestEngineAgent.h"
#include "service/FWServerData.h"

namespace {

constexpr const char* kManufacturer = "Zyr Corporation";
// PS key 1 holds the address as lap (two words), uap and nap.
constexpr std::size_t kBluetoothAddressWords = 4;

// Callers rely on the name test: GetDeviceName() dereferences ReleasedName of a model that passed
// here without looking again.
bool IsUsable(const DeviceModel& model, bool isDisabledItemsAllowed) {
    return (model.IsEnabled || isDisabledItemsAllowed) &&
           !GlobalDefinitions::IsNullOrEmpty(model.ReleasedName);
}

// The text must come in lower case already; only the entries are lowered here. Empty entries are
// skipped because find() locates an empty string in every text, which would make such an entry
// match everything.
bool Occurs(const std::optional<std::vector<std::string>>& entries, const std::string& lowerText) {
    if (!entries) return false;
    for (const auto& entry : *entries)
        if (!entry.empty() && lowerText.find(String::ToLower(entry)) != std::string::npos) return true;
    return false;
}

// A model matches a text (a friendly name or a product name) that holds one of its friendly names
// and none of the names it must not hold, regardless of case.
bool NameMatches(const DeviceModel& model, const std::string& text) {
    const std::string lower = String::ToLower(text);
    // Exclusions come first and win: a model with the friendly name "one" and the excluded name
    // "one pro" does not match "One Pro".
    if (Occurs(model.FriendlyNamesNotContains(), lower)) return false;
    return Occurs(model.FriendlyNames(), lower);
}

// Decimal words with single spaces between them: 18, 52 and 7 give "18 52 7", and no words give an
// empty text.
std::string Join(const std::vector<std::uint16_t>& words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += ' ';
        text += std::to_string(words[i]);
    }
    return text;
}

// The leading zero is kept, so 5 gives "05" and 0x1A gives "1a"; the version text relies on the
// fixed width.
std::string TwoHexDigits(std::uint8_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return {kDigits[value >> 4], kDigits[value & 0x0F]};
}

}  // namespace

// --- Creation

std::shared_ptr<SimpleDevice> SimpleDevice::initWithProperty(std::shared_ptr<DevicePropertiesClass> property,
                                                             std::shared_ptr<FWServerData> service) {
    if (!service) service = DeviceManager::SharedInstance().ServiceClient();
    std::shared_ptr<SimpleDevice> device(new SimpleDevice(std::move(property), std::move(service)));
    // The device is returned whether or not it was identified. An empty Name() is what tells the
    // caller that it was not.
    device->Identify();
    return device;
}

SimpleDevice::SimpleDevice(std::shared_ptr<DevicePropertiesClass> property,
                           std::shared_ptr<FWServerData> service)
    : service_(std::move(service)),
      dfuEngine_(std::make_unique<DFUEngineAgent>()),
      testEngine_(std::make_unique<TestEngineAgent>()),
      deviceProperties_(std::move(property)) {}

SimpleDevice::~SimpleDevice() = default;

void SimpleDevice::Identify() {
    TraceScope trace("SimpleDevice", "init");
    // While this is set, GetCurrentFirmwareVersion() counts a missing or short HID answer as a
    // fault, which is judged at the end of this method. It has to be set before the first read.
    identifying_ = true;
    const bool isTestEngineOpened = CheckVersion();
    Logger::Debug(std::string("SimpleDevice init(): isTestEngineOpened = ") +
                  Bool::ToString(isTestEngineOpened));
    // No model at this point means that CheckVersion() skipped the headset as a HID one, found no
    // name for it, or failed in GetAllInstances(). This is the second attempt.
    if (!CurrentDeviceModel()) {
        Logger::Debug("SimpleDevice init(): CurrentDeviceModel is nil");
        // A name that CheckVersion() found is kept even though its model was dropped;
        // GetAllInstances() then looks the model up again by that name and the ids.
        if (Name().empty()) {
            const auto record = DeviceProperties();
            SetName(GetDeviceName(FriendlyName(), record ? record->ProductName() : std::nullopt));
            Logger::Debug("SimpleDevice init(): Name = " + Name());
        }
        if (!GetAllInstances(isTestEngineOpened)) {
            Logger::Debug("SimpleDevice init(): GetAllInstances failed, return");
            SetName(std::string());
        }
    }
    identifying_ = false;
    // What was read of a headset that stopped answering, or answered nonsense, is not its state.
    if (!Name().empty() && ((psAnswerFault_ && IsPSKeysModeType()) || hidAnswerFault_)) {
        Logger::Warn("SimpleDevice init(): the headset's answers are missing or malformed, not identified");
        SetName(std::string());
    }
    // The empty name marks every failure above, so the records are dropped in this one place.
    // Otherwise parts of a half-finished identification would stay readable.
    if (Name().empty()) ClearRecords();
}

void SimpleDevice::ClearRecords() {
    // One lock covers all the resets, so no other holder of mutex_ sees some records cleared and
    // others not.
    std::lock_guard guard(mutex_);
    currentDeviceModel_.reset();
    currentCoreConfiguration_.reset();
    currentDeviceSettings_.reset();
    currentADK_.reset();
    currentTalvoButton_.reset();
    // The options go before their anchor, because they link to catalogue records that the anchor
    // keeps alive.
    deviceOptions_.clear();
    optionsAnchor_.reset();
    multipointOption_ = UserYesNoChoice::Undefined;
    a2dpOption_ = UserYesNoChoice::Undefined;
    deviceIdString_.clear();
}

std::optional<std::int64_t> SimpleDevice::LocationId() const {
    const auto record = DeviceProperties();
    if (!record) return std::nullopt;
    return record->LocationId();
}

std::optional<std::string> SimpleDevice::DevicePath() const {
    const auto record = DeviceProperties();
    return record ? record->DevicePath() : std::nullopt;
}

std::string SimpleDevice::DevicePathText() const {
    const auto record = DeviceProperties();
    // A missing record and a record without a path both give an empty text; DevicePath() returns
    // no value for either.
    return record ? record->DevicePath().value_or("") : std::string();
}

// --- Identification

bool SimpleDevice::CheckVersion() {
    TraceScope trace("SimpleDevice", "CheckVersion");
    const auto record = DeviceProperties();
    // The result tells whether the PS key route was taken, not whether the headset was identified:
    // it is true on every later return, failed ones included. Identify() passes it on as
    // isTestEngineOpened.
    if (!record || record->Type() == kDeviceTypeHid) {
        Logger::Debug("SimpleDevice CheckVersion(): hid vid/pid, return false");
        return false;
    }
    Logger::Debug("SimpleDevice CheckVersion(): good device at " + record->DevicePath().value_or(""));
    // The friendly name is stored first because the name search on the next line reads it back.
    // For a type other than USB it is empty, and the search goes on with the product name.
    SetFriendlyName(GetFriendlyName());
    SetName(GetDeviceName(FriendlyName(), record->ProductName()));
    if (Name().empty()) {
        Logger::Debug("SimpleDevice CheckVersion(): Name is null or empty, return true");
        return true;
    }
    // The setting rules read below come from the device settings that this call selects, so the
    // option states can be read only after it succeeds.
    if (!GetAllInstances(true)) {
        Logger::Debug("SimpleDevice CheckVersion(): GetAllInstances failed, return true");
        return true;
    }

    const auto model = CurrentDeviceModel();
    SetDeviceInfoData(DeviceInfoData{kManufacturer, model ? model->Name : std::nullopt});
    ReadOptionStates();

    std::string deviceId;
    // Three outcomes are kept apart: four words give an id, an empty or wrong-sized answer is a
    // fault, and a key that was not read leaves the id empty without setting the fault here.
    if (const auto words = ReadPSKey(PSKeyBluetoothAddress); words && !words->empty()) {
        if (words->size() != kBluetoothAddressWords) {
            Logger::Warn("SimpleDevice CheckVersion(): the Bluetooth address has " +
                         std::to_string(words->size()) + " words");
            psAnswerFault_ = true;
        } else {
            // Built only from a complete address, so a partial one never becomes the device id.
            deviceId = Join(*words);
        }
    } else if (words) {
        Logger::Warn("SimpleDevice CheckVersion(): the Bluetooth address is empty");
        psAnswerFault_ = true;
    }
    SetDeviceIdString(deviceId);
    // The fault flag may also stem from an earlier read; with it set, nothing is reported to the
    // service even if the address itself is well formed.
    if (!deviceId.empty() && !psAnswerFault_ && service_)
        service_->UpdateMACAddressStatisticsAsync(deviceId, record->ProductName());
    Logger::Debug("SimpleDevice CheckVersion(): DeviceIdString = " + deviceId);
    Logger::Debug("SimpleDevice CheckVersion(): return true");
    return true;
}

void SimpleDevice::ReadOptionStates() {
    // All reads from the headset finish before mutex_ is taken below, so the lock is not held
    // while the headset answers.
    auto held = ReadSettings();
    SetMultipointOption(held.Multipoint);
    SetA2DPOption(held.A2DP);
    SetCurrentTalvoButton(std::move(held.Button));
    std::lock_guard guard(mutex_);
    deviceOptions_ = std::move(held.Options);
    // The copies link to the catalogue's Chinese records: its snapshot stays while they do.
    optionsAnchor_ = std::move(held.Anchor);
}

// Returns the settings without storing them in the object; ReadOptionStates() is the one that
// does. No value means the headset could not be read, which differs from a result whose settings
// are all Undefined.
std::optional<SimpleDevice::Settings> SimpleDevice::ReadStoredSettings() {
    // A headset out of reach would read as one with none of the settings.
    if (!ReadPSKey(PSKeyAccessCheck)) {
        Logger::Warn("SimpleDevice ReadStoredSettings(): the PS keys cannot be read");
        return std::nullopt;
    }
    return ReadSettings();
}

SimpleDevice::Settings SimpleDevice::ReadSettings() {
    const auto settings = CurrentDeviceSettings();
    Settings held;
    // Set before anything is copied, so whoever receives the result also holds the settings record
    // its copies were taken from.
    held.Anchor = settings;

    // A setting with an on and an off rule: Yes, No, or Undefined when neither matches.
    const auto onOrOff = [&](bool configured, ConfigurationType on, ConfigurationType off,
                             const char* option) {
        // When the model's settings do not offer this option, the headset is not asked at all.
        if (!configured) return UserYesNoChoice(UserYesNoChoice::Undefined);
        // The on rule is tried first, so it wins if both rules match.
        if (CheckConfiguration(on.ToString())) {
            Logger::Debug(std::string("SimpleDevice CheckVersion(): ") + option + " is 1");
            return UserYesNoChoice(UserYesNoChoice::Yes);
        }
        if (CheckConfiguration(off.ToString())) {
            Logger::Debug(std::string("SimpleDevice CheckVersion(): ") + option + " is 0");
            return UserYesNoChoice(UserYesNoChoice::No);
        }
        return UserYesNoChoice(UserYesNoChoice::Undefined);
    };
    held.Multipoint = onOrOff(settings && settings->HasMultipointCfg, ConfigurationType::MultipointOn,
                              ConfigurationType::MultipointOff, "MultipointOption");
    held.A2DP = onOrOff(settings && settings->HasA2DPCfg, ConfigurationType::A2DPOn,
                        ConfigurationType::A2DPOff, "A2DPOption");

    if (settings && settings->TalvoButtons) {
        for (const TalvoButton* button : *settings->TalvoButtons) {
            // The button's name doubles as the name of the rule to check, so a button without one
            // cannot be tested and is passed over. The first match ends the search.
            if (!button || GlobalDefinitions::IsNullOrEmpty(button->Name) ||
                !CheckConfiguration(*button->Name))
                continue;
            Logger::Debug("SimpleDevice CheckVersion(): TalvoButtonOption is " + *button->Name);
            // A copy is made because the text read below belongs to this headset; the catalogue's
            // button is shared and must not change.
            auto copy = TalvoButton::initWithTalvoButtonId(
                button->TalvoButtonId, button->Name, button->Description, button->IsSupportsTextField,
                button->IsDefault, button->IconBytes, button->IconFileName);
            if (button->IsSupportsTextField) {
                const std::string text = ReadTextField(*button->Name);
                if (!text.empty()) {
                    Logger::Debug("SimpleDevice CheckVersion(): text = " + text);
                    copy->TextField = text;
                } else {
                    Logger::Debug("SimpleDevice CheckVersion(): text is null or empty");
                    // A button that needs a text but has none counts as not set. The search still
                    // ends, so later buttons are not tried and held.Button stays null.
                    copy = nullptr;
                }
            }
            held.Button = std::move(copy);
            break;
        }
    }

    DeviceOptionList& options = held.Options;
    if (settings && settings->DeviceOptions) {
        const bool allowDisabled = GlobalInfo::SharedInstance().IsDisabledItemsAllowed();
        for (const DeviceOption* option : *settings->DeviceOptions) {
            if (!option || !(option->IsOptionEnabled || allowDisabled)) continue;
            // Copied for the same reason as the button: the selections made below are this
            // headset's.
            auto copy = DeviceOption::initWithDeviceOptionId(
                option->DeviceOptionId, option->Name, option->Description, option->IconBytes,
                option->IconFileName, option->StateSubOptions(), option->ValueSubOptions(),
                option->DeviceOptionChineseData);
            const std::string name = copy->Name.value_or("");
            const auto select = [&](const DeviceOption::SubOptions& subOptions, const char* subType,
                                    std::shared_ptr<DeviceSubOption>& selected, std::int64_t& selectedIndex) {
                // The option's name is part of each check, so without it no selection can be made.
                if (!subOptions || name.empty()) return;
                for (std::size_t i = 0; i < subOptions->size(); ++i) {
                    const auto& subOption = (*subOptions)[i];
                    if (!subOption || GlobalDefinitions::IsNullOrEmpty(subOption->Name)) continue;
                    if (CheckConfiguration(name, std::nullopt, subOption->Name, std::string(subType))) {
                        selected = subOption;
                        // The index is the position in the full list, skipped entries included: if
                        // entry 0 has no name and entry 1 matches, 1 is stored. With no match,
                        // both outputs keep the values the copy was created with.
                        selectedIndex = static_cast<std::int64_t>(i);
                        return;
                    }
                }
            };
            select(copy->StateSubOptions(), "state", copy->StateSubOptionSelected,
                   copy->StateSubOptionSelectedIndex);
            select(copy->ValueSubOptions(), "value", copy->ValueSubOptionSelected,
                   copy->ValueSubOptionSelectedIndex);
            // The option is listed even when none of its sub-options matched, so callers must
            // expect an empty selection.
            options.push_back(std::move(copy));
        }
    }
    return held;
}

void SimpleDevice::RefreshDeviceModel() {
    const auto record = DeviceProperties();
    std::shared_ptr<DeviceModel> model;
    // The name and both ids are needed for the lookup. If an id or the service is missing, the
    // null model replaces the current one instead of leaving it in place.
    if (record && record->VendorId() && record->ProductId() && service_)
        model = service_->GetDeviceModel(Name(), *record->VendorId(), *record->ProductId());
    SetCurrentDeviceModel(std::move(model));
}

// Selects the records in a chain: the model by name and ids, the core configuration from the model
// and the firmware version, then the settings and the ADK from that configuration. Each step needs
// the one before, and a break in the chain drops all four through fail().
bool SimpleDevice::GetAllInstances(bool isTestEngineOpened) {
    TraceScope trace("SimpleDevice", "GetAllInstances");
    Logger::Debug(std::string("SimpleDevice GetAllInstances(): isTestEngineOpened = ") +
                  Bool::ToString(isTestEngineOpened));
    // Clears only the four chained records. The name, firmware version and mode set so far remain,
    // and it is for Identify() to clear the name.
    const auto fail = [this] {
        {
            std::lock_guard guard(mutex_);
            currentDeviceModel_.reset();
            currentCoreConfiguration_.reset();
            currentDeviceSettings_.reset();
            currentADK_.reset();
        }
        Logger::Debug("SimpleDevice GetAllInstances(): return false");
        return false;
    };

    const auto record = DeviceProperties();
    if (!record || Name().empty()) {
        Logger::Warn("SimpleDevice GetAllInstances(): Name or DeviceProperties is nil");
        return fail();
    }
    const auto vendorId = record->VendorId();
    const auto productId = record->ProductId();
    // A model already chosen, such as the one GetDeviceName() stores with the name, is kept and
    // not looked up again.
    if (!CurrentDeviceModel() && vendorId && productId && service_)
        SetCurrentDeviceModel(service_->GetDeviceModel(Name(), *vendorId, *productId));
    const auto model = CurrentDeviceModel();
    if (!model || !vendorId || !productId) {
        Logger::Debug("SimpleDevice GetAllInstances(): DeviceModel is nil");
        return fail();
    }

    // Read after the model is known, because a HID headset is asked for its version with a command
    // taken from the model, and before the configuration, whose choice depends on the version. It
    // may be null.
    const auto version = GetCurrentFirmwareVersion();
    SetFWVersion(version);
    if (!Version::IsNullOrEmpty(version))
        Logger::Debug("SimpleDevice GetAllInstances(): FWVersion = " + version->ToString());

    const auto core =
        HoldLinked(model, model->GetCoreConfiguration(*vendorId, *productId, version, PreviousMode(),
                                                      isTestEngineOpened, record->Type() == kDeviceTypeHid));
    SetCurrentCoreConfiguration(core);
    if (!core) {
        Logger::Debug("SimpleDevice GetAllInstances(): CurrentCoreConfiguration is nil");
        return fail();
    }
    // Identify() judges PS key faults by this mode, so it has to be set before identification
    // ends.
    SetMode(core->Mode());

    const bool allowDisabled = GlobalInfo::SharedInstance().IsDisabledItemsAllowed();
    const auto settings = HoldLinked(core, core->GetDeviceSettings(version, allowDisabled));
    SetCurrentDeviceSettings(settings);
    if (!settings) {
        Logger::Debug("SimpleDevice GetAllInstances(): CurrentDeviceSettings is nil");
        return fail();
    }
    const auto adk = HoldLinked(core, core->GetAdk(version, allowDisabled));
    SetCurrentADK(adk);
    // A missing ADK is accepted only when the version is unknown. With a known version it fails
    // the whole selection.
    if (adk || Version::IsNullOrEmpty(version)) {
        Logger::Debug("SimpleDevice GetAllInstances(): return true");
        return true;
    }
    Logger::Debug("SimpleDevice GetAllInstances(): CurrentADK is nil");
    return fail();
}

// Looks for a model by friendly name, then by product name, then by vendor and product id, and
// returns its released name. It also stores the model found as the current one; an empty result
// leaves the current model as it was.
std::string SimpleDevice::GetDeviceName(const std::optional<std::string>& friendlyName,
                                        const std::optional<std::string>& productName) {
    TraceScope trace("SimpleDevice", "GetDeviceName");
    const std::string friendly = friendlyName.value_or("");
    const std::string product = productName.value_or("");
    Logger::Debug("SimpleDevice GetDeviceName(): friendlyName = " + friendly + ", productName = " + product);
    const auto models = service_ ? service_->DeviceModels() : std::vector<std::shared_ptr<DeviceModel>>();
    const bool allowDisabled = GlobalInfo::SharedInstance().IsDisabledItemsAllowed();

    // The first usable match in the service's order wins, so that order decides when several
    // models match the same text.
    const auto byName = [&](const std::string& text) -> std::shared_ptr<DeviceModel> {
        for (const auto& model : models)
            if (model && IsUsable(*model, allowDisabled) && NameMatches(*model, text)) return model;
        return nullptr;
    };
    const auto found = [&](const std::shared_ptr<DeviceModel>& model) {
        SetCurrentDeviceModel(model);
        return *model->ReleasedName;
    };

    if (!friendly.empty()) {
        Logger::Debug("SimpleDevice GetDeviceName(): friendlyName = " + friendly);
        if (auto model = byName(friendly)) {
            Logger::Debug("SimpleDevice GetDeviceName(): return " + *model->ReleasedName);
            return found(model);
        }
    } else {
        Logger::Debug("SimpleDevice GetDeviceName(): friendlyName is null or empty");
    }
    // An empty product name ends the search here, before the ids are tried.
    if (product.empty()) {
        Logger::Debug("SimpleDevice GetDeviceName(): return String.Empty");
        return std::string();
    }
    if (auto model = byName(product)) {
        Logger::Debug("SimpleDevice GetDeviceName(): return " + *model->ReleasedName);
        return found(model);
    }

    const auto record = DeviceProperties();
    const auto vendorId = record ? record->VendorId() : std::nullopt;
    const auto productId = record ? record->ProductId() : std::nullopt;
    std::shared_ptr<DeviceModel> byIds;
    if (vendorId && productId) {
        for (const auto& model : models) {
            if (!model || !IsUsable(*model, allowDisabled) || !model->CoreConfigurations) continue;
            for (const CoreConfiguration* core : *model->CoreConfigurations) {
                // Both ids must be in the same configuration; a vendor id from one and a product
                // id from another do not count.
                if (!core || core->VendorId != *vendorId || core->ProductId != *productId) continue;
                // Two models under the same ids: the ids cannot tell which one this is.
                if (byIds && byIds->DeviceModelId != model->DeviceModelId) {
                    Logger::Debug("SimpleDevice GetDeviceName(): return String.Empty");
                    return std::string();
                }
                // The search goes on after a hit, to find a second model with these ids. Two
                // matching configurations of one model are no conflict, since the model ids are
                // compared.
                byIds = model;
            }
        }
    }
    if (byIds) return found(byIds);
    Logger::Debug("SimpleDevice GetDeviceName(): return String.Empty");
    return std::string();
}

// A USB headset's version is worked out from its friendly name with the service's formats; a HID
// headset is asked with its model's command. Other types give null, as does each failure.
std::shared_ptr<Version> SimpleDevice::GetCurrentFirmwareVersion() {
    TraceScope trace("SimpleDevice", "GetCurrentFirmwareVersion");
    const auto record = DeviceProperties();
    const std::uint32_t type = record ? record->Type() : 0;
    if (type == kDeviceTypeUsb) {
        // Read from the headset again and not taken from the stored FriendlyName(), so the version
        // follows the name the headset holds now.
        const std::string name = GetFriendlyName();
        if (name.empty()) {
            Logger::Warn("SimpleDevice GetCurrentFirmwareVersion(): device_name is null or empty");
            Logger::Debug("SimpleDevice GetCurrentFirmwareVersion(): return nil");
            return nullptr;
        }
        Logger::Debug("SimpleDevice GetCurrentFirmwareVersion(): device_name = " + name);
        const auto settings = service_ ? service_->CurrentApplicationSettings() : nullptr;
        const auto formats = settings ? settings->FirmwareVersionFormats() : std::nullopt;
        if (!formats) return nullptr;
        return FirmwareVersionFormat::GetVersion(name, *formats);
    }
    if (type == kDeviceTypeHid) {
        // The command comes from the current model, so a HID headset's version cannot be read
        // before a model is selected.
        const auto model = CurrentDeviceModel();
        const auto command = model ? model->ReadFirmwareVersionKeyBytes() : nullptr;
        if (!command || command->empty()) {
            Logger::Warn("SimpleDevice GetCurrentFirmwareVersion(): GetCurrentFirmwareVersion failed");
            return nullptr;
        }
        const auto answer = SendHIDCommand(*command);
        // Bytes 3 and 4 are used below, so five bytes are the least that will do.
        if (!answer || answer->size() < 5) {
            Logger::Warn("SimpleDevice GetCurrentFirmwareVersion(): returned array is null or empty");
            // Outside identification a failed read gives only a null version; the fault flags stay
            // untouched.
            if (identifying_) {
                hidAnswerFault_ = true;
                // Only a missing answer counts as silence. A short one is a fault too, but the
                // headset did answer.
                if (!answer) stoppedAnswering_ = true;
            }
            return nullptr;
        }
        // Byte 3 is written in decimal and byte 4 as two hexadecimal digits: 5 and 0x25 give
        // "5.25", and 16 and 0x03 give "16.03".
        const std::string text = std::to_string((*answer)[3]) + "." + TwoHexDigits((*answer)[4]);
        Logger::Debug("SimpleDevice GetCurrentFirmwareVersion(): return " + text);
        return Version::initWithVersion(text);
    }
    Logger::Debug("SimpleDevice GetCurrentFirmwareVersion(): return nil");
    return nullptr;
}

std::string SimpleDevice::GetFriendlyName() {
    const auto record = DeviceProperties();
    // Only USB headsets are asked for the key; the others get an empty name without a read.
    if (record && record->Type() == kDeviceTypeUsb) {
        const auto words = ReadPSKey(PSKeyFriendlyName);
        if (words && !words->empty()) {
            const std::string text = PSKeyText::Unpack(*words);
            Logger::Debug("SimpleDevice GetFriendlyName(): return device_name " + text);
            return text;
        }
        Logger::Warn("SimpleDevice GetFriendlyName(): data is null or empty");
    }
    Logger::Debug("SimpleDevice GetFriendlyName(): return String.Empty");
    return std::string();
}

void SimpleDevice::SetDeviceState(GlobalState state) {
    // The change is logged under the same lock that makes it, so the old state in the log is the
    // one really replaced.
    std::lock_guard guard(mutex_);
    Logger::Debug("SimpleDevice SetDeviceState(): " + currentState_.description() + " --> " +
                  state.description());
    currentState_ = state;
    // An update ends in Idle, whichever way it ends: its images are let go.
    if (state == GlobalState::Idle) updateImages_.reset();
}

// --- Predicates

bool SimpleDevice::IsUpdateProcess() const {
    // Taken once, so both range tests below look at the same state even if another thread changes
    // it in between.
    const GlobalState state = CurrentState();
    Logger::Debug("SimpleDevice IsUpdateProcess(): CurrentState = " + state.description());
    // Both tests depend on the order of GlobalState's values: a state inserted inside either range
    // counts as part of an update. The end points are included.
    const bool update = (state >= GlobalState::Reconfiguring && state <= GlobalState::UpgradeCompleted) ||
                        (state >= GlobalState::ReconfiguringExternalFlash &&
                         state <= GlobalState::ResetReconfiguringExternalFlash);
    Logger::Debug(std::string("SimpleDevice IsUpdateProcess(): ") +
                  (update ? "return true" : "return false"));
    return update;
}

namespace {

// What a mode allows, one flag for each of the three predicates below. TraitsOf() fills the fields
// by position, and as all are bool, a changed order would still compile but swap the answers.
struct ModeTraits {
    bool settings;
    bool psKeys;
    bool hid;
};

// The single table behind the mode predicates. The USB DFU modes have both the PS key and the HID
// flag, so the two do not exclude each other.
ModeTraits TraitsOf(ModeType mode) {
    switch (mode) {
        case ModeType::USB_8670:
            return {true, true, false};
        case ModeType::HID_8670:
            return {true, false, true};
        case ModeType::HID_8670_Prompt:
            // Unlike the other HID modes listed, this one has no settings.
            return {false, false, true};
        case ModeType::USB_DFU_8670:
        case ModeType::USB_DFU_8670_Prompt:
        case ModeType::USB_DFU_8670_Custom_Commands:
            return {true, true, true};
        case ModeType::HID_8670_Custom_Commands:
            return {true, false, true};
        // A mode not listed above gets no for every predicate, so a new mode stays without these
        // abilities until it has a case here.
        default:
            return {false, false, false};
    }
}

// Logs and returns an answer already worked out. A device without a property record gets false
// whatever its stored mode says.
bool Predicate(const char* prefix, bool hasRecord, bool value) {
    if (!hasRecord) {
        Logger::Debug(std::string(prefix) + "DeviceProperties is null, return false");
        return false;
    }
    Logger::Debug(std::string(prefix) + (value ? "return true" : "return false"));
    return value;
}

}  // namespace

// Judges the mode it is given and needs no property record, unlike IsPSKeysModeType(), which uses
// the device's own mode and is false without a record.
bool SimpleDevice::IsPSKeysMode(ModeType mode) { return TraitsOf(mode).psKeys; }

bool SimpleDevice::IsSettingsEnabledModeType() const {
    return Predicate("SimpleDevice IsSettingsEnabledModeType(): ", DeviceProperties() != nullptr,
                     TraitsOf(Mode()).settings);
}

bool SimpleDevice::IsPSKeysModeType() const {
    return Predicate("SimpleDevice IsPSKeysModeType(): ", DeviceProperties() != nullptr,
                     TraitsOf(Mode()).psKeys);
}

bool SimpleDevice::IsHIDDevice() const {
    // Follows the mode from the core configuration and not the record's type, so it is also true
    // in the USB DFU modes.
    return Predicate("SimpleDevice ISHIDDevice(): ", DeviceProperties() != nullptr, TraitsOf(Mode()).hid);
}
