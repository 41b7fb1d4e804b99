#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>

#include "device/UpdatesUnderWay.h"
#include "platform/store/Places.h"

namespace testsupport {

// While it lives, the disk of the data folder is full as far as the record of the updates under way is
// concerned (from its making, or once `Fill` is called): every write of that file's bytes answers ENOSPC,
// as a full disk does, and the process's other files are written as before. What is on the disk stays
// readable, and a file can still be removed.
class FullDiskForTheRecord {
  public:
    explicit FullDiskForTheRecord(bool full = true) {
        Full().store(full);
        platform::store::SetWriteCallForTesting(&Write);
    }
    ~FullDiskForTheRecord() {
        platform::store::SetWriteCallForTesting(nullptr);
        Full().store(false);
    }
    FullDiskForTheRecord(const FullDiskForTheRecord&) = delete;
    FullDiskForTheRecord& operator=(const FullDiskForTheRecord&) = delete;

    // From any thread.
    void Fill() { Full().store(true); }
    bool IsFull() const { return Full().load(); }

  private:
    static std::atomic<bool>& Full() {
        static std::atomic<bool> full{false};
        return full;
    }
    // The record is written through a temporary file beside it, named after it. By name: the folder's
    // path may read otherwise through the descriptor (a link on the way).
    static ssize_t Write(int fd, const void* data, std::size_t size) {
        char path[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
        const std::string written = length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "";
        const std::string name = std::filesystem::path(UpdatesUnderWay::FilePath()).filename().string();
        if (Full().load() && std::filesystem::path(written).filename().string().starts_with(name)) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, size);
    }
};

}  // namespace testsupport
