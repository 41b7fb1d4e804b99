#pragma once

#include <chrono>
#include <string>

namespace platform::store {

// An exclusive lock on the file at `path` that every process taking the same lock waits for (flock),
// held from construction to destruction. The file is made when missing and left in place afterwards;
// anything but a regular file there (a folder, a pipe, a link) is not locked. A holder that never lets
// go (a process stopped while it holds it) is waited for at most `wait`: the lock is then not held.
class FileLock {
  public:
    static constexpr std::chrono::milliseconds kWait{3000};

    explicit FileLock(const std::string& path, std::chrono::milliseconds wait = kWait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Whether the lock is held; false when the file could not be opened or locked.
    bool IsHeld() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace platform::store
