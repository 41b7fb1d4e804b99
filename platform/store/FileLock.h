#pragma once

#include <chrono>
#include <string>

namespace platform::store {

// An exclusive lock on the file at `path` that every process taking the same lock waits for (flock),
// held from construction to destruction. The file is made when missing and left in place afterwards;
// anything but a regular file there (a folder, a pipe, a link) is not locked. A holder that never lets
// go (a process stopped while it holds it) is waited for at most `wait`: the lock is then not held.
// A file system that gives no locks (NFS without its lock service answers ENOLCK) is told apart, so
// that a caller may go on without the lock.
class FileLock {
  public:
    static constexpr std::chrono::milliseconds kWait{3000};
    // What takes the lock: flock's arguments and answer. Tests put in what a file system answers.
    using LockCall = int (*)(int fd, int operation);

    explicit FileLock(const std::string& path, std::chrono::milliseconds wait = kWait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Whether the lock is held; false when the file could not be opened or locked.
    bool IsHeld() const { return fd_ >= 0; }
    // The file is there, but its file system gives no locks to anyone.
    bool GivesNoLocks() const { return givesNoLocks_; }
    // Why it is not held, as errno tells: the file could not be made or opened (ENOSPC on a full disk),
    // or another holder kept it (EWOULDBLOCK); 0 when no call said why (no regular file stands there).
    int Error() const { return error_; }

    // None: flock.
    static void SetLockCallForTesting(LockCall call);

  private:
    int fd_ = -1;
    bool givesNoLocks_ = false;
    int error_ = 0;
};

}  // namespace platform::store
