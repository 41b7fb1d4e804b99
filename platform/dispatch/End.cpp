#include "platform/dispatch/End.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/dispatch/Jobs.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/ThreadPool.h"

namespace platform {

bool EndDispatch(std::chrono::steady_clock::time_point deadline, const std::function<void()>& whileWaiting) {
    RequestShutdown();
    detail::EndScheduler();
    return detail::ThreadPool::Shared().End(deadline, whileWaiting);
}

bool HasDispatchEnded() { return detail::ThreadPool::Shared().HasEnded(); }

namespace {

struct FoldersAtEnd {
    std::mutex mutex;
    pid_t owner = 0;  // the process that named them
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::string> folders;
};

// Never destroyed: an end without destructors reads it.
FoldersAtEnd& Folders() {
    static auto* folders = new FoldersAtEnd();
    return *folders;
}

void RemoveFoldersOfThisProcess() {
    FoldersAtEnd& end = Folders();
    // Not waited for: a thread that holds the lock at a fork() is not in the child, and one that holds it
    // at the end may hold it for good.
    std::unique_lock lock(end.mutex, std::try_to_lock);
    if (!lock.owns_lock() || end.owner != ::getpid()) return;
    for (const auto& [token, path] : end.folders) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    end.folders.clear();
}

}  // namespace

std::uint64_t RemoveFolderAtEnd(std::string path) {
    FoldersAtEnd& end = Folders();
    std::lock_guard guard(end.mutex);
    // A child made by fork() that names folders of its own leaves its parent's alone.
    if (end.owner != ::getpid()) {
        end.owner = ::getpid();
        end.folders.clear();
    }
    end.folders.emplace(end.next, std::move(path));
    return end.next++;
}

void ForgetFolderAtEnd(std::uint64_t token) {
    FoldersAtEnd& end = Folders();
    std::lock_guard guard(end.mutex);
    if (end.owner == ::getpid()) end.folders.erase(token);
}

void ExitWithoutDestructors(int status) {
    RemoveFoldersOfThisProcess();
    // Not every stream: a thread stuck writing one (the log's, to a file system that does not answer)
    // holds its lock, and a forked child's copy of the log's buffer holds the parent's lines.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace platform
