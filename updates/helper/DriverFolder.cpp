/*
 * Compares driver versions and finds the installed driver, without changing anything on disk.
 * Versions are split at dots into Component values, and IsNewerVersion decides at the first pair
 * that differs. ReadCurrent reads the link's target itself instead of letting open follow it, so
 * that the target passes IsSafeVersion before it becomes part of a path. Nothing is kept between
 * calls.
 */
#include "updates/helper/DriverFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <limits>

namespace DriverFolder {
namespace {

bool IsWildcard(std::string_view version) { return version == "x" || version == "X"; }

struct Component {
    std::optional<std::int64_t> number;  // none without digits or when they do not fit
    std::string letters;
};

// Joins the digits of the part into one number, wherever they stand, and its letters into one
// string: "4rc2" gives 42 and "rc". Other characters, such as "-" or "_", are dropped.
Component Analyse(std::string_view part) {
    Component component;
    bool digits = false;
    bool overflow = false;
    std::int64_t number = 0;
    for (const char c : part) {
        if (c >= '0' && c <= '9') {
            digits = true;
            // Tested before multiplying, as signed overflow is undefined: at 922337203685477580 a
            // further 7 still fits, an 8 does not.
            if (number > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) overflow = true;
            if (!overflow) number = number * 10 + (c - '0');
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            component.letters += c;
        }
    }
    if (digits && !overflow) component.number = number;
    return component;
}

int Compare(const Component& mine, const Component& theirs) {
    // A part without a number sorts below one with a number; two without fall through to the
    // letters, where none sorts below some.
    if (mine.number != theirs.number) {
        if (!mine.number) return -1;
        if (!theirs.number) return 1;
        return *mine.number < *theirs.number ? -1 : 1;
    }
    if (mine.letters.empty() != theirs.letters.empty()) return mine.letters.empty() ? -1 : 1;
    return mine.letters.compare(theirs.letters) < 0 ? -1 : mine.letters == theirs.letters ? 0 : 1;
}

}  // namespace

std::string Below(const std::string& root, const std::string& path) {
    std::string base = root;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + path;
}

std::string Path(const std::string& root) { return Below(root, kSystemFolder); }

bool IsSafeVersion(std::string_view version) {
    if (version.empty() || version.size() > 64 || version == kCurrentLink) return false;
    if (version.front() == '.' || version.front() == '-') return false;
    for (const char c : version) {
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             c == '.' || c == '_' || c == '+' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

bool IsSafeDriverName(std::string_view name) {
    if (name.empty() || name.size() > 200) return false;
    for (const char c : name) {
        // Where char is signed, a UTF-8 byte from 0x80 up would be negative and count as a control
        // character.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

bool IsNewerVersion(std::string_view first, std::string_view second) {
    // A lone "x" as `second` is older than any non-empty `first` that is no wildcard; as `first`
    // it is not newer than a plain version.
    if (!second.empty() && IsWildcard(second) != IsWildcard(first)) return IsWildcard(second);
    if (second.empty()) return !first.empty();
    if (first.empty() || first == second) return false;
    std::size_t mine = 0;
    std::size_t theirs = 0;
    // Walks `second`'s components; `first` running out first is not newer.
    for (;;) {
        // `mine` walks `second` and `theirs` walks `first`, so a negative order means `first` is
        // newer: 1.10 against 1.9 compares 9 with 10 and gives true.
        const std::size_t myEnd = std::min(second.find('.', mine), second.size());
        const std::size_t theirEnd = std::min(first.find('.', theirs), first.size());
        const int order = Compare(Analyse(second.substr(mine, myEnd - mine)),
                                  Analyse(first.substr(theirs, theirEnd - theirs)));
        if (order != 0) return order < 0;
        if (myEnd == second.size()) return false;
        if (theirEnd == first.size()) return false;
        mine = myEnd + 1;
        theirs = theirEnd + 1;
    }
}

std::optional<Installed> ReadCurrent(const std::string& root) {
    const std::string folder = Path(root);
    std::array<char, 256> target{};
    const ssize_t length =
        ::readlink((folder + "/" + kCurrentLink).c_str(), target.data(), target.size() - 1);
    if (length <= 0) return std::nullopt;
    // readlink adds no terminator, so the length bounds the string; a target cut at 255 bytes is
    // refused below for exceeding 64.
    const std::string version(target.data(), static_cast<std::size_t>(length));
    // The helper writes a bare version; anything else was not written by it.
    if (!IsSafeVersion(version)) return std::nullopt;

    const int fd =
        ::open((folder + "/" + version + "/" + kDriverNameFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::array<char, 256> buffer{};
    std::size_t used = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (got <= 0) break;
        used += static_cast<std::size_t>(got);
        // A full buffer holds at least 255 bytes of name, above the 200 allowed, so reading on
        // would change nothing.
        if (used == buffer.size()) break;
    }
    ::close(fd);
    std::string name(buffer.data(), used);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (!IsSafeDriverName(name)) return std::nullopt;
    return Installed{name, version};
}

bool HasHost(const std::string& root) {
    const std::string current = Path(root) + "/" + kCurrentLink + "/" + kHostExecutable;
    return ::access(current.c_str(), X_OK) == 0 || ::access(Below(root, kPackagedHost).c_str(), X_OK) == 0;
}

}  // namespace DriverFolder
