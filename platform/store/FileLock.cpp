#include "platform/store/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace platform::store {

namespace {

std::atomic<FileLock::LockCall> lockCall{nullptr};

int Lock(int fd, int operation) {
    const FileLock::LockCall call = lockCall.load();
    return call ? call(fd, operation) : ::flock(fd, operation);
}

// What a file system without locks answers, whoever asks: NFS without its lock service, and those
// that have no lock operation at all.
bool IsNoLocks(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }

}  // namespace

void FileLock::SetLockCallForTesting(LockCall call) { lockCall.store(call); }

FileLock::FileLock(const std::string& path, std::chrono::milliseconds wait) {
    // Without blocking on a pipe someone put in its place.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    struct stat info {};
    const bool stated = ::fstat(fd, &info) == 0;
    if (!stated || !S_ISREG(info.st_mode)) {
        error_ = stated ? 0 : errno;
        ::close(fd);
        return;
    }
    // flock has no timed wait: try again every few milliseconds until the wait is over.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (Lock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        const int error = errno;
        if ((error != EWOULDBLOCK && error != EINTR) || std::chrono::steady_clock::now() >= until) {
            givesNoLocks_ = IsNoLocks(error);
            error_ = error;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
}

FileLock::~FileLock() {
    // Closing the last descriptor of the open file lets the lock go.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform::store
