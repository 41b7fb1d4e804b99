/*
 * Looks up the configuration rules an Adk record holds for a key, and converts between the
 * record's stored texts and typed lists. The getters work from the text fields at each call and
 * the setters replace those texts, so adding to or removing from a returned list does not change
 * the record until it is set again. Both lookups go through Find and therefore agree on what
 * matches: one reports whether there was a match, the other hands out its rules.
 */
#include "model/Adk.h"

#include "model/ModelLog.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

namespace {

using Rules = std::optional<std::vector<std::shared_ptr<Configuration>>>;
using SubContainers = std::optional<std::vector<std::shared_ptr<ConfigurationsSubContainer>>>;

// An absent name equals no key, not even an empty one. Case matters.
bool Equals(const std::optional<std::string>& name, const std::string& key) { return name && *name == key; }

// Returns the first match, or null. The pointer is borrowed from the list and is good only while
// something keeps that entry alive.
const ConfigurationsSubContainer* FindSubOption(const SubContainers& list, const std::string& subKey) {
    if (!list) return nullptr;
    for (const auto& sub : *list) {
        if (sub && Equals(sub->SubOptionName, subKey)) return sub.get();
    }
    return nullptr;
}

// The flag is separate because a container can match and still have absent rules.
struct Match {
    bool found = false;
    Rules rules;
};

// Finds the container (or sub-container) whose rules serve the key. `prefix` names the caller in the
// log lines.
Match Find(const Adk& adk, std::string_view prefix, const std::optional<std::string>& key,
           const std::optional<std::string>& subKey, const std::optional<std::string>& subType) {
    // This local list keeps the containers alive during the search. Results copy the rules out of
    // it, so they outlast it.
    const auto containers = adk.Configurations();
    if (!containers || GlobalDefinitions::IsNullOrEmpty(key)) {
        ModelLog::Line(LogLevels::Warn, prefix, "Configurations is null");
        return {};
    }
    // A key that names a configuration type is settled in this branch alone. The sub-key and
    // sub-type are ignored, and if no container has the type, the option and button names are not
    // tried.
    if (auto type = ConfigurationType::FromString(*key)) {
        // Compared as integers, so a container with a type outside the enumeration matches no key.
        for (const auto& container : *containers) {
            if (container && container->Type == type->rawValue()) return {true, container->Configurations};
        }
        return {};
    }
    const bool hasSubKey = !GlobalDefinitions::IsNullOrEmpty(subKey);
    // Without a sub-type both lists are searched, state before value. A sub-type other than
    // "state" or "value" searches neither.
    const bool anyType = GlobalDefinitions::IsNullOrEmpty(subType);
    for (const auto& container : *containers) {
        if (!container) continue;
        // The device option name counts only together with a sub-key; without one, a container can
        // match by its button name alone.
        if (hasSubKey && Equals(container->DeviceOptionName, *key)) {
            if (anyType || *subType == "state") {
                if (const auto* sub = FindSubOption(container->StateSubOptions, *subKey))
                    return {true, sub->Configurations};
            }
            if (anyType || *subType == "value") {
                if (const auto* sub = FindSubOption(container->ValueSubOptions, *subKey))
                    return {true, sub->Configurations};
            }
            // An option name that fits without the sub-option rules this container out, even if
            // its button name equals the key. A later container may still match.
            continue;
        }
        // Also reached with a sub-key when the option name differs; the sub-key then plays no part
        // in the match.
        if (Equals(container->TalvoButtonName, *key)) return {true, container->Configurations};
    }
    return {};
}

}  // namespace

const FieldTable<Adk>& Adk::Fields() {
    static const platform::NoDestructor<FieldTable<Adk>> table{
        F("AdkId", &Adk::AdkId),
        F("IsEnabled", &Adk::IsEnabled),
        F("PSKeyManufacturer", &Adk::PSKeyManufacturer),
        F("PSKeyProduct", &Adk::PSKeyProduct),
        F("PSKeysToBackupString", &Adk::PSKeysToBackupString),
        F("ConfigurationsString", &Adk::ConfigurationsString),
        F("VersionString", &Adk::VersionString),
        F("AdkVersionIntervalsIds", &Adk::AdkVersionIntervalsIds),
    };
    return *table;
}

template class platform::record::Record<Adk>;

std::shared_ptr<Adk> Adk::initWithAdkId(
    std::int64_t adkId, bool isEnabled, std::int64_t psKeyManufacturer, std::int64_t psKeyProduct,
    const std::optional<std::vector<std::int64_t>>& psKeysToBackup,
    const std::optional<std::vector<std::shared_ptr<ConfigurationsContainer>>>& configurations,
    const std::shared_ptr<Version>& version, Links<AdkVersionInterval> versionIntervals) {
    auto adk = std::make_shared<Adk>();
    adk->AdkId = adkId;
    adk->IsEnabled = isEnabled;
    adk->PSKeyManufacturer = psKeyManufacturer;
    adk->PSKeyProduct = psKeyProduct;
    // Lists go through the setters because the record stores them as text.
    adk->SetPSKeysToBackup(psKeysToBackup);
    adk->SetConfigurations(configurations);
    adk->SetVersionData(version);
    adk->AdkVersionIntervals = std::move(versionIntervals);
    return adk;
}

std::optional<std::vector<std::int64_t>> Adk::PSKeysToBackup() const {
    // Reads the text each time, so the caller gets a list of its own.
    return GlobalDefinitions::JsonToIntArray(PSKeysToBackupString);
}

void Adk::SetPSKeysToBackup(const std::optional<std::vector<std::int64_t>>& keys) {
    PSKeysToBackupString = RecordViews::IntListText(keys);
}

std::optional<std::vector<std::shared_ptr<ConfigurationsContainer>>> Adk::Configurations() const {
    return RecordViews::RecordList<ConfigurationsContainer>(ConfigurationsString);
}

void Adk::SetConfigurations(
    const std::optional<std::vector<std::shared_ptr<ConfigurationsContainer>>>& list) {
    ConfigurationsString = RecordViews::RecordListText(list);
}

bool Adk::IsConfigurationsContainKey(const std::optional<std::string>& key,
                                     const std::optional<std::string>& subKey,
                                     const std::optional<std::string>& subType) const {
    ModelLog::Scope scope("ADK IsConfigurationsContainKey()");
    // Only the flag is used, so a match with absent rules still counts as true.
    const bool found = Find(*this, "ADK IsConfigurationsContainKey()", key, subKey, subType).found;
    scope.Debug(found ? "return true" : "return false");
    return found;
}

std::optional<std::vector<std::shared_ptr<Configuration>>> Adk::GetConfigurationsByKey(
    const std::optional<std::string>& key, const std::optional<std::string>& subKey,
    const std::optional<std::string>& subType) const {
    ModelLog::Scope scope("ADK GetConfigurationsByKey()");
    auto match = Find(*this, "ADK GetConfigurationsByKey()", key, subKey, subType);
    // An absent result has two causes, no match or a match with absent rules, and only the first
    // is logged here. IsConfigurationsContainKey tells them apart.
    if (!match.found) scope.Debug("return null");
    // A member of a local is not moved on return by itself, so without the explicit move the list
    // would be copied.
    return std::move(match.rules);
}
