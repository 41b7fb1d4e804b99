#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace platform::store {

// Where the program keeps its files, after the XDG base directories. The folder the application calls
// the user's Library is the per-user data folder ($XDG_DATA_HOME, default ~/.local/share); user
// defaults live in the configuration folder ($XDG_CONFIG_HOME, default ~/.config).
std::string HomeFolder();
std::string LibraryFolder();
std::string ConfigurationFolder();
// The application's read-only resources (interface files, string tables, templates, documents).
std::string ResourcesFolder();
// An environment variable's value; empty when it is not set.
std::string Environment(const char* name);
// Stands `value` in for the variable `name` as Environment reads it (empty: not set); none gives the
// process's own value back. Returns the stand-in it replaced. The process's environment itself is never
// changed once a thread runs: other threads (the C library's, GLib's) read it without a lock.
std::optional<std::string> SetEnvironmentForTesting(const char* name, std::optional<std::string> value);

// Puts every place below `root` (home, data and config folders as root/home, root/data, root/config);
// none restores the environment's places.
void SetRootForTesting(std::optional<std::string> root);
void SetResourcesFolderForTesting(std::optional<std::string> folder);

// Creates `path` when it is missing, without creating its parents. True when it exists afterwards.
bool CreateFolderIfMissing(const std::string& path);
// What making or writing one of the program's own files found: done, or why not.
struct FileWrite {
    bool done = false;
    int error = 0;  // when not done: why, as errno tells (0 when no call said why)
    explicit operator bool() const { return done; }
    // Its file system has no room left: the disk is full, or the user's quota is spent.
    bool NoRoom() const;
};

// Creates `path` with every missing parent. Done when it exists afterwards.
FileWrite CreateFolderPath(const std::string& path);
bool FileExists(const std::string& path);
std::optional<std::string> ReadFile(const std::string& path);

// What reading one of the program's own files found.
struct FileRead {
    // Unreadable says something about the file (its permissions, a link to nothing or to itself);
    // Unavailable only about this moment (no file descriptor or memory left, an input error).
    enum class Outcome { Read, Missing, NotAFile, Unreadable, Unavailable, TooLarge };
    Outcome outcome = Outcome::Missing;
    std::string content;  // with Read
    int error = 0;        // with Unreadable and Unavailable: why, as errno tells
};
// Reads the regular file at `path` (a link to one counts), at most `limit` bytes of it. Anything
// else there (a folder, a pipe, a device, a link to nothing) is not read, so nothing can hold the
// reader; a link to nothing counts as unreadable, not as missing.
FileRead ReadRegularFile(const std::string& path, std::size_t limit);

// Writes to a temporary file beside `path`, then renames it into place: a reader sees the old or the
// new content, never a torn one. Temporary files of earlier writes of `path` that were cut off (their
// writer is gone) are removed first. When `path` is a symbolic link, all of this happens to the file
// it names, beside that file, and the link stays.
FileWrite WriteFileAtomically(const std::string& path, const std::string& content, unsigned mode = 0644);
// The same, but leaves a regular file that already holds `content` untouched.
FileWrite WriteFileIfChanged(const std::string& path, const std::string& content, unsigned mode = 0644);

// Removes the regular file at `path`, which needs no room on the disk. Done when it is gone or nothing
// was there; anything else there (a link, a folder) stays, not done, with no error.
FileWrite RemoveRegularFile(const std::string& path);

// What writes a file's bytes: write's arguments and answer. Tests put in what a full disk answers.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);
// None: write.
void SetWriteCallForTesting(WriteCall call);

}  // namespace platform::store
