#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Configuration.h"
#include "model/RecordFields.h"

// The PS-key rules of one named state or value sub-option of a device option.
class ConfigurationsSubContainer final : public platform::record::Record<ConfigurationsSubContainer> {
  public:
    std::optional<std::string> SubOptionName = std::string();
    std::optional<std::vector<std::shared_ptr<Configuration>>> Configurations;

    static const platform::record::FieldTable<ConfigurationsSubContainer>& Fields();
};
