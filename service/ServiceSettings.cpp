/*
 * Reads and writes the TLS settings on each call and caches nothing itself, so a change shows at
 * the next read. The pass phrase lives in user defaults, the two file paths in Config.plist by way
 * of ConfigPath and SetConfigPath. Getters treat an empty text as unset: the pass phrase and the
 * identity file then fall back to a default, while the CA file is reported as absent.
 */
#include "service/ServiceSettings.h"

#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "platform/store/Places.h"
#include "platform/store/UserDefaults.h"

namespace {

constexpr char kPassPhraseKey[] = "ClientIdentityPassPhrase";
constexpr char kDefaultPassPhrase[] = "Tuk4Bravo9xq#";
constexpr char kServerCAFileKey[] = "ServerCAFile";
constexpr char kClientIdentityFileKey[] = "ClientIdentityFile";

// A non-empty text under `key` of Config.plist.
std::optional<std::string> ConfigPath(const char* key) {
    auto value = GlobalInfo::SharedInstance().GetConfigValue(key, GlobalDefinitions::ConfigFilePath());
    if (!value) return std::nullopt;
    // A value of another type than text counts as unset, just like a missing one.
    const auto* text = std::get_if<std::string>(&*value);
    if (text == nullptr || text->empty()) return std::nullopt;
    return *text;
}

// An absent path is stored as an empty text, which ConfigPath reads back as none, so the default
// applies again.
void SetConfigPath(const char* key, const std::optional<std::string>& path) {
    GlobalInfo::SharedInstance().SetConfigValue(path.value_or(std::string()), key,
                                                GlobalDefinitions::ConfigFilePath());
}

}  // namespace

namespace ServiceSettings {

std::string ClientIdentityPassPhrase() {
    auto stored = platform::store::UserDefaults::Standard().String(kPassPhraseKey);
    return stored && !stored->empty() ? *stored : std::string(kDefaultPassPhrase);
}

void SetClientIdentityPassPhrase(const std::optional<std::string>& passPhrase) {
    if (passPhrase) {
        platform::store::UserDefaults::Standard().Set(kPassPhraseKey, *passPhrase);
    } else {
        platform::store::UserDefaults::Standard().Remove(kPassPhraseKey);
    }
}

std::optional<std::string> ServerCAFile() { return ConfigPath(kServerCAFileKey); }

void SetServerCAFile(const std::optional<std::string>& path) { SetConfigPath(kServerCAFileKey, path); }

std::string ClientIdentityFile() {
    if (auto configured = ConfigPath(kClientIdentityFileKey)) return *configured;
    return platform::store::ResourcesFolder() + "/ZyrUpdaterClient.p12";
}

void SetClientIdentityFile(const std::optional<std::string>& path) {
    SetConfigPath(kClientIdentityFileKey, path);
}

}  // namespace ServiceSettings
