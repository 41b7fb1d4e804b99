#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::store {

// The application's resources: ResourcesFolder()/<name>.<type>; none when there is no such file.
std::optional<std::string> PathForResource(const std::string& name, const std::string& type);

// The localisations the resources offer: the "<name>.lproj" folders ("en", "zh-Hans"), sorted.
std::vector<std::string> Localizations();
// The localisation used when the user prefers none that is offered.
constexpr const char* kDevelopmentLocalization = "en";

// The user's languages, most preferred first, as the environment names them for messages: the list in
// LANGUAGE, then the first of LC_ALL, LC_MESSAGES and LANG ("zh_CN.UTF-8" reads "zh_CN"). "C" and
// "POSIX" name no language.
std::vector<std::string> PreferredLanguages();
// Replaces the environment's languages; none restores them.
void SetPreferredLanguagesForTesting(std::optional<std::vector<std::string>> languages);

// The offered localisations that the user's languages ask for, in the user's order, each once; the
// development localisation when none matches. A language matches a localisation with the same name or,
// failing that, with the same language code ("zh_CN" finds "zh-Hans").
std::vector<std::string> PreferredLocalizations();

// The text under `key` in the string table `<table>.strings` (an XML property list) of the first
// preferred localisation, else of the development localisation; the key itself when neither has it.
std::string LocalizedString(const std::string& key, const std::string& table = "Localizable");

}  // namespace platform::store
