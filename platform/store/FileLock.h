#pragma once

#include <string>

namespace platform::store {

// An exclusive lock on the file at `path` that every process taking the same lock waits for (flock),
// held from construction to destruction. The file is made when missing and left in place afterwards;
// anything but a regular file there (a folder, a pipe, a link) is not locked.
class FileLock {
  public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Whether the lock is held; false when the file could not be opened or locked.
    bool IsHeld() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace platform::store
