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
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace platform
