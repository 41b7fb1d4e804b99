#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

// The process's open descriptors, for checks that nothing is left open. Other threads (a server's
// workers, the sanitizers) may hold a file for a moment, so a check names what was opened since a
// listing and waits for it to go, rather than comparing counts.
namespace testsupport {

// The process's descriptors and what each names, less the one the listing reads its folder with.
inline std::map<int, std::string> Descriptors() {
    std::map<int, std::string> open;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (error || (target.starts_with("/proc/") && target.ends_with("/fd"))) continue;
        open[std::stoi(entry.path().filename().string())] = target;
    }
    return open;
}

// What is open now and was not in `before`, each as "<number> <target>".
inline std::vector<std::string> OpenedSince(const std::map<int, std::string>& before) {
    std::vector<std::string> opened;
    for (const auto& [fd, target] : Descriptors())
        if (const auto was = before.find(fd); was == before.end() || was->second != target)
            opened.push_back(std::to_string(fd) + " " + target);
    return opened;
}

}  // namespace testsupport
