/*
 * Tells whether a desktop entry in the autostart folder starts a given application, and writes or
 * deletes that entry. Add escapes the path with ExecValue; Contains picks the fields out with
 * EntryValue and undoes the escapes with ProgramOfExec, so the two must stay inverses or an entry
 * just added would not be recognised. Remove asks Contains first, which keeps it off entries that
 * start something else. The process shares one replaceable LoginItems object, guarded by
 * `itemsMutex`.
 */
#include "platform/system/LoginItem.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/store/Places.h"

namespace platform::system {

namespace {

// An entry of ours is a few hundred bytes; one far larger is none of ours.
constexpr std::size_t kLargestEntry = 64 * 1024;

std::mutex itemsMutex;
std::shared_ptr<LoginItems>& BoundItems() {
    static auto* items = new std::shared_ptr<LoginItems>();
    return *items;
}

// The value of `key` in the [Desktop Entry] group, as written in the file.
std::string EntryValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    bool inEntry = false;
    while (std::getline(lines, line)) {
        // With CRLF line ends the group header would otherwise not match, and values would end in
        // a carriage return.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            // Any other group header ends the entry, so the Exec of a desktop action is not taken
            // for the entry's own.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry || line.compare(0, key.size(), key) != 0) continue;
        std::size_t at = key.size();
        while (at < line.size() && line[at] == ' ')
            ++at;
        // Only spaces may stand between key and equals sign: asked for Exec, "Exec = /bin/a" gives
        // "/bin/a", while "ExecX=/bin/a" is passed over.
        if (at >= line.size() || line[at] != '=') continue;
        ++at;
        while (at < line.size() && line[at] == ' ')
            ++at;
        return line.substr(at);
    }
    return {};
}

// A value with the string escapes of desktop entries undone.
std::string Unescaped(const std::string& value) {
    std::string text;
    for (std::size_t at = 0; at < value.size(); ++at) {
        if (value[at] == '\\' && at + 1 < value.size()) {
            const char next = value[++at];
            // An escape not listed yields its second character, which also turns a doubled
            // backslash into one.
            text += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
        } else {
            text += value[at];
        }
    }
    return text;
}

// A string value as desktop entries escape it.
std::string StringValue(const std::string& text) {
    std::string value;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        // Only a leading space needs an escape: EntryValue skips spaces after the equals sign but
        // keeps those further in.
        value += c == '\\'             ? "\\\\"
                 : c == '\n'           ? "\\n"
                 : c == '\t'           ? "\\t"
                 : c == '\r'           ? "\\r"
                 : c == ' ' && at == 0 ? "\\s"
                                       : std::string(1, c);
    }
    return value;
}

bool WriteAtomically(const std::string& path, const std::string& content) {
    // Beside its target, so the rename stays within one filesystem and a reader finds either the
    // old entry or the new one.
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file) return false;
        file << content;
        // Checked before the rename, so a full disk does not put a partial entry in place of a
        // good one.
        if (!file.flush()) return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) std::filesystem::remove(temporary, error);
    return !error;
}

}  // namespace

XdgAutostart::XdgAutostart(std::string folder) : folder_(std::move(folder)) {}

std::string XdgAutostart::DefaultFolder() {
    // A relative value is ignored, as the XDG base directory specification asks.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
        return std::string(config) + "/autostart";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/autostart";
}

std::string XdgAutostart::ExecValue(const std::string& application) {
    // Quoted as one argument; then the string escapes of desktop entry values.
    std::string quoted = "\"";
    for (char c : application) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // The second pass also doubles the backslashes the first one added: /opt/a$b 5% is quoted as
    // "/opt/a\$b 5%" and written as "/opt/a\\$b 5%%".
    std::string value;
    for (char c : quoted) {
        if (c == '\\') {
            value += "\\\\";
        } else if (c == '%') {
            value += "%%";
        } else if (c == '\n') {
            value += "\\n";
        } else {
            value += c;
        }
    }
    return value;
}

std::string XdgAutostart::ProgramOfExec(const std::string& value) {
    // The layers come off in the reverse order of ExecValue: string escapes, then quoting, then
    // percent signs.
    const std::string exec = Unescaped(value);
    std::string program;
    std::size_t at = 0;
    if (exec.empty()) return {};
    if (exec[0] == '"') {
        for (at = 1; at < exec.size() && exec[at] != '"'; ++at) {
            // The character after a backslash is taken as it is, so an escaped quote does not end
            // the argument.
            if (exec[at] == '\\' && at + 1 < exec.size()) ++at;
            program += exec[at];
        }
        if (at >= exec.size()) return {};  // no closing quote
    } else {
        for (; at < exec.size() && exec[at] != ' '; ++at)
            program += exec[at];
    }
    // "%%" stands for "%".
    std::string unescaped;
    for (std::size_t i = 0; i < program.size(); ++i) {
        unescaped += program[i];
        // Pairs are consumed from the left: "5%%" gives "5%" and "%%%%" gives "%%". A single
        // percent sign is kept.
        if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') ++i;
    }
    return unescaped;
}

bool XdgAutostart::Contains(const std::string& application) {
    // Asked at every start: a pipe or a folder in the entry's place is no entry, and holds nothing up.
    const auto entry = store::ReadRegularFile(EntryPath(), kLargestEntry);
    if (entry.outcome != store::FileRead::Outcome::Read) return false;
    const std::string& text = entry.content;
    // Either key can switch off an entry that is still there. A missing key reads as "" and leaves
    // the entry enabled.
    if (EntryValue(text, "Hidden") == "true") return false;
    if (EntryValue(text, "X-GNOME-Autostart-enabled") == "false") return false;
    return ProgramOfExec(EntryValue(text, "Exec")) == application;
}

bool XdgAutostart::Add(const std::string& application) {
    std::error_code error;
    // The error is not looked at: without the folder, WriteAtomically cannot open its temporary
    // file and returns false.
    std::filesystem::create_directories(folder_, error);
    // TryExec is a plain string and gets the string escapes alone; Exec is a command line and
    // needs quoting as well.
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Corvane Updater\n"
        "Comment=Keeps your Corvane headsets up to date\n"
        // Once the application is removed, the entry starts nothing and shows no error at login.
        "TryExec=" +
        StringValue(application) +
        "\n"
        "Exec=" +
        ExecValue(application) +
        "\n"
        "Icon=corvane-updater\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    return WriteAtomically(EntryPath(), entry);
}

bool XdgAutostart::Remove(const std::string& application) {
    // An entry that is switched off or starts another program stays in place, and this still
    // counts as success.
    if (!Contains(application)) return true;
    std::error_code error;
    std::filesystem::remove(EntryPath(), error);
    return !error;
}

std::shared_ptr<LoginItems> GetLoginItems() {
    std::lock_guard guard(itemsMutex);
    // Made on first request, and again after SetLoginItems was given null. Callers share
    // ownership, so an object they hold survives being replaced.
    if (!BoundItems()) BoundItems() = std::make_shared<XdgAutostart>();
    return BoundItems();
}

void SetLoginItems(std::shared_ptr<LoginItems> items) {
    std::lock_guard guard(itemsMutex);
    BoundItems() = std::move(items);
}

}  // namespace platform::system
