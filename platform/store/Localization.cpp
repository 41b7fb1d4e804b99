/*
 * Finds the application's resources and picks its texts in the user's language. `LocalizedString`
 * asks `PreferredLocalizations`, which matches the languages from `PreferredLanguages` against the
 * folders that `Localizations` finds, and then looks the key up in that localisation's table.
 * Folders and environment are looked at afresh on each call, while string tables are cached once
 * read. The languages set for tests and the cache are shared between threads, each under its own
 * mutex.
 */
#include "platform/store/Localization.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/store/Places.h"
#include "platform/store/PropertyList.h"

namespace platform::store {

namespace fs = std::filesystem;

namespace {

struct LanguageOverride {
    std::mutex mutex;
    // None means that the environment decides; an empty list is a user without languages, which
    // leads to the development localisation.
    std::optional<std::vector<std::string>> languages;
};

LanguageOverride& Override() {
    static auto* state = new LanguageOverride();
    return *state;
}

// "zh_CN.UTF-8@euro" -> "zh_CN"; "C" and "POSIX" -> "".
std::string LanguageOfLocale(std::string locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale == "C" || locale == "POSIX") return {};
    return locale;
}

// Lower case with "-" between subtags, so "zh_CN" and "zh-cn" compare equal.
std::string Canonical(std::string name) {
    // Changes ASCII letters only, so the result does not depend on the process's locale.
    for (char& c : name) {
        if (c == '_')
            c = '-';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// "zh-Hans" and "zh_CN" both give "zh"; a name without a separator is kept whole.
std::string LanguageCode(const std::string& name) {
    return Canonical(name.substr(0, name.find_first_of("-_")));
}

}  // namespace

std::optional<std::string> PathForResource(const std::string& name, const std::string& type) {
    const std::string path = ResourcesFolder() + "/" + name + (type.empty() ? "" : "." + type);
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    return path;
}

std::vector<std::string> Localizations() {
    std::vector<std::string> found;
    std::error_code error;
    // The error code replaces exceptions: with no resources folder the loop does not start and the
    // list is empty.
    for (fs::directory_iterator it(ResourcesFolder(), error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (path.extension() == ".lproj" && it->is_directory(error)) found.push_back(path.stem().string());
    }
    // Directory order is not defined. Sorting also settles which localisation a language code
    // finds first: "zh-Hans" before "zh-Hant".
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> PreferredLanguages() {
    {
        std::lock_guard guard(Override().mutex);
        if (Override().languages) return *Override().languages;
    }
    std::string primary;
    // The first variable that is not empty decides, even when it says "C": LC_ALL=C hides
    // LANG=de_DE.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        primary = Environment(name);
        if (!primary.empty()) break;
    }
    // Has to come before LANGUAGE is weighed: "C.UTF-8" becomes empty here, and the list is then
    // ignored.
    primary = LanguageOfLocale(primary);
    std::vector<std::string> languages;
    // As gettext does, LANGUAGE counts only when a locale other than "C" is set.
    const std::string list = Environment("LANGUAGE");
    if (!primary.empty() && !list.empty()) {
        std::size_t from = 0;
        while (from <= list.size()) {
            // Without a further colon the end of the list closes the entry. For "de:fr" the
            // entries are 0 to 2 and 3 to 5; `from` then becomes 6, beyond the size of 5, and the
            // loop ends. Empty entries, as after a trailing colon, are dropped.
            const std::size_t colon = std::min(list.find(':', from), list.size());
            std::string language = LanguageOfLocale(list.substr(from, colon - from));
            if (!language.empty()) languages.push_back(std::move(language));
            from = colon + 1;
        }
    }
    if (!primary.empty()) languages.push_back(primary);
    return languages;
}

void SetPreferredLanguagesForTesting(std::optional<std::vector<std::string>> languages) {
    std::lock_guard guard(Override().mutex);
    Override().languages = std::move(languages);
}

std::vector<std::string> PreferredLocalizations() {
    const auto offered = Localizations();
    std::vector<std::string> chosen;
    // Several languages may lead to one localisation: with only "zh-Hans" offered, "zh_CN" and
    // "zh" both find it, and it is kept at its first place.
    auto choose = [&chosen](const std::string& localization) {
        if (std::find(chosen.begin(), chosen.end(), localization) == chosen.end())
            chosen.push_back(localization);
    };
    for (const auto& language : PreferredLanguages()) {
        // The full name is tried on all localisations before the code is. With "pt" and "pt-BR"
        // offered, "pt_BR" would otherwise get "pt", which sorts first.
        auto exact = std::find_if(offered.begin(), offered.end(), [&](const std::string& localization) {
            return Canonical(localization) == Canonical(language);
        });
        if (exact != offered.end()) {
            choose(*exact);
            continue;
        }
        auto sameCode = std::find_if(offered.begin(), offered.end(), [&](const std::string& localization) {
            return LanguageCode(localization) == LanguageCode(language);
        });
        if (sameCode != offered.end()) choose(*sameCode);
    }
    // Keeps the answer from being empty, which LocalizedString relies on when it takes the front.
    if (chosen.empty()) chosen.emplace_back(kDevelopmentLocalization);
    return chosen;
}

std::string LocalizedString(const std::string& key, const std::string& table) {
    // Tables are read once per folder and localisation; the resources do not change while we run.
    static std::mutex mutex;
    static auto* cache = new std::map<std::string, std::optional<PlistDictionary>>();
    auto lookUp = [&](const std::string& localization) -> std::optional<std::string> {
        const std::string path = ResourcesFolder() + "/" + localization + ".lproj/" + table + ".strings";
        std::lock_guard guard(mutex);
        auto it = cache->find(path);
        // A table that could not be read is stored as none, so it is not tried again. The mutex is
        // held during the read, so two threads do not read the same table twice.
        if (it == cache->end()) it = cache->emplace(path, ReadPropertyListDictionary(path)).first;
        if (!it->second) return std::nullopt;
        auto entry = it->second->find(key);
        if (entry == it->second->end()) return std::nullopt;
        // An entry that is not text counts as missing, and the search goes on to the development
        // localisation.
        if (const auto* text = std::get_if<std::string>(&entry->second)) return *text;
        return std::nullopt;
    };
    const auto preferred = PreferredLocalizations();
    // Only the first preferred localisation is asked: with "de", "fr" preferred, a key missing
    // from "de" goes straight to "en", not to "fr".
    if (auto text = lookUp(preferred.front())) return *text;
    if (preferred.front() != kDevelopmentLocalization) {
        if (auto text = lookUp(kDevelopmentLocalization)) return *text;
    }
    return key;
}

}  // namespace platform::store
