#include "updates/helper/DriverFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace DriverFolder {

std::string Path(const std::string& root) {
    std::string base = root;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + kSystemFolder;
}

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
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

std::optional<Installed> ReadCurrent(const std::string& root) {
    const std::string folder = Path(root);
    std::array<char, 256> target{};
    const ssize_t length =
        ::readlink((folder + "/" + kCurrentLink).c_str(), target.data(), target.size() - 1);
    if (length <= 0) return std::nullopt;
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
        if (used == buffer.size()) break;
    }
    ::close(fd);
    std::string name(buffer.data(), used);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (!IsSafeDriverName(name)) return std::nullopt;
    return Installed{name, version};
}

bool HasHost(const std::string& root) {
    std::string base = root;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    const std::string current = Path(root) + "/" + kCurrentLink + "/" + kHostExecutable;
    return ::access(current.c_str(), X_OK) == 0 || ::access((base + kPackagedHost).c_str(), X_OK) == 0;
}

}  // namespace DriverFolder
