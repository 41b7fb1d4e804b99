/*
 * Groups PS-key rules under one action, button choice or device option, and gives the group a key.
 * Type stays a plain integer in the record; TypeValue maps it to the enumeration on demand, while
 * GetKey works on the stored fields.
 */
#include "model/ConfigurationsContainer.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<ConfigurationsContainer>& ConfigurationsContainer::Fields() {
    static const platform::NoDestructor<FieldTable<ConfigurationsContainer>> table{
        F("Type", &ConfigurationsContainer::Type),
        F("TalvoButtonName", &ConfigurationsContainer::TalvoButtonName),
        F("DeviceOptionName", &ConfigurationsContainer::DeviceOptionName),
        F("Configurations", &ConfigurationsContainer::Configurations),
        F("StateSubOptions", &ConfigurationsContainer::StateSubOptions),
        F("ValueSubOptions", &ConfigurationsContainer::ValueSubOptions),
    };
    return *table;
}

template class platform::record::Record<ConfigurationsContainer>;

std::shared_ptr<ConfigurationsContainer> ConfigurationsContainer::initWithType(
    ConfigurationType type, std::optional<std::string> talvoButtonName,
    std::optional<std::string> deviceOptionName,
    std::optional<std::vector<std::shared_ptr<Configuration>>> configurations,
    std::optional<std::vector<std::shared_ptr<ConfigurationsSubContainer>>> stateSubOptions,
    std::optional<std::vector<std::shared_ptr<ConfigurationsSubContainer>>> valueSubOptions) {
    // Names, rules and sub-options are taken as passed, so nothing here stops a container from
    // having both names set; GetKey then settles which one counts.
    auto container = std::make_shared<ConfigurationsContainer>();
    container->SetTypeValue(type);
    container->TalvoButtonName = std::move(talvoButtonName);
    container->DeviceOptionName = std::move(deviceOptionName);
    container->Configurations = std::move(configurations);
    container->StateSubOptions = std::move(stateSubOptions);
    container->ValueSubOptions = std::move(valueSubOptions);
    return container;
}

ConfigurationType ConfigurationsContainer::TypeValue() const {
    return RecordViews::Enumeration(Type, ConfigurationType(ConfigurationType::Unknown));
}

// An empty name counts as absent: with TalvoButtonName "", DeviceOptionName "Tone" and Type 3 the
// key is "Tone", and with both names empty it is "3". The number comes from Type, not TypeValue,
// so two values outside the enumeration still get different keys. A button choice and an option of
// the same name share a key.
std::string ConfigurationsContainer::GetKey() const {
    if (!GlobalDefinitions::IsNullOrEmpty(TalvoButtonName)) return *TalvoButtonName;
    if (!GlobalDefinitions::IsNullOrEmpty(DeviceOptionName)) return *DeviceOptionName;
    return std::to_string(Type);
}
