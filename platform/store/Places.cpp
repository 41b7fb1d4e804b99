#include "platform/store/Places.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string_view>
#include <system_error>

namespace platform::store {

namespace fs = std::filesystem;

namespace {

struct Overrides {
    std::mutex mutex;
    std::optional<std::string> root;
    std::optional<std::string> resources;
    std::map<std::string, std::string, std::less<>> environment;
};

Overrides& State() {
    static auto* state = new Overrides();
    return *state;
}

std::optional<std::string> Root() {
    std::lock_guard guard(State().mutex);
    return State().root;
}

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

constexpr char kTemporaryMark[] = ".tmp-";

std::atomic<WriteCall> writeCall{nullptr};

// Removes the temporary files that writes of `path` cut off (a process killed between creating one and
// renaming it) left beside it. One counts as left over only once its writer is gone and nobody holds it.
void RemoveLeftoverTemporaries(const std::string& path) {
    const fs::path target(path);
    const std::string prefix = target.filename().string() + kTemporaryMark;
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // The writer's process id follows the mark: "<name>.tmp-<pid>-<random>".
        const std::string rest = name.substr(prefix.size());
        char* end = nullptr;
        errno = 0;
        const long pid = std::strtol(rest.c_str(), &end, 10);
        if (errno != 0 || end == rest.c_str() || *end != '-' || pid <= 0) continue;
        if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        const int fd = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        // A writer in another process namespace still holds its lock.
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(::dirfd(dir), name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(dir);
}

// Whether a failure to open or read a file comes from the file itself, and so stays until the user
// changes it; any other (no descriptor or memory left, an input error) may be gone at the next try.
bool FromTheFile(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case ELOOP:
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ENXIO:
        case ENODEV:
        case EISDIR:
        case EOVERFLOW:
        case EFBIG:
            return true;
        default:
            return false;
    }
}

FileRead::Outcome Failed(int error) {
    return FromTheFile(error) ? FileRead::Outcome::Unreadable : FileRead::Outcome::Unavailable;
}

// The file a write of `path` replaces: `path` itself or, when that is a symbolic link, the file the
// link names (a link to a link followed in turn, a relative one from its link's folder). None when
// the links go round.
std::optional<std::string> WriteTarget(const std::string& path) {
    constexpr int kMostLinks = 40;  // as the kernel follows them
    fs::path target(path);
    for (int links = 0; links <= kMostLinks; ++links) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(target, error))) return target.string();
        const fs::path named = fs::read_symlink(target, error);
        if (error) return std::nullopt;
        target = named.is_absolute() ? named : target.parent_path() / named;
    }
    return std::nullopt;
}

std::string ExecutableFolder() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : exe.parent_path().string();
}

}  // namespace

std::string Environment(const char* name) {
    {
        std::lock_guard guard(State().mutex);
        if (const auto standIn = State().environment.find(std::string_view(name));
            standIn != State().environment.end())
            return standIn->second;
    }
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::optional<std::string> SetEnvironmentForTesting(const char* name, std::optional<std::string> value) {
    std::lock_guard guard(State().mutex);
    auto& environment = State().environment;
    std::optional<std::string> before;
    if (const auto standIn = environment.find(std::string_view(name)); standIn != environment.end()) {
        before = std::move(standIn->second);
        environment.erase(standIn);
    }
    if (value) environment.emplace(name, std::move(*value));
    return before;
}

std::string HomeFolder() {
    if (auto root = Root()) return *root + "/home";
    return WithoutTrailingSlash(Environment("HOME"));
}

std::string LibraryFolder() {
    if (auto root = Root()) return *root + "/data";
    std::string xdg = Environment("XDG_DATA_HOME");
    if (!xdg.empty() && xdg.front() == '/') return WithoutTrailingSlash(xdg);
    return HomeFolder() + "/.local/share";
}

std::string ConfigurationFolder() {
    if (auto root = Root()) return *root + "/config";
    std::string xdg = Environment("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') return WithoutTrailingSlash(xdg);
    return HomeFolder() + "/.config";
}

std::string ResourcesFolder() {
    {
        std::lock_guard guard(State().mutex);
        if (State().resources) return *State().resources;
    }
    std::string fromEnvironment = Environment("CORVANE_RESOURCES");
    if (!fromEnvironment.empty()) return WithoutTrailingSlash(fromEnvironment);
    const std::string beside = ExecutableFolder() + "/resources";
    if (FileExists(beside)) return beside;
    return ExecutableFolder() + "/../share/corvane-updater";
}

void SetRootForTesting(std::optional<std::string> root) {
    std::lock_guard guard(State().mutex);
    State().root = std::move(root);
}

void SetResourcesFolderForTesting(std::optional<std::string> folder) {
    std::lock_guard guard(State().mutex);
    State().resources = std::move(folder);
}

bool CreateFolderIfMissing(const std::string& path) {
    std::error_code error;
    if (fs::is_directory(path, error)) return true;
    fs::create_directory(path, error);
    return fs::is_directory(path, error);
}

bool FileWrite::NoRoom() const { return !done && (error == ENOSPC || error == EDQUOT); }

FileWrite CreateFolderPath(const std::string& path) {
    std::error_code error;
    fs::create_directories(path, error);
    // Why making it failed, before the look below writes over it.
    const int why = error ? error.value() : 0;
    if (fs::is_directory(path, error)) return {true, 0};
    return {false, why != 0 ? why : error.value()};
}

bool FileExists(const std::string& path) {
    std::error_code error;
    return fs::exists(path, error);
}

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

FileRead ReadRegularFile(const std::string& path, std::size_t limit) {
    FileRead result;
    // Not blocking: a pipe in the file's place must not hold the reader before it is seen to be one.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        result.error = errno;
        struct stat link {};
        const bool missing = result.error == ENOENT && ::lstat(path.c_str(), &link) != 0;
        result.outcome = missing ? FileRead::Outcome::Missing : Failed(result.error);
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.error = errno;
        result.outcome = Failed(result.error);
    } else if (!S_ISREG(info.st_mode)) {
        result.outcome = FileRead::Outcome::NotAFile;
    } else if (static_cast<std::uint64_t>(info.st_size) > limit) {
        result.outcome = FileRead::Outcome::TooLarge;
    } else {
        result.outcome = FileRead::Outcome::Read;
        // The file may grow while it is read: never more than one byte beyond the limit.
        char buffer[65536];
        while (true) {
            const std::size_t room = limit + 1 - result.content.size();
            const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result.error = errno;
                result.outcome = Failed(result.error);
                break;
            }
            if (n == 0) break;
            result.content.append(buffer, static_cast<std::size_t>(n));
            if (result.content.size() > limit) {
                result.outcome = FileRead::Outcome::TooLarge;
                break;
            }
        }
        if (result.outcome != FileRead::Outcome::Read) result.content.clear();
    }
    ::close(fd);
    return result;
}

void SetWriteCallForTesting(WriteCall call) { writeCall.store(call); }

FileWrite WriteFileAtomically(const std::string& path, const std::string& content, unsigned mode) {
    // A link stays a link (a settings file kept with the user's other dotfiles, say): the file it
    // names is replaced, in that file's own folder.
    const auto target = WriteTarget(path);
    if (!target) return {false, ELOOP};
    RemoveLeftoverTemporaries(*target);
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string temporary =
        *target + kTemporaryMark + std::to_string(::getpid()) + "-" + std::to_string(random());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return {false, errno};
    // Held until the file is renamed or removed: a leftover is one that nobody holds.
    ::flock(fd, LOCK_EX);
    // The first failure says why: a full disk may answer the write, the flush or only the close.
    int error = 0;
    const WriteCall call = writeCall.load();
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = call ? call(fd, content.data() + done, content.size() - done)
                               : ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Nothing written without an error: the file system has no room for more.
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename makes it the file, or a crash leaves it empty.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), target->c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return {false, error};
    }
    return {true, 0};
}

FileWrite RemoveRegularFile(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? FileWrite{true, 0} : FileWrite{false, errno};
    if (!S_ISREG(info.st_mode)) return {false, 0};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return {false, errno};
    return {true, 0};
}

FileWrite WriteFileIfChanged(const std::string& path, const std::string& content, unsigned mode) {
    // Compared without waiting: a pipe in the file's place would hold the writer.
    const auto file = ReadRegularFile(path, content.size());
    if (file.outcome == FileRead::Outcome::Read && file.content == content) return {true, 0};
    return WriteFileAtomically(path, content, mode);
}

}  // namespace platform::store
