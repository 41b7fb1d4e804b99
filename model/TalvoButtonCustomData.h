/*
 * Declares a small record that names a button by id and carries its own values for some members
 * TalvoButton also has.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/RecordFields.h"

// How one device-settings record offers a programmable-button choice.
class TalvoButtonCustomData final : public platform::record::Record<TalvoButtonCustomData> {
  public:
    std::int64_t TalvoButtonId = 0;
    // Both flags start false, so a default-built record offers the choice as disabled.
    bool IsEnabled = false;
    bool IsOnlyNumbersTextField = false;
    std::optional<std::string> Description;

    static const platform::record::FieldTable<TalvoButtonCustomData>& Fields();

    TalvoButtonCustomData() = default;
    static std::shared_ptr<TalvoButtonCustomData> initWithTalvoButtonId(
        std::int64_t talvoButtonId, bool isEnabled, std::optional<std::string> description,
        bool isOnlyNumbersTextField);
};
