#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

// File work on folders that someone else may be changing at the same time: every step goes from an open
// folder to the next by name, never follows a link, and never trusts a path once it has been checked.
namespace SafeFiles {

// Owns one file descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// A folder in `at` by name, never through a link.
Fd OpenFolderAt(int at, const char* name);

// Owned by `owner` and writable by nobody else: what may hold or be a program that root runs.
bool IsGuarded(const struct stat& st, uid_t owner);

// Whether `relative` is a path of plain names: not empty, no leading or trailing "/", no empty, "." or
// ".." component, no component longer than a file name may be.
bool IsPlainRelativePath(std::string_view relative);

struct ChainOptions {
    bool create = false;         // make missing folders (mode 0755)
    std::optional<uid_t> owner;  // every folder, `at` included, must be guarded for this owner
};

// Opens the folder `relative` (plain names) below the open folder `at`, one component at a time; none
// may be a link. Invalid with `error` set when a step fails or a folder is not guarded.
Fd OpenFolderChain(int at, std::string_view relative, const ChainOptions& options, std::string& error);

// Removes `name` in `at` with everything in it; links are removed, never followed.
bool RemoveTreeAt(int at, const char* name);

}  // namespace SafeFiles
