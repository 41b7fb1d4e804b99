#include "updates/helper/DriverHelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/system/PrivilegedRunner.h"
#include "updates/helper/DriverFolder.h"

namespace DriverHelper {
namespace {

// A driver host is a few megabytes; these bounds only stop a hostile or broken folder.
constexpr std::uint64_t kMaxBytes = 256ull << 20;
constexpr std::size_t kMaxEntries = 10000;
constexpr int kMaxDepth = 16;
constexpr const char* kNewLink = ".current-new";

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

struct Outcome {
    int code = kSucceeded;
    std::string error;
};

Outcome Fail(int code, std::string what) {
    if (errno != 0) what += ": " + std::string(std::strerror(errno));
    return {code, std::move(what)};
}

int OpenFolderAt(int at, const char* name) {
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes `name` in `at`, a folder with everything in it; links are removed, never followed.
bool RemoveTreeAt(int at, const char* name, int depth = 0) {
    struct stat st {};
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(at, name, 0) == 0;
    if (depth > kMaxDepth) return false;
    const int fd = OpenFolderAt(at, name);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool removed = true;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        removed = RemoveTreeAt(::dirfd(dir), entry->d_name, depth + 1) && removed;
    }
    ::closedir(dir);
    return removed && ::unlinkat(at, name, AT_REMOVEDIR) == 0;
}

struct Budget {
    std::uint64_t bytes = 0;
    std::size_t entries = 0;
};

Outcome CopyFile(int from, const char* name, int to, Budget& budget) {
    Fd in(::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return Fail(kCopyFailed, std::string("cannot open ") + name);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = 0;
        return Fail(kRefused, std::string("not a plain file: ") + name);
    }
    Fd out(::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return Fail(kCopyFailed, std::string("cannot create ") + name);
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Fail(kCopyFailed, std::string("cannot read ") + name);
        if (got == 0) break;
        budget.bytes += static_cast<std::uint64_t>(got);
        if (budget.bytes > kMaxBytes) {
            errno = 0;
            return Fail(kRefused, "the driver is larger than " + std::to_string(kMaxBytes) + " bytes");
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t put =
                ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(got - written));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return Fail(kCopyFailed, std::string("cannot write ") + name);
            written += put;
        }
    }
    const mode_t mode = (st.st_mode & 0111) != 0 ? 0755 : 0644;
    if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0)
        return Fail(kCopyFailed, std::string("cannot finish ") + name);
    return {};
}

// Copies the folder `from` into the folder `to`: plain files and folders only.
Outcome CopyTree(int from, int to, int depth, Budget& budget) {
    if (depth > kMaxDepth) {
        errno = 0;
        return Fail(kRefused, "the driver's folders are nested too deep");
    }
    const int listed = ::dup(from);
    DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
    if (dir == nullptr) {
        if (listed >= 0) ::close(listed);
        return Fail(kCopyFailed, "cannot list a folder of the driver");
    }
    Outcome outcome;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (++budget.entries > kMaxEntries) {
            errno = 0;
            outcome = Fail(kRefused, "the driver holds too many files");
            break;
        }
        struct stat st {};
        if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            outcome = Fail(kCopyFailed, std::string("cannot read ") + name);
            break;
        }
        if (S_ISREG(st.st_mode)) {
            outcome = CopyFile(from, name, to, budget);
        } else if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(to, name, 0700) != 0) {
                outcome = Fail(kCopyFailed, std::string("cannot create ") + name);
                break;
            }
            Fd source(OpenFolderAt(from, name));
            Fd target(OpenFolderAt(to, name));
            if (!source.valid() || !target.valid()) {
                outcome = Fail(kCopyFailed, std::string("cannot open ") + name);
                break;
            }
            outcome = CopyTree(source.get(), target.get(), depth + 1, budget);
            if (outcome.code == kSucceeded && ::fchmod(target.get(), 0755) != 0)
                outcome = Fail(kCopyFailed, std::string("cannot finish ") + name);
        } else {
            errno = 0;
            outcome = Fail(kRefused, std::string("not a plain file or folder: ") + name);
        }
        if (outcome.code != kSucceeded) break;
    }
    ::closedir(dir);
    return outcome;
}

// Creates `path` and its missing parents (mode 0755).
bool CreateFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

std::optional<std::string> ReadLinkAt(int at, const char* name) {
    std::array<char, 256> target{};
    const ssize_t length = ::readlinkat(at, name, target.data(), target.size() - 1);
    if (length <= 0) return std::nullopt;
    return std::string(target.data(), static_cast<std::size_t>(length));
}

// Points the current link at `version` in one rename, so the host's unit never sees it missing.
bool PointCurrentAt(int folder, const std::string& version) {
    ::unlinkat(folder, kNewLink, 0);
    if (::symlinkat(version.c_str(), folder, kNewLink) != 0) return false;
    if (::renameat(folder, kNewLink, folder, DriverFolder::kCurrentLink) != 0) {
        const int saved = errno;
        ::unlinkat(folder, kNewLink, 0);
        errno = saved;
        return false;
    }
    return true;
}

// Puts the staged folder in place of `version`, whether or not that version is installed already.
bool SwapIntoPlace(int folder, const std::string& staging, const std::string& version) {
    if (::renameat2(folder, staging.c_str(), folder, version.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST &&
        ::renameat2(folder, staging.c_str(), folder, version.c_str(), RENAME_EXCHANGE) == 0) {
        RemoveTreeAt(folder, staging.c_str());  // the version that was there before
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without atomic exchange: move the old version aside first.
    const std::string old = ".old-" + version;
    RemoveTreeAt(folder, old.c_str());
    if (::renameat(folder, version.c_str(), folder, old.c_str()) != 0 && errno != ENOENT) return false;
    if (::renameat(folder, staging.c_str(), folder, version.c_str()) != 0) return false;
    RemoveTreeAt(folder, old.c_str());
    return true;
}

Outcome InstallInto(const std::string& root, const std::string& source, const std::string& name,
                    const std::string& version, const Restart& restart) {
    errno = 0;
    if (!DriverFolder::IsSafeVersion(version)) return Fail(kUsage, "not a version: " + version);
    if (!DriverFolder::IsSafeDriverName(name)) return Fail(kUsage, "not a driver name");
    if (source.empty() || source.front() != '/')
        return Fail(kUsage, "the driver folder must be an absolute path");

    Fd unpacked(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!unpacked.valid()) return Fail(kRefused, "cannot open " + source);
    Fd top(OpenFolderAt(unpacked.get(), DriverFolder::kArchiveFolder));
    if (!top.valid()) return Fail(kRefused, source + " holds no " + DriverFolder::kArchiveFolder + " folder");

    const std::string systemFolder = DriverFolder::Path(root);
    if (!CreateFolders(systemFolder)) return Fail(kCopyFailed, "cannot create " + systemFolder);
    Fd folder(::open(systemFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return Fail(kCopyFailed, "cannot open " + systemFolder);

    const std::string staging = ".staging-" + version;
    if (!RemoveTreeAt(folder.get(), staging.c_str())) return Fail(kCopyFailed, "cannot clear " + staging);
    if (::mkdirat(folder.get(), staging.c_str(), 0700) != 0)
        return Fail(kCopyFailed, "cannot create " + staging);
    Fd staged(OpenFolderAt(folder.get(), staging.c_str()));
    Budget budget;
    Outcome outcome = staged.valid() ? CopyTree(top.get(), staged.get(), 0, budget)
                                     : Fail(kCopyFailed, "cannot open " + staging);
    if (outcome.code == kSucceeded) {
        struct stat st {};
        errno = 0;
        if (::fstatat(staged.get(), DriverFolder::kHostExecutable, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            outcome = Fail(kRefused,
                           std::string("the driver holds no ") + DriverFolder::kHostExecutable + " program");
        } else if (::fchmodat(staged.get(), DriverFolder::kHostExecutable, 0755, 0) != 0) {
            outcome = Fail(kCopyFailed, "cannot make the driver host executable");
        }
    }
    if (outcome.code == kSucceeded) {
        ::unlinkat(staged.get(), DriverFolder::kDriverNameFile, 0);
        Fd nameFile(::openat(staged.get(), DriverFolder::kDriverNameFile,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        const std::string line = name + "\n";
        if (!nameFile.valid() ||
            ::write(nameFile.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            ::fchmod(nameFile.get(), 0644) != 0 || ::fsync(nameFile.get()) != 0 ||
            ::fchmod(staged.get(), 0755) != 0 || ::fsync(staged.get()) != 0)
            outcome = Fail(kCopyFailed, "cannot record the driver's name");
    }
    if (outcome.code != kSucceeded) {
        RemoveTreeAt(folder.get(), staging.c_str());
        return outcome;
    }

    const auto previous = ReadLinkAt(folder.get(), DriverFolder::kCurrentLink);
    if (!SwapIntoPlace(folder.get(), staging, version)) {
        outcome = Fail(kCopyFailed, "cannot put version " + version + " in place");
        RemoveTreeAt(folder.get(), staging.c_str());
        return outcome;
    }
    if (!PointCurrentAt(folder.get(), version)) return Fail(kCopyFailed, "cannot switch the current link");
    ::fsync(folder.get());
    if (!restart) return {};

    std::string restartError;
    if (restart(restartError)) return {};
    // Back to what ran before, so a broken build does not stay current.
    if (previous && *previous != version) {
        PointCurrentAt(folder.get(), *previous);
    } else if (!previous) {
        ::unlinkat(folder.get(), DriverFolder::kCurrentLink, 0);
    }
    std::string ignored;
    restart(ignored);
    errno = 0;
    return Fail(kRestartFailed, "the driver host did not restart: " + restartError);
}

}  // namespace

int Install(const std::string& root, const std::string& source, const std::string& name,
            const std::string& version, const Restart& restart, std::string& error) {
    Outcome outcome = InstallInto(root, source, name, version, restart);
    error = std::move(outcome.error);
    return outcome.code;
}

bool RestartHostUnit(std::string& error) {
    for (const char* systemctl : {"/usr/bin/systemctl", "/bin/systemctl"}) {
        if (::access(systemctl, X_OK) != 0) continue;
        const auto result =
            platform::system::RunProgram(systemctl, {"systemctl", "restart", DriverFolder::kHostUnit});
        if (result.succeeded) return true;
        const auto output = result.errorInfo.find("output");
        error = result.errorInfo.at("message") +
                (output != result.errorInfo.end() ? ": " + output->second : std::string());
        return false;
    }
    error = "systemctl is missing";
    return false;
}

int Main(const std::vector<std::string>& arguments, bool startedByPkexec, std::ostream& errors) {
    constexpr const char* kUsageText =
        "usage: corvane-driver-helper [--root <folder>] install <unpacked-archive-folder> <driver-name> "
        "<version>\n"
        "       corvane-driver-helper [--root <folder>] restart\n"
        "Through pkexec it works on the system driver folder; started directly it needs --root.\n";
    std::size_t next = 0;
    std::optional<std::string> root;
    if (arguments.size() >= 2 && arguments[0] == "--root") {
        root = arguments[1];
        next = 2;
    }
    if (root && startedByPkexec) {
        errors << "corvane-driver-helper: --root is not accepted with administrator rights\n";
        return kUsage;
    }
    if (!root && !startedByPkexec) {
        errors << "corvane-driver-helper: started directly, it needs --root <folder>\n" << kUsageText;
        return kUsage;
    }
    if (root && (root->empty() || root->front() != '/')) {
        errors << "corvane-driver-helper: --root must be an absolute path\n";
        return kUsage;
    }
    const std::vector<std::string> rest(arguments.begin() + static_cast<std::ptrdiff_t>(next),
                                        arguments.end());
    const Restart restart = startedByPkexec ? Restart(RestartHostUnit) : Restart();

    if (rest.size() == 4 && rest[0] == "install") {
        std::string error;
        const int code = Install(root.value_or("/"), rest[1], rest[2], rest[3], restart, error);
        if (code != kSucceeded) errors << "corvane-driver-helper: " << error << "\n";
        return code;
    }
    if (rest.size() == 1 && rest[0] == "restart") {
        if (!restart) return kSucceeded;  // nothing runs below a test root
        std::string error;
        if (restart(error)) return kSucceeded;
        errors << "corvane-driver-helper: the driver host did not restart: " << error << "\n";
        return kRestartFailed;
    }
    errors << kUsageText;
    return kUsage;
}

}  // namespace DriverHelper
