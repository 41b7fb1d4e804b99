/*
 * Walks, checks and deletes folders through open descriptors, so that a name swapped midway cannot
 * redirect the work. OpenFolderChain goes down a path: it holds one folder open, checks it if an
 * owner is given, then opens the next from it through OpenFolderAt. RemoveTreeAt uses the same
 * opening step to go down a tree, and Fd closes its descriptor on early returns.
 */
#include "updates/helper/SafeFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace SafeFiles {
namespace {

// Deeper than any driver or data folder goes; only a hostile tree reaches it.
constexpr int kMaxDepth = 32;

// Adds the system's reason only when errno is set; a stale errno would be reported as the cause,
// so it must be cleared beforehand.
std::string Describe(const std::string& what) {
    return errno != 0 ? what + ": " + std::strerror(errno) : what;
}

bool RemoveTreeAt(int at, const char* name, int depth) {
    struct stat st {};
    // A name that is already gone counts as removed.
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(at, name, 0) == 0;
    if (depth > kMaxDepth) return false;
    // Fails when the folder was exchanged for a link after fstatat looked.
    Fd folder = OpenFolderAt(at, name);
    if (!folder.Valid()) return false;
    DIR* dir = ::fdopendir(folder.Get());
    if (dir == nullptr) return false;
    // The DIR now owns the descriptor and closedir closes it; without Release it would be closed
    // twice.
    folder.Release();
    bool removed = true;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        // The call stands left of && so that the remaining entries are still tried after one
        // failure.
        removed = RemoveTreeAt(::dirfd(dir), entry->d_name, depth + 1) && removed;
    }
    ::closedir(dir);
    return removed && ::unlinkat(at, name, AT_REMOVEDIR) == 0;
}

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

Fd OpenFolderAt(int at, const char* name) {
    return Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool IsGuarded(const struct stat& st, uid_t owner) {
    return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsPlainRelativePath(std::string_view relative) {
    if (relative.empty() || relative.front() == '/' || relative.back() == '/') return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::string_view part =
            relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == ".." || part.size() > NAME_MAX) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

Fd OpenFolderChain(int at, std::string_view relative, const ChainOptions& options, std::string& error) {
    errno = 0;
    if (!IsPlainRelativePath(relative)) {
        error = "not a plain path: " + std::string(relative);
        return Fd();
    }
    // Works on a duplicate, so the caller's `at` stays open when `current` moves on.
    Fd current(::fcntl(at, F_DUPFD_CLOEXEC, 0));
    std::string walked = ".";
    for (std::size_t start = 0;;) {
        if (!current.Valid()) {
            error = Describe("cannot open " + walked);
            return Fd();
        }
        if (options.owner) {
            struct stat st {};
            if (::fstat(current.Get(), &st) != 0) {
                error = Describe("cannot read " + walked);
                return Fd();
            }
            if (!IsGuarded(st, *options.owner)) {
                errno = 0;
                error = walked + " belongs to someone else or others may write to it";
                return Fd();
            }
        }
        // Tested after the guard check, so the last folder is checked too. For "a/b" `start` runs
        // 0, 2, 4, and 4 is past the length 3.
        if (start > relative.size()) return current;
        const std::size_t slash = relative.find('/', start);
        const std::string name(
            relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        walked += "/" + name;
        // An existing name is accepted here, as OpenFolderAt refuses it if it is a link or no
        // folder.
        if (options.create && ::mkdirat(current.Get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
            error = Describe("cannot create " + walked);
            return Fd();
        }
        errno = 0;
        current = OpenFolderAt(current.Get(), name.c_str());
        start = slash == std::string_view::npos ? relative.size() + 1 : slash + 1;
    }
}

bool RemoveTreeAt(int at, const char* name) { return RemoveTreeAt(at, name, 0); }

}  // namespace SafeFiles
