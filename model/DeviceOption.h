#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/DeviceOptionChinese.h"
#include "model/DeviceSubOption.h"
#include "model/RecordFields.h"

class DeviceSettings;

// A configurable headset option with its state and value choices. Also the per-headset working copy:
// the device core copies a catalogue option (initWithDeviceOptionId) and records in the copy the
// choices the headset has; the windows keep the user's choice in it. A copy shares the catalogue's
// Chinese records, so whoever keeps a copy also keeps the catalogue (the device's model) alive.
class DeviceOption final : public platform::record::Record<DeviceOption> {
  public:
    using SubOptions = std::optional<std::vector<std::shared_ptr<DeviceSubOption>>>;

    std::int64_t DeviceOptionId = 0;
    std::optional<std::string> Name;
    std::optional<std::string> NameLocalized;
    std::optional<std::string> Description;
    std::optional<std::string> DescriptionLocalized;
    bool IsOptionEnabled = false;
    Links<DeviceOptionChinese> DeviceOptionChineseData;
    std::optional<std::string> StateSubOptionsString;
    std::optional<std::string> ValueSubOptionsString;
    ByteData IconBytes;
    std::optional<std::string> IconFileName;
    bool IsEnabled = false;
    std::int64_t StateSubOptionSelectedIndex = -1;
    std::shared_ptr<DeviceSubOption> StateSubOptionSelected;
    std::int64_t ValueSubOptionSelectedIndex = -1;
    std::shared_ptr<DeviceSubOption> ValueSubOptionSelected;
    std::optional<std::vector<std::int64_t>> DeviceSettingsIds;
    Links<DeviceSettings> DeviceSettingsData;

    static const platform::record::FieldTable<DeviceOption>& Fields();

    DeviceOption() = default;
    static std::shared_ptr<DeviceOption> initWithDeviceOptionId(
        std::int64_t deviceOptionId, std::optional<std::string> name, std::optional<std::string> description,
        ByteData iconBytes, std::optional<std::string> iconFileName, const SubOptions& stateSubOptions,
        const SubOptions& valueSubOptions, Links<DeviceOptionChinese> deviceOptionChineseData);

    // Parsed anew on every read (new objects); a changed list must be assigned back.
    SubOptions StateSubOptions() const {
        return RecordViews::RecordList<DeviceSubOption>(StateSubOptionsString);
    }
    void SetStateSubOptions(const SubOptions& list) {
        StateSubOptionsString = RecordViews::RecordListText(list);
    }
    SubOptions ValueSubOptions() const {
        return RecordViews::RecordList<DeviceSubOption>(ValueSubOptionsString);
    }
    void SetValueSubOptions(const SubOptions& list) {
        ValueSubOptionsString = RecordViews::RecordListText(list);
    }

    // With a Chinese localisation: the first Chinese record's state list (absent when it has none).
    static SubOptions GetLocalizedStateSubOptions(const Links<DeviceOptionChinese>& chineseData);
    // With a Chinese localisation: the first Chinese record's value list, only when that record also
    // has a state list.
    static SubOptions GetLocalizedValueSubOptions(const Links<DeviceOptionChinese>& chineseData);

    // The icon file's bytes, absent without an icon; the window decodes the image.
    SharedBytes DeviceOptionIcon() const { return IconBytes.Get(); }
    bool IsIconHidden() const { return !IconBytes.IsPresent(); }
    bool IsStateSubOptionsComboBoxHidden() const;
    bool IsValueSubOptionsComboBoxHidden() const;
    // The names of the localised list when there is one (even an empty one), else of the own list; an
    // entry without a name gives the empty text, no list gives no texts.
    std::vector<std::string> StateStringsForComboBox() const;
    std::vector<std::string> ValueStringsForComboBox() const;
};
