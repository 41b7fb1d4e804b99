#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Enumerations.h"
#include "foundation/VersionInterval.h"
#include "model/DeviceOptionCustomData.h"
#include "model/RecordFields.h"
#include "model/TalvoButtonCustomData.h"

class CoreConfiguration;
class DeviceOption;
class TalvoButton;

// What may be configured on the headsets of a core configuration within a range of firmware versions.
class DeviceSettings final : public platform::record::Record<DeviceSettings> {
  public:
    using Intervals = std::optional<std::vector<std::shared_ptr<VersionInterval>>>;
    using NameFormat = std::optional<std::vector<std::vector<std::string>>>;

    std::int64_t DeviceSettingsId = 0;
    std::int64_t ApplySettingsOptionInt = 0;
    bool IsDisplayIfHIDDevice = false;
    bool HasClearPairingMemory = false;
    bool HasA2DPCfg = false;
    bool HasMultipointCfg = false;
    bool HasBackupRestore = false;
    bool IsDefaultSettings = false;
    bool IsEnabled = false;
    std::int64_t DefaultA2DPChoiceInt = 0;
    std::int64_t DefaultMultipointChoiceInt = 0;
    std::optional<std::string> VersionIntervalsString;
    std::optional<std::string> DFUFileNameFormatString;
    std::optional<std::string> EraseFileNameFormatString;
    std::optional<std::string> TalvoButtonsEnabledString;
    std::optional<std::string> DeviceOptionsEnabledString;
    std::optional<std::string> A2DPOptionDescription;
    std::optional<std::string> MultipointOptionDescription;
    std::optional<std::string> ClearPairingMemoryOptionDescription;
    std::optional<std::string> RestoreOptionDescription;
    std::optional<std::vector<std::int64_t>> CoreConfigurationsIds;
    Links<CoreConfiguration> CoreConfigurations;
    std::optional<std::vector<std::int64_t>> TalvoButtonIds;
    Links<TalvoButton> TalvoButtons;
    std::optional<std::vector<std::int64_t>> DeviceOptionIds;
    Links<DeviceOption> DeviceOptions;

    static const platform::record::FieldTable<DeviceSettings>& Fields();

    DeviceSettings() = default;
    // Every stored field but the id lists, the enumerations as values and the text lists as lists.
    static std::shared_ptr<DeviceSettings> initWithDeviceSettingsId(
        std::int64_t deviceSettingsId, ApplySettingsOptions applySettingsOption, bool isDisplayIfHIDDevice,
        bool hasClearPairingMemory, bool hasA2DPCfg, bool hasMultipointCfg, bool hasBackupRestore,
        bool isDefaultSettings, bool isEnabled, UserYesNoChoice defaultA2DPChoice,
        UserYesNoChoice defaultMultipointChoice, const Intervals& versionIntervals,
        const NameFormat& dfuFileNameFormat, const NameFormat& eraseFileNameFormat,
        const std::optional<std::vector<std::shared_ptr<TalvoButtonCustomData>>>& talvoButtonsEnabled,
        const std::optional<std::vector<std::shared_ptr<DeviceOptionCustomData>>>& deviceOptionsEnabled,
        std::optional<std::string> a2dpOptionDescription,
        std::optional<std::string> multipointOptionDescription,
        std::optional<std::string> clearPairingMemoryOptionDescription,
        std::optional<std::string> restoreOptionDescription, Links<CoreConfiguration> coreConfigurations,
        Links<TalvoButton> talvoButtons, Links<DeviceOption> deviceOptions);

    // Outside their ranges the enumerations read Unknown, Undefined and Undefined.
    ApplySettingsOptions ApplySettingsOption() const;
    void SetApplySettingsOption(ApplySettingsOptions value) { ApplySettingsOptionInt = value.rawValue(); }
    UserYesNoChoice DefaultA2DPChoice() const;
    void SetDefaultA2DPChoice(UserYesNoChoice value) { DefaultA2DPChoiceInt = value.rawValue(); }
    UserYesNoChoice DefaultMultipointChoice() const;
    void SetDefaultMultipointChoice(UserYesNoChoice value) { DefaultMultipointChoiceInt = value.rawValue(); }

    Intervals VersionIntervals() const {
        return RecordViews::RecordList<VersionInterval>(VersionIntervalsString);
    }
    void SetVersionIntervals(const Intervals& list) {
        VersionIntervalsString = RecordViews::RecordListText(list);
    }
    NameFormat DFUFileNameFormat() const;
    void SetDFUFileNameFormat(const NameFormat& format);
    NameFormat EraseFileNameFormat() const;
    void SetEraseFileNameFormat(const NameFormat& format);
    std::optional<std::vector<std::shared_ptr<TalvoButtonCustomData>>> TalvoButtonsEnabled() const {
        return RecordViews::RecordList<TalvoButtonCustomData>(TalvoButtonsEnabledString);
    }
    void SetTalvoButtonsEnabled(
        const std::optional<std::vector<std::shared_ptr<TalvoButtonCustomData>>>& list) {
        TalvoButtonsEnabledString = RecordViews::RecordListText(list);
    }
    std::optional<std::vector<std::shared_ptr<DeviceOptionCustomData>>> DeviceOptionsEnabled() const {
        return RecordViews::RecordList<DeviceOptionCustomData>(DeviceOptionsEnabledString);
    }
    void SetDeviceOptionsEnabled(
        const std::optional<std::vector<std::shared_ptr<DeviceOptionCustomData>>>& list) {
        DeviceOptionsEnabledString = RecordViews::RecordListText(list);
    }

    // The button choices as this record offers them, in list order: a copy of each, enabled (its text
    // too), digits only and described as the record's first offer of it says (TalvoButtonsEnabled),
    // otherwise as the catalogue delivered it. The copies are the caller's to change; the catalogue's
    // choices, which other records and other windows share, stay as they are.
    std::vector<std::shared_ptr<TalvoButton>> OfferedTalvoButtons() const;
};
