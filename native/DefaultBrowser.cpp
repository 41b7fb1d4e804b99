// DeviceManager_objc: the default web browser, read from the desktop's XDG settings.
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <utility>

#include "foundation/GlobalDefinitions.h"
#include "native/DeviceManager_objc.h"
#include "platform/store/Places.h"

namespace {

// Finds the desktop's default web browser and reads its name and version. The lookup walks the
// handler lists in order of precedence, takes the ids registered for http links and settles on the
// first one whose desktop entry can be used. That id and the entry's keys feed the public getters,
// and the id also leads to the AppStream metadata holding the version. Nothing is cached, so each
// getter reads the environment and the files again. The only shared state is the pair of folder
// lists set for testing, guarded by its own mutex.
constexpr const char* kHttpHandler = "x-scheme-handler/http";
// Settings files are small; anything larger is no settings file.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Replacement folder lists for tests; while both are empty, the environment decides.
struct DesktopFolders {
    std::mutex mutex;
    std::vector<std::string> config;
    std::vector<std::string> data;
};

// Allocated once and never destroyed, so it stays usable during static destruction.
DesktopFolders& TestingFolders() {
    static auto* folders = new DesktopFolders();
    return *folders;
}

// An unset or empty variable gives the fallback. Relative and empty parts are dropped:
// "rel:/a::/b" gives /a and /b. A variable holding only relative parts gives an empty list, not
// the fallback.
std::vector<std::string> PathList(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    const std::string text = value != nullptr && *value != '\0' ? value : fallback;
    std::vector<std::string> folders;
    for (const auto& folder : String::Split(text, ':'))
        if (!folder.empty() && folder.front() == '/') folders.push_back(folder);
    return folders;
}

std::pair<std::vector<std::string>, std::vector<std::string>> Folders() {
    auto& testing = TestingFolders();
    {
        std::lock_guard guard(testing.mutex);
        // One non-empty list is enough to replace both, so a test that sets only one gets no
        // folders for the other. The copies are made while the lock is still held.
        if (!testing.config.empty() || !testing.data.empty()) return {testing.config, testing.data};
    }
    // The user's own folder goes first because callers stop at the first match, which lets it
    // override the system folders.
    std::vector<std::string> config{platform::store::ConfigurationFolder()};
    for (auto& folder : PathList("XDG_CONFIG_DIRS", "/etc/xdg"))
        config.push_back(std::move(folder));
    std::vector<std::string> data{platform::store::LibraryFolder()};
    for (auto& folder : PathList("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))
        data.push_back(std::move(folder));
    return {config, data};
}

// A pipe or a device in a settings file's place is passed over without waiting for a writer.
std::optional<std::string> ReadSmallFile(const std::string& path) {
    auto file = platform::store::ReadRegularFile(path, kMaxFileSize);
    // Every outcome other than a completed read is treated like an absent file, so callers move on
    // to the next candidate.
    if (file.outcome != platform::store::FileRead::Outcome::Read) return std::nullopt;
    return std::move(file.content);
}

// Carriage returns count as blanks, so group headers and values also match in files with CRLF line
// ends.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The "key=value" lines of one group of a desktop-entry style file.
std::map<std::string, std::string> Group(const std::string& text, const std::string& group) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string line;
    bool inGroup = false;
    while (std::getline(lines, line)) {
        line = Trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inGroup = line == "[" + group + "]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inGroup || equals == std::string::npos) continue;
        // The split is at the first '=', so a value may contain more of them. emplace keeps the
        // first of duplicate keys, also when the group appears twice.
        keys.emplace(Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)));
    }
    return keys;
}

// A desktop-file id names a file in an applications folder, never a path of its own.
bool IsDesktopId(const std::string& id) {
    // ".desktop" has 8 characters, so at least one must precede it; GetDefaultBrowserVersion
    // relies on this when it cuts the suffix off.
    return id.size() > 8 && id.ends_with(".desktop") && id.find('/') == std::string::npos &&
           id.front() != '.';
}

std::optional<std::map<std::string, std::string>> DesktopEntry(const std::string& id,
                                                               const std::vector<std::string>& dataFolders) {
    if (!IsDesktopId(id)) return std::nullopt;
    for (const auto& folder : dataFolders) {
        const auto text = ReadSmallFile(folder + "/applications/" + id);
        if (!text) continue;
        auto keys = Group(*text, "Desktop Entry");
        // The first entry found for an id decides, also when it hides the application.
        if (keys.empty() || keys["Hidden"] == "true") return std::nullopt;
        // The map has a "Hidden" key even if the file had none, since operator[] inserted an empty
        // one.
        return keys;
    }
    return std::nullopt;
}

// The mimeapps.list files in the order the XDG specification gives them.
std::vector<std::string> HandlerFiles(const std::vector<std::string>& configFolders,
                                      const std::vector<std::string>& dataFolders) {
    std::vector<std::string> desktops;
    // "ubuntu:GNOME" makes each folder offer ubuntu-mimeapps.list, gnome-mimeapps.list and then
    // mimeapps.list. Names with a slash are dropped because they become part of a file name.
    if (const char* current = std::getenv("XDG_CURRENT_DESKTOP"))
        for (const auto& desktop : String::Split(current, ':'))
            if (!desktop.empty() && desktop.find('/') == std::string::npos)
                desktops.push_back(String::ToLower(desktop));
    std::vector<std::string> files;
    const auto add = [&](const std::string& folder) {
        for (const auto& desktop : desktops)
            files.push_back(folder + "/" + desktop + "-mimeapps.list");
        files.push_back(folder + "/mimeapps.list");
    };
    for (const auto& folder : configFolders)
        add(folder);
    for (const auto& folder : dataFolders)
        add(folder + "/applications");
    // The defaults.list files come after every mimeapps.list, so they count only when none of
    // those yields a browser.
    for (const auto& folder : dataFolders)
        files.push_back(folder + "/applications/defaults.list");
    return files;
}

std::optional<std::pair<std::string, std::map<std::string, std::string>>> DefaultBrowser() {
    const auto [configFolders, dataFolders] = Folders();
    for (const auto& file : HandlerFiles(configFolders, dataFolders)) {
        const auto text = ReadSmallFile(file);
        if (!text) continue;
        const auto defaults = Group(*text, "Default Applications");
        const auto handlers = defaults.find(kHttpHandler);
        if (handlers == defaults.end()) continue;
        // The value may list several ids, as in "a.desktop;b.desktop;". Ids without a usable entry
        // are skipped, and if none is left the search goes on with the next file.
        for (const auto& id : String::Split(handlers->second, ';')) {
            const std::string trimmed = Trim(id);
            if (auto entry = DesktopEntry(trimmed, dataFolders))
                return std::make_pair(trimmed, std::move(*entry));
        }
    }
    return std::nullopt;
}

// The version attribute of the first <release> element of an AppStream metadata text.
std::string FirstReleaseVersion(const std::string& xml) {
    // The trailing blank keeps the enclosing "<releases>" element from matching.
    const auto release = xml.find("<release ");
    if (release == std::string::npos) return std::string();
    const auto end = xml.find('>', release);
    const std::string tag = xml.substr(release, end == std::string::npos ? std::string::npos : end - release);
    for (const char* attribute : {"version=\"", "version='"}) {
        const auto at = tag.find(attribute);
        if (at == std::string::npos) continue;
        // Both spellings are 9 characters long and their last one, attribute[8], is the quote that
        // must also close the value.
        const auto from = at + 9;
        const auto to = tag.find(attribute[8], from);
        if (to == std::string::npos) continue;
        const std::string version = tag.substr(from, to - from);
        const bool plain =
            !version.empty() && version.size() <= 64 &&
            version.find_first_not_of(
                "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+-~_") == std::string::npos;
        // A value with other characters or over 64 long yields an empty text rather than a
        // shortened one.
        return plain ? version : std::string();
    }
    return std::string();
}

}  // namespace

std::optional<std::map<std::string, std::string>> DeviceManager_objc::GetDefaultBrowserPInfoDict() {
    auto browser = DefaultBrowser();
    if (!browser) return std::nullopt;
    return std::move(browser->second);
}

std::string DeviceManager_objc::GetDefaultBrowserName() {
    const auto entry = GetDefaultBrowserPInfoDict();
    if (!entry) return std::string();
    const auto name = entry->find("Name");
    return name == entry->end() ? std::string() : name->second;
}

std::string DeviceManager_objc::GetDefaultBrowserVersion() {
    const auto browser = DefaultBrowser();
    if (!browser) return std::string();
    // "firefox.desktop" has 15 characters, which leaves the 7 of "firefox".
    const std::string id = browser->first.substr(0, browser->first.size() - 8);  // without ".desktop"
    const auto [configFolders, dataFolders] = Folders();
    (void)configFolders;
    for (const auto& folder : dataFolders) {
        for (const std::string& file :
             {folder + "/metainfo/" + id + ".metainfo.xml", folder + "/metainfo/" + id + ".appdata.xml",
              folder + "/appdata/" + id + ".appdata.xml"}) {
            // The first readable metadata file decides, even when it names no version; later
            // folders are then not tried.
            if (const auto text = ReadSmallFile(file)) return FirstReleaseVersion(*text);
        }
    }
    return std::string();
}

// Passing two empty lists brings back the lookup through the environment.
void DeviceManager_objc::SetDesktopFoldersForTesting(std::vector<std::string> configFolders,
                                                     std::vector<std::string> dataFolders) {
    auto& testing = TestingFolders();
    std::lock_guard guard(testing.mutex);
    testing.config = std::move(configFolders);
    testing.data = std::move(dataFolders);
}
