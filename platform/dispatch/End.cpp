#include "platform/dispatch/End.h"

#include <unistd.h>

#include <cstdio>
#include <functional>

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

void ExitWithoutDestructors(int status) {
    // Not every stream: a thread stuck writing one (the log's, to a file system that does not answer)
    // holds its lock, and a forked child's copy of the log's buffer holds the parent's lines.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace platform
