/*
 * Maps the fields of a settings record, converts its enumerations and file name formats to and
 * from their stored form, and works out which button choices the record offers. The stored numbers
 * and strings are the state; typed values are derived from them on each call. OfferedTalvoButtons
 * combines two sources, the linked buttons and the record's own offers, and hands out copies.
 */
#include "model/DeviceSettings.h"

#include <algorithm>

#include "model/RecordFieldsJson.h"
#include "model/TalvoButton.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

// The three link fields, CoreConfigurations, TalvoButtons and DeviceOptions, are left out of the
// table; only their id lists are in it. A new stored field must be added here as well as in the
// class. The table is built on the first call and the returned reference stays valid afterwards.
const FieldTable<DeviceSettings>& DeviceSettings::Fields() {
    static const platform::NoDestructor<FieldTable<DeviceSettings>> table{
        F("DeviceSettingsId", &DeviceSettings::DeviceSettingsId),
        F("ApplySettingsOptionInt", &DeviceSettings::ApplySettingsOptionInt),
        F("IsDisplayIfHIDDevice", &DeviceSettings::IsDisplayIfHIDDevice),
        F("HasClearPairingMemory", &DeviceSettings::HasClearPairingMemory),
        F("HasA2DPCfg", &DeviceSettings::HasA2DPCfg),
        F("HasMultipointCfg", &DeviceSettings::HasMultipointCfg),
        F("HasBackupRestore", &DeviceSettings::HasBackupRestore),
        F("IsDefaultSettings", &DeviceSettings::IsDefaultSettings),
        F("IsEnabled", &DeviceSettings::IsEnabled),
        F("DefaultA2DPChoiceInt", &DeviceSettings::DefaultA2DPChoiceInt),
        F("DefaultMultipointChoiceInt", &DeviceSettings::DefaultMultipointChoiceInt),
        F("VersionIntervalsString", &DeviceSettings::VersionIntervalsString),
        F("DFUFileNameFormatString", &DeviceSettings::DFUFileNameFormatString),
        F("EraseFileNameFormatString", &DeviceSettings::EraseFileNameFormatString),
        F("TalvoButtonsEnabledString", &DeviceSettings::TalvoButtonsEnabledString),
        F("DeviceOptionsEnabledString", &DeviceSettings::DeviceOptionsEnabledString),
        F("A2DPOptionDescription", &DeviceSettings::A2DPOptionDescription),
        F("MultipointOptionDescription", &DeviceSettings::MultipointOptionDescription),
        F("ClearPairingMemoryOptionDescription", &DeviceSettings::ClearPairingMemoryOptionDescription),
        F("RestoreOptionDescription", &DeviceSettings::RestoreOptionDescription),
        F("CoreConfigurationsIds", &DeviceSettings::CoreConfigurationsIds),
        F("TalvoButtonIds", &DeviceSettings::TalvoButtonIds),
        F("DeviceOptionIds", &DeviceSettings::DeviceOptionIds),
    };
    return *table;
}

template class platform::record::Record<DeviceSettings>;

// Fills a new record from typed values, using the setters wherever the stored form differs from
// the argument. The links are set but the three id lists stay absent, so code that reads ids from
// such a record finds none.
std::shared_ptr<DeviceSettings> DeviceSettings::initWithDeviceSettingsId(
    std::int64_t deviceSettingsId, ApplySettingsOptions applySettingsOption, bool isDisplayIfHIDDevice,
    bool hasClearPairingMemory, bool hasA2DPCfg, bool hasMultipointCfg, bool hasBackupRestore,
    bool isDefaultSettings, bool isEnabled, UserYesNoChoice defaultA2DPChoice,
    UserYesNoChoice defaultMultipointChoice, const Intervals& versionIntervals,
    const NameFormat& dfuFileNameFormat, const NameFormat& eraseFileNameFormat,
    const std::optional<std::vector<std::shared_ptr<TalvoButtonCustomData>>>& talvoButtonsEnabled,
    const std::optional<std::vector<std::shared_ptr<DeviceOptionCustomData>>>& deviceOptionsEnabled,
    std::optional<std::string> a2dpOptionDescription, std::optional<std::string> multipointOptionDescription,
    std::optional<std::string> clearPairingMemoryOptionDescription,
    std::optional<std::string> restoreOptionDescription, Links<CoreConfiguration> coreConfigurations,
    Links<TalvoButton> talvoButtons, Links<DeviceOption> deviceOptions) {
    auto settings = std::make_shared<DeviceSettings>();
    settings->DeviceSettingsId = deviceSettingsId;
    // Stores the raw number of the enumeration, which is what the field table exposes.
    settings->SetApplySettingsOption(applySettingsOption);
    settings->IsDisplayIfHIDDevice = isDisplayIfHIDDevice;
    settings->HasClearPairingMemory = hasClearPairingMemory;
    settings->HasA2DPCfg = hasA2DPCfg;
    settings->HasMultipointCfg = hasMultipointCfg;
    settings->HasBackupRestore = hasBackupRestore;
    settings->IsDefaultSettings = isDefaultSettings;
    settings->IsEnabled = isEnabled;
    settings->SetDefaultA2DPChoice(defaultA2DPChoice);
    settings->SetDefaultMultipointChoice(defaultMultipointChoice);
    settings->SetVersionIntervals(versionIntervals);
    settings->SetDFUFileNameFormat(dfuFileNameFormat);
    settings->SetEraseFileNameFormat(eraseFileNameFormat);
    // Offers are written as text here, so the record shares no TalvoButtonCustomData objects with
    // the caller.
    settings->SetTalvoButtonsEnabled(talvoButtonsEnabled);
    settings->SetDeviceOptionsEnabled(deviceOptionsEnabled);
    settings->A2DPOptionDescription = std::move(a2dpOptionDescription);
    settings->MultipointOptionDescription = std::move(multipointOptionDescription);
    settings->ClearPairingMemoryOptionDescription = std::move(clearPairingMemoryOptionDescription);
    settings->RestoreOptionDescription = std::move(restoreOptionDescription);
    // Taken by value and moved, so the list itself is not copied a second time. The linked objects
    // are not created here.
    settings->CoreConfigurations = std::move(coreConfigurations);
    settings->TalvoButtons = std::move(talvoButtons);
    settings->DeviceOptions = std::move(deviceOptions);
    return settings;
}

// An unknown number is replaced only in the returned value. The field keeps what was stored, so
// the number is not lost when the record is read and passed on.
ApplySettingsOptions DeviceSettings::ApplySettingsOption() const {
    return RecordViews::Enumeration(ApplySettingsOptionInt,
                                    ApplySettingsOptions(ApplySettingsOptions::Unknown));
}

// The fallback is Undefined rather than a yes or a no, so a number outside the range is never
// taken for a choice.
UserYesNoChoice DeviceSettings::DefaultA2DPChoice() const {
    return RecordViews::Enumeration(DefaultA2DPChoiceInt, UserYesNoChoice(UserYesNoChoice::Undefined));
}

UserYesNoChoice DeviceSettings::DefaultMultipointChoice() const {
    return RecordViews::Enumeration(DefaultMultipointChoiceInt, UserYesNoChoice(UserYesNoChoice::Undefined));
}

// Parses the text on each call; a caller that needs the format repeatedly should keep the result.
DeviceSettings::NameFormat DeviceSettings::DFUFileNameFormat() const {
    return GlobalDefinitions::JsonToStringArrayArray(DFUFileNameFormatString);
}

// Writes the nested lists as one text, the counterpart of DFUFileNameFormat. The outer and inner
// order is part of the format.
void DeviceSettings::SetDFUFileNameFormat(const NameFormat& format) {
    DFUFileNameFormatString = RecordViews::StringListListText(format);
}

DeviceSettings::NameFormat DeviceSettings::EraseFileNameFormat() const {
    return GlobalDefinitions::JsonToStringArrayArray(EraseFileNameFormatString);
}

void DeviceSettings::SetEraseFileNameFormat(const NameFormat& format) {
    EraseFileNameFormatString = RecordViews::StringListListText(format);
}

// Walks the linked buttons, not the offers, so an offer for a button that is not linked has no
// effect. For linked ids 3 and 5 and offers 5 (disabled), 5 (enabled) and 9, the result has two
// copies: 3 unchanged and 5 disabled, since the first match wins.
std::vector<std::shared_ptr<TalvoButton>> DeviceSettings::OfferedTalvoButtons() const {
    std::vector<std::shared_ptr<TalvoButton>> offered;
    if (!TalvoButtons) return offered;
    // Parsed once, before the loop. The local must outlive the loop body, because the iterator and
    // the data reference below point into it.
    const auto offers = TalvoButtonsEnabled();
    for (const TalvoButton* choice : *TalvoButtons) {
        // Null links are skipped, so the result can be shorter than the linked list and positions
        // in the two need not agree.
        if (choice == nullptr) continue;
        auto copy = std::make_shared<TalvoButton>(*choice);
        if (offers) {
            // The null test comes first because the parsed list may hold empty pointers, which
            // must not be dereferenced for the id.
            const auto offer = std::find_if(offers->begin(), offers->end(), [&](const auto& each) {
                return each && each->TalvoButtonId == choice->TalvoButtonId;
            });
            if (offer != offers->end()) {
                const TalvoButtonCustomData& data = **offer;
                copy->IsEnabled = data.IsEnabled;
                // The text field follows the same flag as the button, so both are switched
                // together and cannot differ after an offer has been applied.
                copy->IsTextFieldEnabled = data.IsEnabled;
                copy->IsOnlyNumbersTextField = data.IsOnlyNumbersTextField;
                // An absent or empty description in the offer keeps the one copied from the linked
                // button.
                if (data.Description && !data.Description->empty()) copy->Description = data.Description;
            }
        }
        offered.push_back(std::move(copy));
    }
    return offered;
}
