/*
 * Holds the Chinese texts of one device option, with both sub-option lists stored as text. The
 * accessors convert between that text and DeviceSubOption objects on each call, so the string
 * fields are the only state and no parsed list is kept beside them.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/DeviceSubOption.h"
#include "model/RecordFields.h"

// The Chinese name, description and sub-option lists of one device option.
class DeviceOptionChinese final : public platform::record::Record<DeviceOptionChinese> {
  public:
    std::int64_t DeviceOptionChineseId = 0;
    std::int64_t DeviceOptionId = 0;
    std::optional<std::string> NameChinese;
    std::optional<std::string> DescriptionChinese;
    std::optional<std::string> StateSubOptionsStringChinese;
    std::optional<std::string> ValueSubOptionsStringChinese;

    static const platform::record::FieldTable<DeviceOptionChinese>& Fields();

    // Builds the list from the text on each call. A change to the returned objects does not reach
    // this record until the list goes back through SetStateSubOptions.
    std::optional<std::vector<std::shared_ptr<DeviceSubOption>>> StateSubOptions() const {
        return RecordViews::RecordList<DeviceSubOption>(StateSubOptionsStringChinese);
    }
    void SetStateSubOptions(const std::optional<std::vector<std::shared_ptr<DeviceSubOption>>>& list) {
        StateSubOptionsStringChinese = RecordViews::RecordListText(list);
    }
    std::optional<std::vector<std::shared_ptr<DeviceSubOption>>> ValueSubOptions() const {
        return RecordViews::RecordList<DeviceSubOption>(ValueSubOptionsStringChinese);
    }
    // Replaces the whole text, so a caller that changes one entry must pass the other entries
    // along too.
    void SetValueSubOptions(const std::optional<std::vector<std::shared_ptr<DeviceSubOption>>>& list) {
        ValueSubOptionsStringChinese = RecordViews::RecordListText(list);
    }
};
