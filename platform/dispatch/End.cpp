#include "platform/dispatch/End.h"

#include <unistd.h>

#include <atomic>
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
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::string> folders;
};

// The process that named the folders; none before the first. There from the program's load: an end in a
// child made by fork() reads it and nothing else, as an allocation or a lock there can wait for good on a
// thread of the parent that held it at the fork.
constinit std::atomic<pid_t> foldersOwner{0};

// Never destroyed: an end without destructors reads it.
FoldersAtEnd& Folders() {
    static auto* folders = new FoldersAtEnd();
    return *folders;
}

void RemoveFoldersOfThisProcess() {
    if (foldersOwner.load() != ::getpid()) return;
    FoldersAtEnd& end = Folders();
    // Not waited for: a thread that holds it at the end may hold it for good, and a child that named folders
    // of its own may have been made while a thread of its parent held it.
    std::unique_lock lock(end.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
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
    if (foldersOwner.load() != ::getpid()) {
        foldersOwner = ::getpid();
        end.folders.clear();
    }
    end.folders.emplace(end.next, std::move(path));
    return end.next++;
}

void ForgetFolderAtEnd(std::uint64_t token) {
    FoldersAtEnd& end = Folders();
    std::lock_guard guard(end.mutex);
    if (foldersOwner.load() == ::getpid()) end.folders.erase(token);
}

void ExitWithoutDestructors(int status) {
    RemoveFoldersOfThisProcess();
    // Not every stream: a thread stuck writing one (the log's, to a file system that does not answer)
    // holds its lock, and a forked child's copy of the log's buffer holds the parent's lines. (The C
    // library makes the streams' locks anew in a child made by fork().)
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace platform
