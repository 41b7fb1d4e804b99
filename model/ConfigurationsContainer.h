#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Enumerations.h"
#include "model/Configuration.h"
#include "model/ConfigurationsSubContainer.h"
#include "model/RecordFields.h"

// The PS-key rules of one device action (by `Type`), one programmable-button choice (by
// `TalvoButtonName`) or one device option (by `DeviceOptionName`, rules under its sub-options).
class ConfigurationsContainer final : public platform::record::Record<ConfigurationsContainer> {
  public:
    std::int64_t Type = 0;
    std::optional<std::string> TalvoButtonName;
    std::optional<std::string> DeviceOptionName;
    std::optional<std::vector<std::shared_ptr<Configuration>>> Configurations;
    std::optional<std::vector<std::shared_ptr<ConfigurationsSubContainer>>> StateSubOptions;
    std::optional<std::vector<std::shared_ptr<ConfigurationsSubContainer>>> ValueSubOptions;

    static const platform::record::FieldTable<ConfigurationsContainer>& Fields();

    ConfigurationsContainer() = default;
    static std::shared_ptr<ConfigurationsContainer> initWithType(
        ConfigurationType type, std::optional<std::string> talvoButtonName,
        std::optional<std::string> deviceOptionName,
        std::optional<std::vector<std::shared_ptr<Configuration>>> configurations,
        std::optional<std::vector<std::shared_ptr<ConfigurationsSubContainer>>> stateSubOptions,
        std::optional<std::vector<std::shared_ptr<ConfigurationsSubContainer>>> valueSubOptions);

    // Unknown for a `Type` outside the enumeration; the lookups compare `Type` itself.
    ConfigurationType TypeValue() const;
    void SetTypeValue(ConfigurationType type) { Type = type.rawValue(); }

    // The button-choice name, else the option name, else `Type` in decimal.
    std::string GetKey() const;
};
