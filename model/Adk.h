#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/AdkVersionInterval.h"
#include "model/Configuration.h"
#include "model/ConfigurationsContainer.h"
#include "model/RecordFields.h"

// The ADK description of one build line of headset firmware: the PS keys of the USB strings, the PS
// keys to back up, its version and the PS-key rules of every action, option and button choice.
class Adk final : public platform::record::Record<Adk> {
  public:
    std::int64_t AdkId = 0;
    bool IsEnabled = false;
    std::int64_t PSKeyManufacturer = 0;
    std::int64_t PSKeyProduct = 0;
    std::optional<std::string> PSKeysToBackupString;
    std::optional<std::string> ConfigurationsString;
    std::optional<std::string> VersionString;
    std::optional<std::vector<std::int64_t>> AdkVersionIntervalsIds;
    Links<AdkVersionInterval> AdkVersionIntervals;

    static const platform::record::FieldTable<Adk>& Fields();

    Adk() = default;
    static std::shared_ptr<Adk> initWithAdkId(
        std::int64_t adkId, bool isEnabled, std::int64_t psKeyManufacturer, std::int64_t psKeyProduct,
        const std::optional<std::vector<std::int64_t>>& psKeysToBackup,
        const std::optional<std::vector<std::shared_ptr<ConfigurationsContainer>>>& configurations,
        const std::shared_ptr<Version>& version, Links<AdkVersionInterval> versionIntervals);

    std::optional<std::vector<std::int64_t>> PSKeysToBackup() const;
    void SetPSKeysToBackup(const std::optional<std::vector<std::int64_t>>& keys);
    // Parsed anew on every read: absent for an absent or empty text, empty when the text holds no
    // array of objects.
    std::optional<std::vector<std::shared_ptr<ConfigurationsContainer>>> Configurations() const;
    void SetConfigurations(const std::optional<std::vector<std::shared_ptr<ConfigurationsContainer>>>& list);
    std::shared_ptr<Version> VersionData() const { return RecordViews::VersionFromText(VersionString); }
    void SetVersionData(const std::shared_ptr<Version>& version) {
        VersionString = RecordViews::VersionToText(version);
    }

    // Whether the ADK has rules for a key: a ConfigurationType name (matched by `Type` only), a
    // device option with one of its sub-options (subType "state", "value" or empty for either, state
    // first), or a button choice.
    bool IsConfigurationsContainKey(const std::optional<std::string>& key,
                                    const std::optional<std::string>& subKey = "",
                                    const std::optional<std::string>& subType = "") const;
    // The rules for that key, from the container IsConfigurationsContainKey finds; absent when nothing
    // matches or the matching container has no rule list.
    std::optional<std::vector<std::shared_ptr<Configuration>>> GetConfigurationsByKey(
        const std::optional<std::string>& key, const std::optional<std::string>& subKey = "",
        const std::optional<std::string>& subType = "") const;
};
