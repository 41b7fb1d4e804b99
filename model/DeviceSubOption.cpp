/*
 * Names the stored fields of a sub-option and provides a factory for it. All four fields are in
 * the table, but the factory sets only three, so a localized name has to be assigned separately.
 */
#include "model/DeviceSubOption.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<DeviceSubOption>& DeviceSubOption::Fields() {
    static const platform::NoDestructor<FieldTable<DeviceSubOption>> table{
        F("Name", &DeviceSubOption::Name),
        F("NameLocalized", &DeviceSubOption::NameLocalized),
        F("UserPrompt", &DeviceSubOption::UserPrompt),
        F("IsDefault", &DeviceSubOption::IsDefault),
    };
    return *table;
}

template class platform::record::Record<DeviceSubOption>;

// Takes the strings by value and moves them in. NameLocalized stays absent, and nothing here stops
// several sub-options of one list from being default.
std::shared_ptr<DeviceSubOption> DeviceSubOption::initWithName(std::optional<std::string> name,
                                                               std::optional<std::string> userPrompt,
                                                               bool isDefault) {
    auto subOption = std::make_shared<DeviceSubOption>();
    subOption->Name = std::move(name);
    subOption->UserPrompt = std::move(userPrompt);
    subOption->IsDefault = isDefault;
    return subOption;
}
