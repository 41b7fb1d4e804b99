/*
 * Moves damaged files out of the way under a new name and passes on the lines that tell of it.
 * `Tell` prints a line at once and queues it in the shared notices, where it waits until a
 * reporter is set and `ReportKeptAside` runs. Setting a reporter hands over the queue immediately;
 * later lines need another call.
 */
#include "platform/store/KeptAside.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/dispatch/Clock.h"

namespace platform::store {

namespace {

struct Notices {
    std::mutex mutex;
    std::vector<std::string> waiting;
    std::function<void(const std::string&)> reporter;
    // Changed under the mutex but read without it, so ReportKeptAside costs little when nothing
    // waits.
    std::atomic<bool> anyWaiting{false};
};

Notices& TheNotices() {
    static auto* notices = new Notices();  // lines may come until the very end
    return *notices;
}

void Tell(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    auto& notices = TheNotices();
    std::lock_guard guard(notices.mutex);
    notices.waiting.push_back(line);
    notices.anyWaiting = true;
}

std::string Stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(WallNow());
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// Renames without ever replacing what is at `to`; false with errno set otherwise.
bool RenameNew(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // EINVAL means that the file system does not know the flag, ENOSYS that the kernel lacks the
    // call. Other errors are real answers, EEXIST among them.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: look first, then rename.
    struct stat there {};
    // lstat, so that a link whose target is gone still counts as a taken name.
    if (::lstat(to.c_str(), &there) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

std::optional<std::string> KeepAside(const std::string& path, const std::string& why) {
    const std::string base = path + "." + why + "-" + Stamp();
    int error = 0;
    // Stamps have a resolution of one second, so names can collide. The first try uses the bare
    // name, the next ones add "-2" up to "-100".
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (RenameNew(path, aside)) {
            Tell("The file \"" + path + "\" is damaged (" + why + "); it is kept as \"" + aside +
                 "\", and the defaults are used");
            return aside;
        }
        error = errno;
        // Only a taken name is worth another try; any other error would meet the next name as
        // well.
        if (error != EEXIST) break;
    }
    Tell("The file \"" + path + "\" is damaged (" + why + ") and cannot be kept aside (" +
         std::strerror(error) + "); it is left as it is, and the defaults are used");
    return std::nullopt;
}

void TellLeftInPlace(const std::string& path, int error) {
    Tell("The file \"" + path + "\" cannot be read now (" + std::strerror(error) +
         "); it is left as it is, and the defaults are used");
}

void SetKeptAsideReporter(std::function<void(const std::string&)> reporter) {
    {
        auto& notices = TheNotices();
        std::lock_guard guard(notices.mutex);
        notices.reporter = std::move(reporter);
    }
    // Called after the block has released the mutex, which ReportKeptAside locks again and which
    // is not recursive.
    ReportKeptAside();
}

void ReportKeptAside() {
    auto& notices = TheNotices();
    if (!notices.anyWaiting) return;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> reporter;
    {
        std::lock_guard guard(notices.mutex);
        // Leaves before the swap, so the lines stay queued until there is a reporter.
        if (!notices.reporter) return;
        lines.swap(notices.waiting);
        notices.anyWaiting = false;
        // Copied so that it runs without the mutex: a reporter that leads to another Tell would
        // otherwise lock up. A line added meanwhile waits for the next call.
        reporter = notices.reporter;
    }
    for (const auto& line : lines)
        reporter(line);
}

}  // namespace platform::store
