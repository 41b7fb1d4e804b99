/*
 * Describes one choice in a sub-option list as a plain record without links. Device option records
 * store lists of these as text, so its fields must be in the table returned by Fields to be
 * carried along.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "model/RecordFields.h"

// One selectable state or value choice of a device option.
class DeviceSubOption final : public platform::record::Record<DeviceSubOption> {
  public:
    std::optional<std::string> Name;
    std::optional<std::string> NameLocalized;
    std::optional<std::string> UserPrompt;
    bool IsDefault = false;

    static const platform::record::FieldTable<DeviceSubOption>& Fields();

    DeviceSubOption() = default;
    static std::shared_ptr<DeviceSubOption> initWithName(std::optional<std::string> name,
                                                         std::optional<std::string> userPrompt,
                                                         bool isDefault);
};
