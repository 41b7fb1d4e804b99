/*
 * Ties a device option, by id, to the enabled flag, description and sub-options that one settings
 * record gives it. The lists exist only as text fields, which the getters parse and the setters
 * overwrite. DeviceSettings keeps a list of these records as text in turn, so sub-options end up
 * as text nested within text.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/DeviceSubOption.h"
#include "model/RecordFields.h"

// How one device-settings record offers a device option: enabled or not, its own description and its
// own sub-option lists.
class DeviceOptionCustomData final : public platform::record::Record<DeviceOptionCustomData> {
  public:
    // Refers to the option by number only; nothing here checks that such an option exists.
    std::int64_t DeviceOptionId = 0;
    bool IsEnabled = false;
    std::optional<std::string> Description;
    std::optional<std::string> StateSubOptionsString;
    std::optional<std::string> ValueSubOptionsString;

    static const platform::record::FieldTable<DeviceOptionCustomData>& Fields();

    // Declared so that an empty record can be made first and filled afterwards, as the factory
    // does through make_shared.
    DeviceOptionCustomData() = default;
    static std::shared_ptr<DeviceOptionCustomData> initWithDeviceOptionId(
        std::int64_t deviceOptionId, bool isEnabled, std::optional<std::string> description,
        const std::optional<std::vector<std::shared_ptr<DeviceSubOption>>>& stateSubOptions,
        const std::optional<std::vector<std::shared_ptr<DeviceSubOption>>>& valueSubOptions);

    std::optional<std::vector<std::shared_ptr<DeviceSubOption>>> StateSubOptions() const {
        return RecordViews::RecordList<DeviceSubOption>(StateSubOptionsString);
    }
    void SetStateSubOptions(const std::optional<std::vector<std::shared_ptr<DeviceSubOption>>>& list) {
        StateSubOptionsString = RecordViews::RecordListText(list);
    }
    // The optional lets an absent list be told apart from a present one without entries.
    std::optional<std::vector<std::shared_ptr<DeviceSubOption>>> ValueSubOptions() const {
        return RecordViews::RecordList<DeviceSubOption>(ValueSubOptionsString);
    }
    void SetValueSubOptions(const std::optional<std::vector<std::shared_ptr<DeviceSubOption>>>& list) {
        ValueSubOptionsString = RecordViews::RecordListText(list);
    }
};
