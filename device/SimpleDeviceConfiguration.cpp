// SimpleDevice: testing the headset's settings against the ADK's PS-key rules.
#include <algorithm>
#include <map>

#include "device/SimpleDevice.h"
#include "foundation/Logger.h"
#include "model/Adk.h"
#include "model/Configuration.h"
#include "model/WordData.h"

namespace {

void Debug(const std::string& line) {
    if (Logger::IsEnabled(LogLevels::Debug)) Logger::Debug(line);
}

using Rules = std::vector<std::shared_ptr<Configuration>>;

// What each by-key operation logs when the lookup fails at one of its steps.
struct LookUpTexts {
    const char* noAdk;
    const char* noRules;
    const char* noKey;
    const char* emptyList;
};

constexpr LookUpTexts kCheckTexts{
    "SimpleDevice CheckConfiguration(): CurrentADK is null",
    "SimpleDevice CheckConfiguration(): configurations of current ADK is null",
    "SimpleDevice CheckConfiguration(): CurrentADK Configurations don't contain type",
    "SimpleDevice CheckConfiguration(): list is null or empty",
};
constexpr LookUpTexts kReadTextFieldTexts{
    "SimpleDevice ReadTextField(): CurrentADK is null",
    "SimpleDevice ReadTextField(): configurations of current ADK is null",
    "SimpleDevice ReadTextField(): CurrentADK Configurations don't contain type",
    "SimpleDevice ReadTextField(): list is null or empty",
};

std::optional<Rules> LookUp(const std::shared_ptr<Adk>& adk, const LookUpTexts& texts, const std::string& key,
                            const std::optional<std::string>& subKey,
                            const std::optional<std::string>& subType) {
    if (!adk) {
        Logger::Warn(texts.noAdk);
        return std::nullopt;
    }
    if (!adk->Configurations()) {
        Logger::Warn(texts.noRules);
        return std::nullopt;
    }
    if (!adk->IsConfigurationsContainKey(key, subKey, subType)) {
        Debug(texts.noKey);
        return std::nullopt;
    }
    auto rules = adk->GetConfigurationsByKey(key, subKey, subType);
    if (!rules || rules->empty()) {
        Debug(texts.emptyList);
        return std::nullopt;
    }
    return rules;
}

// The rules of a key in groups: groups in the order their index first appears, rules in list order.
std::vector<Rules> Groups(const Rules& rules) {
    std::vector<Rules> groups;
    std::map<std::int64_t, std::size_t> position;
    for (const auto& rule : rules) {
        const std::int64_t index = rule ? rule->GroupIndex : 0;
        auto [at, added] = position.emplace(index, groups.size());
        if (added) groups.emplace_back();
        groups[at->second].push_back(rule);
    }
    return groups;
}

}  // namespace

bool SimpleDevice::CheckConfiguration(const std::string& key, const std::optional<Words>& data,
                                      const std::optional<std::string>& subKey,
                                      const std::optional<std::string>& subType) {
    Debug("SimpleDevice CheckConfiguration(): key = " + key);
    const auto rules = LookUp(CurrentADK(), kCheckTexts, key, subKey, subType);
    if (rules) {
        for (const auto& group : Groups(*rules)) {
            const bool matches = std::all_of(group.begin(), group.end(), [&](const auto& rule) {
                if (CheckConfiguration(rule, data)) return true;
                Debug("SimpleDevice CheckConfiguration(): CheckConfiguration failed");
                return false;
            });
            if (matches) {
                Debug("SimpleDevice CheckConfiguration(): return true");
                return true;
            }
        }
    }
    Debug("SimpleDevice CheckConfiguration(): return false");
    return false;
}

bool SimpleDevice::CheckConfiguration(const std::shared_ptr<Configuration>& conf,
                                      const std::optional<Words>&) {
    const std::string prefix = "SimpleDevice CheckConfiguration(conf): ";
    const auto answer = [&](bool result, const char* text) {
        Debug(prefix + text);
        return result;
    };
    if (!conf) {
        Debug(prefix + "devHandle <= 0 or configuration is null");
        return answer(false, "return false");
    }
    Debug(prefix + "configuration Method is " + std::to_string(conf->Method));
    const ConfigurationMethod method = conf->MethodValue();
    switch (method) {
        case ConfigurationMethod::EntirePSKey: {
            Debug(prefix + "configuration Method is EntirePSKey");
            const auto words = ReadPSKey(conf->PSKey);
            const auto expected = conf->PSKeyData();
            if (!words && !expected) return answer(true, "data is null and PSKeyData is null, return true");
            if (!words || !expected)
                return answer(false, "data is not equals to PSKeyData (null and not null), return false");
            if (words->size() != expected->size())
                return answer(false, "data Length is not equals to PSKeyData Length, return false");
            return *words == *expected ? answer(true, "return true") : answer(false, "return false");
        }
        case ConfigurationMethod::SingleWord:
        case ConfigurationMethod::SingleBit: {
            Debug(prefix + "configuration Method is SingleByte");
            const auto words = ReadPSKey(conf->PSKey);
            const auto& mask = conf->WordValue;
            if (!words || !mask) return answer(false, "data is null and PSKeyData is null, return false");
            if (conf->WordShift < 0 || conf->WordShift >= static_cast<std::int64_t>(words->size()))
                return answer(false, "ByteShift < 0 or ByteShift >= data Length, return false");
            if (method == ConfigurationMethod::SingleWord && mask->IsBitValue)
                return answer(false, "IsBitValue, return false");
            if (method == ConfigurationMethod::SingleBit && !mask->IsBitValue)
                return answer(false, "!IsBitValue, return false");
            const std::uint16_t word = (*words)[static_cast<std::size_t>(conf->WordShift)];
            return WordData::CheckMask(word, mask) ? answer(true, "return true")
                                                   : answer(false, "return false");
        }
        case ConfigurationMethod::CustomHIDCommand: {
            const auto command = conf->PSKeyDataBytes();
            if (!command) return answer(false, "PSKeyData is null, return false");
            const auto reply = SendHIDCommand(*command);
            return reply && !reply->empty() ? answer(true, "return true") : answer(false, "return false");
        }
        default:
            // Text fields and rules of no known method never fail a test.
            return answer(true, "return true");
    }
}

std::string SimpleDevice::ReadTextField(const std::string& key) {
    Debug("SimpleDevice ReadTextField(): key = " + key);
    if (const auto rules = LookUp(CurrentADK(), kReadTextFieldTexts, key, std::string(), std::string())) {
        for (const auto& group : Groups(*rules)) {
            for (const auto& rule : group) {
                if (!rule || rule->MethodValue() != ConfigurationMethod::TextField) continue;
                const auto words = ReadPSKey(rule->PSKey);
                if (!words) {
                    Logger::Warn("SimpleDevice ReadTextField(): textData is null");
                    continue;
                }
                const std::string text = PSKeyText::Unpack(*words);
                Debug("SimpleDevice ReadTextField(): return " + text);
                return text;
            }
        }
    }
    Debug("SimpleDevice ReadTextField(): return String.Empty");
    return std::string();
}
