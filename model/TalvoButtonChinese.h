/*
 * Declares a record that keeps a button's Chinese texts apart from the button and refers to it by
 * number rather than by pointer.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/RecordFields.h"

// The Chinese name and description of one programmable-button choice.
class TalvoButtonChinese final : public platform::record::Record<TalvoButtonChinese> {
  public:
    // Id of the button the texts belong to; this record's own id is the next member.
    std::int64_t TalvoButtonId = 0;
    std::int64_t TalvoButtonChineseId = 0;
    // An absent text stays distinct from an empty one.
    std::optional<std::string> Name;
    std::optional<std::string> Description;

    static const platform::record::FieldTable<TalvoButtonChinese>& Fields();

    TalvoButtonChinese() = default;
    static std::shared_ptr<TalvoButtonChinese> initWithTalvoButtonId(std::int64_t talvoButtonId,
                                                                     std::int64_t talvoButtonChineseId,
                                                                     std::optional<std::string> name,
                                                                     std::optional<std::string> description);
};
