/*
 * Builds working copies of a headset option and turns its choice lists into the texts of the combo
 * boxes. The lists are stored as text and parsed on each read, so the sub-option objects seen here
 * are temporary. Display texts come from the first Chinese record when the localisation is Chinese
 * and that record supplies a list, otherwise from the option's own list. Whether a combo box is
 * hidden depends on the own list alone.
 */
#include "model/DeviceOption.h"

#include "model/Localization.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

namespace {

// Null and nameless entries still produce a text, so position i in the result stays position i in
// the list; skipping them would shift the later choices.
std::vector<std::string> Names(const DeviceOption::SubOptions& list) {
    std::vector<std::string> names;
    if (!list) return names;
    names.reserve(list->size());
    for (const auto& subOption : *list)
        names.push_back(subOption && subOption->Name ? *subOption->Name : std::string());
    return names;
}

// Only the first record is considered, even if a later one has more to offer. The result can also
// be null because that first link is null, so callers test it.
const DeviceOptionChinese* FirstChinese(const Links<DeviceOptionChinese>& chineseData) {
    if (!IsChineseLocalization() || !chineseData || chineseData->empty()) return nullptr;
    return chineseData->front();
}

}  // namespace

// The linked Chinese records and device settings have no entry; the settings appear as
// DeviceSettingsIds.
const FieldTable<DeviceOption>& DeviceOption::Fields() {
    static const platform::NoDestructor<FieldTable<DeviceOption>> table{
        F("DeviceOptionId", &DeviceOption::DeviceOptionId),
        F("Name", &DeviceOption::Name),
        F("NameLocalized", &DeviceOption::NameLocalized),
        F("Description", &DeviceOption::Description),
        F("DescriptionLocalized", &DeviceOption::DescriptionLocalized),
        F("IsOptionEnabled", &DeviceOption::IsOptionEnabled),
        F("StateSubOptionsString", &DeviceOption::StateSubOptionsString),
        F("ValueSubOptionsString", &DeviceOption::ValueSubOptionsString),
        F("IconBytes", &DeviceOption::IconBytes),
        F("IconFileName", &DeviceOption::IconFileName),
        F("IsEnabled", &DeviceOption::IsEnabled),
        F("StateSubOptionSelectedIndex", &DeviceOption::StateSubOptionSelectedIndex),
        F("StateSubOptionSelected", &DeviceOption::StateSubOptionSelected),
        F("ValueSubOptionSelectedIndex", &DeviceOption::ValueSubOptionSelectedIndex),
        F("ValueSubOptionSelected", &DeviceOption::ValueSubOptionSelected),
        F("DeviceSettingsIds", &DeviceOption::DeviceSettingsIds),
    };
    return *table;
}

template class platform::record::Record<DeviceOption>;

// Members not passed in keep their defaults: the copy starts with IsEnabled and IsOptionEnabled
// false, both selected indexes at -1 and no selected sub-option. The lists go through the setters,
// which store them as text, so the copy does not hold on to the caller's sub-option objects.
std::shared_ptr<DeviceOption> DeviceOption::initWithDeviceOptionId(
    std::int64_t deviceOptionId, std::optional<std::string> name, std::optional<std::string> description,
    ByteData iconBytes, std::optional<std::string> iconFileName, const SubOptions& stateSubOptions,
    const SubOptions& valueSubOptions, Links<DeviceOptionChinese> deviceOptionChineseData) {
    auto option = std::make_shared<DeviceOption>();
    option->DeviceOptionId = deviceOptionId;
    option->Name = std::move(name);
    option->Description = std::move(description);
    option->IconBytes = std::move(iconBytes);
    option->IconFileName = std::move(iconFileName);
    option->SetStateSubOptions(stateSubOptions);
    option->SetValueSubOptions(valueSubOptions);
    option->DeviceOptionChineseData = std::move(deviceOptionChineseData);
    return option;
}

DeviceOption::SubOptions DeviceOption::GetLocalizedStateSubOptions(
    const Links<DeviceOptionChinese>& chineseData) {
    const DeviceOptionChinese* first = FirstChinese(chineseData);
    return first ? first->StateSubOptions() : std::nullopt;
}

DeviceOption::SubOptions DeviceOption::GetLocalizedValueSubOptions(
    const Links<DeviceOptionChinese>& chineseData) {
    const DeviceOptionChinese* first = FirstChinese(chineseData);
    // Without a Chinese state list the Chinese values are held back too, so both combo boxes then
    // fall back to the option's own names instead of mixing languages.
    if (!first || !first->StateSubOptions()) return std::nullopt;
    return first->ValueSubOptions();
}

// An absent list and an empty one both hide the box. A filled Chinese list does not bring it back.
bool DeviceOption::IsStateSubOptionsComboBoxHidden() const {
    auto list = StateSubOptions();
    return !list || list->empty();
}

bool DeviceOption::IsValueSubOptionsComboBoxHidden() const {
    auto list = ValueSubOptions();
    return !list || list->empty();
}

std::vector<std::string> DeviceOption::StateStringsForComboBox() const {
    auto localized = GetLocalizedStateSubOptions(DeviceOptionChineseData);
    // The own text is parsed only when there is no localised list.
    return Names(localized ? localized : StateSubOptions());
}

std::vector<std::string> DeviceOption::ValueStringsForComboBox() const {
    auto localized = GetLocalizedValueSubOptions(DeviceOptionChineseData);
    return Names(localized ? localized : ValueSubOptions());
}
