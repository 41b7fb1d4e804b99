/*
 * Installs a driver update into the system driver folder and has the driver host restarted,
 * undoing the change when the restart fails. Main settles whose rights apply and which root is
 * used, then calls Install, which runs InstallInto: check the request, open the caller's archive,
 * lock the folder, then drive an Installation through Stage and PutInPlace. Until PutInPlace, the
 * work happens in a staging folder beside the versions, so that going live takes only renames on
 * one file system. Failures travel up as an Outcome, whose code becomes the return value and whose
 * text is printed by Main.
 */
#include "updates/helper/DriverHelper.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "updates/helper/DriverArchive.h"
#include "updates/helper/DriverFolder.h"
#include "updates/helper/HostRestart.h"
#include "updates/helper/SafeFiles.h"
#include "updates/helper/Sha256.h"

namespace DriverHelper {
namespace {

using SafeFiles::Fd;

// A driver archive is a few megabytes; this only stops a hostile or broken one.
constexpr std::uint64_t kMaxArchiveBytes = 256ull << 20;
constexpr const char* kStagedArchive = "driver.zip";
constexpr const char* kUnpacked = "unpacked";
constexpr const char* kNewLink = ".current-new";

// `error` stays empty on success, so callers decide by `code` alone.
struct Outcome {
    int code = kSucceeded;
    std::string error;
};

// Appends the system's text for errno when it is not zero. Code that fails for a reason of its own
// has to set errno to 0 first, or the message would end with the cause of some earlier, unrelated
// call.
Outcome Fail(int code, std::string what) {
    if (errno != 0) what += ": " + std::string(std::strerror(errno));
    return {code, std::move(what)};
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
    // symlinkat does not overwrite, hence the unlink before it: a temporary link left by an
    // interrupted run would otherwise make each later switch fail with EEXIST.
    if (::symlinkat(version.c_str(), folder, kNewLink) != 0) return false;
    if (::renameat(folder, kNewLink, folder, DriverFolder::kCurrentLink) != 0) {
        // The unlink may set errno itself, and the caller's Fail is to report why the rename
        // failed.
        const int saved = errno;
        ::unlinkat(folder, kNewLink, 0);
        errno = saved;
        return false;
    }
    return true;
}

// Swaps `fromName` in `from` with `toName` in `to`, or moves it there when `toName` does not exist.
// True with `exchanged` set when something stood there: it is then at `fromName`.
bool MoveIntoPlace(int from, const char* fromName, int to, const char* toName, bool& exchanged) {
    exchanged = false;
    // The plain move comes first and refuses to overwrite, so EEXIST is the sign that an exchange
    // is needed. Errors other than EEXIST, EINVAL and ENOSYS end the attempt, with errno left for
    // the caller's message.
    if (::renameat2(from, fromName, to, toName, RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST && ::renameat2(from, fromName, to, toName, RENAME_EXCHANGE) == 0) {
        exchanged = true;
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without atomic exchange: the old one goes aside first.
    const std::string aside = std::string(fromName) + ".aside";
    // Clears what an earlier fallback may have left under this name; a folder that is not empty
    // would block the rename onto it.
    SafeFiles::RemoveTreeAt(from, aside.c_str());
    if (::renameat(to, toName, from, aside.c_str()) == 0) {
        exchanged = true;
    } else if (errno != ENOENT) {
        return false;
    }
    if (::renameat(from, fromName, to, toName) != 0) return false;
    // Brings the old one from its side name to `fromName`, so both ways end alike and a second
    // call with the same arguments swaps the two back, which Restore relies on.
    return !exchanged || ::renameat(from, aside.c_str(), from, fromName) == 0;
}

// Opens the archive the caller named: an absolute path of plain names, no link anywhere on it, a plain
// file of the caller's own.
Outcome OpenArchive(const Request& request, Fd& archive, std::uint64_t& size) {
    errno = 0;
    const std::string& path = request.archive;
    if (path.size() < 2 || path.front() != '/' || !SafeFiles::IsPlainRelativePath(path.substr(1)))
        return Fail(kUsage, "the archive must be an absolute path of plain names: " + path);
    const std::size_t slash = path.rfind('/');
    const Fd top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string error;
    // For "/home/u/d.zip" the last slash is at 7, so the chain opened is "home/u". An archive
    // directly below "/" has no chain to walk and gets a duplicate of `top`.
    const Fd folder = slash == 0
                          ? Fd(::fcntl(top.Get(), F_DUPFD_CLOEXEC, 0))
                          : SafeFiles::OpenFolderChain(top.Get(), path.substr(1, slash - 1), {}, error);
    if (!folder.Valid()) return {kRefused, "the archive's folder: " + error};
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; what kind of file it is
    // gets checked afterwards on the open descriptor, so the checks and the later reading concern
    // the same file.
    archive =
        Fd(::openat(folder.Get(), path.c_str() + slash + 1, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!archive.Valid()) return Fail(kRefused, "cannot open the archive " + path);
    struct stat st {};
    if (::fstat(archive.Get(), &st) != 0) return Fail(kRefused, "cannot read the archive " + path);
    errno = 0;
    if (!S_ISREG(st.st_mode)) return Fail(kRefused, "the archive is not a plain file");
    // The helper may run with more rights than the caller, so being able to open the file says
    // nothing about whether the caller could; ownership is compared with the user who asked.
    if (st.st_uid != request.caller)
        return Fail(kRefused, "the archive does not belong to the user who asked");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxArchiveBytes)
        return Fail(kRefused, "the archive is larger than " + std::to_string(kMaxArchiveBytes) + " bytes");
    size = static_cast<std::uint64_t>(st.st_size);
    return {};
}

// Copies the archive into the staging folder and checks the copy against the digest; what is
// unpacked later is this copy, which only the owner of the system folder can change.
Outcome StageArchive(int archive, int staging, const std::string& expected, Fd& staged) {
    errno = 0;
    // O_EXCL demands a new file, which holds because Stage has just created the staging folder
    // empty. It is opened for reading too, as the unpacking reads from this same descriptor.
    staged = Fd(::openat(staging, kStagedArchive, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!staged.Valid()) return Fail(kCopyFailed, "cannot create the staged archive");
    Sha256 digest;
    std::uint64_t copied = 0;
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = ::read(archive, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Fail(kRefused, "cannot read the archive");
        if (got == 0) break;
        copied += static_cast<std::uint64_t>(got);
        // Counted again although OpenArchive checked the size: the file still belongs to the
        // caller and can grow while it is being copied.
        if (copied > kMaxArchiveBytes) {
            errno = 0;
            return Fail(kRefused,
                        "the archive is larger than " + std::to_string(kMaxArchiveBytes) + " bytes");
        }
        // The digest takes the bytes from the buffer that is written to the copy. Reading the
        // caller's file a second time for it could yield other content than what was staged.
        digest.Update(buffer.data(), static_cast<std::size_t>(got));
        // write may take fewer bytes than offered, so the rest is offered again from where it
        // stopped.
        for (ssize_t written = 0; written < got;) {
            const ssize_t put =
                ::write(staged.Get(), buffer.data() + written, static_cast<std::size_t>(got - written));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return Fail(kCopyFailed, "cannot write the staged archive");
            written += put;
        }
    }
    if (::fsync(staged.Get()) != 0) return Fail(kCopyFailed, "cannot write the staged archive");
    errno = 0;
    if (digest.HexDigest() != expected)
        return Fail(kRefused, "the archive is not the one the application downloaded");
    return {};
}

// Makes the unpacked "ZyrUSBDriver/" folder what an installed version is: its host program
// executable, the driver's name recorded, nothing writable but by the owner.
Outcome Prepare(int tree, const std::string& name) {
    errno = 0;
    struct stat st {};
    // Looked up without following links, so a link under the host's name counts as no program.
    // This has to come before the fchmodat below, which would follow a link and change the mode of
    // its target.
    if (::fstatat(tree, DriverFolder::kHostExecutable, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        errno = 0;
        return Fail(kRefused,
                    std::string("the driver holds no ") + DriverFolder::kHostExecutable + " program");
    }
    if (::fchmodat(tree, DriverFolder::kHostExecutable, 0755, 0) != 0)
        return Fail(kCopyFailed, "cannot make the driver host executable");
    // The archive may bring an entry of this name, even a folder; it has to go, or the O_EXCL
    // below would fail.
    if (!SafeFiles::RemoveTreeAt(tree, DriverFolder::kDriverNameFile))
        return Fail(kCopyFailed, "cannot record the driver's name");
    const Fd nameFile(::openat(tree, DriverFolder::kDriverNameFile,
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // At most 200 bytes of name and the newline, which fits the 256 byte buffer ReadCurrent reads
    // it back with.
    const std::string line = name + "\n";
    // The modes are set explicitly because the umask can take bits from the 0644 asked for at
    // creation, and so that others can enter the folder and read the name. Both syncs come before
    // the folder is moved into place.
    if (!nameFile.Valid() ||
        ::write(nameFile.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fchmod(nameFile.Get(), 0644) != 0 || ::fsync(nameFile.Get()) != 0 || ::fchmod(tree, 0755) != 0 ||
        ::fsync(tree) != 0)
        return Fail(kCopyFailed, "cannot record the driver's name");
    return {};
}

Outcome CheckRequest(const Request& request) {
    errno = 0;
    // This check comes first because the version later names folders and is the link's target, and
    // because IsNewerVersion expects versions that passed it.
    if (!DriverFolder::IsSafeVersion(request.version))
        return Fail(kUsage, "not a version: " + request.version);
    if (!DriverFolder::IsSafeDriverName(request.name)) return Fail(kUsage, "not a driver name");
    if (!Sha256::IsHexDigest(request.sha256)) return Fail(kUsage, "not a SHA-256 digest: " + request.sha256);
    // The start program would pass over such a version for the packaged host: installed, it would be
    // reported and pointed at while another host runs.
    if (!DriverFolder::IsNewerVersion(request.version, DriverFolder::kPackagedHostVersion))
        return Fail(kRefused, "the driver update " + request.version +
                                  " is not newer than the packaged host " +
                                  DriverFolder::kPackagedHostVersion);
    return {};
}

// One installation's steps and what is needed to undo them. Stage comes first, then PutInPlace,
// and Restore only after the new version was moved in. A replaced version lies in the staging
// folder until the destructor removes it, so Restore has to run while the object lives. The
// request and the folder descriptor are borrowed and must outlive it.
class Installation {
  public:
    Installation(const Request& request, int folder) : request_(request), folder_(folder) {}
    ~Installation() {
        if (staging_.Valid()) SafeFiles::RemoveTreeAt(folder_, stagingName_.c_str());
    }

    Outcome Stage(int archive) {
        errno = 0;
        // A version cannot start with ".", so ".staging-2.1" never meets a version's folder. The
        // fixed name lets a new attempt at the same version clear what an interrupted one left.
        stagingName_ = ".staging-" + request_.version;
        if (!SafeFiles::RemoveTreeAt(folder_, stagingName_.c_str()))
            return Fail(kCopyFailed, "cannot clear " + stagingName_);
        if (::mkdirat(folder_, stagingName_.c_str(), 0700) != 0)
            return Fail(kCopyFailed, "cannot create " + stagingName_);
        staging_ = SafeFiles::OpenFolderAt(folder_, stagingName_.c_str());
        if (!staging_.Valid()) return Fail(kCopyFailed, "cannot open " + stagingName_);

        Fd staged;
        if (Outcome staging = StageArchive(archive, staging_.Get(), request_.sha256, staged);
            staging.code != kSucceeded)
            return staging;
        errno = 0;
        // A folder of its own keeps the archive's entries apart from the staged copy of the
        // archive.
        if (::mkdirat(staging_.Get(), kUnpacked, 0700) != 0)
            return Fail(kCopyFailed, "cannot create the unpack folder");
        unpacked_ = SafeFiles::OpenFolderAt(staging_.Get(), kUnpacked);
        if (!unpacked_.Valid()) return Fail(kCopyFailed, "cannot open the unpack folder");
        std::string reason;
        if (DriverArchive::Unpack(staged.Get(), unpacked_.Get(), reason) != DriverArchive::Result::Unpacked)
            return {kRefused, "the archive is refused: " + reason};
        const Fd tree = SafeFiles::OpenFolderAt(unpacked_.Get(), DriverFolder::kArchiveFolder);
        if (!tree.Valid())
            return Fail(kRefused,
                        std::string("the archive holds no ") + DriverFolder::kArchiveFolder + " folder");
        return Prepare(tree.Get(), request_.name);
    }

    Outcome PutInPlace() {
        errno = 0;
        // Has to be read before the switch below, after which the link names the new version.
        previous_ = ReadLinkAt(folder_, DriverFolder::kCurrentLink);
        if (!MoveIntoPlace(unpacked_.Get(), DriverFolder::kArchiveFolder, folder_, request_.version.c_str(),
                           replaced_))
            return Fail(kCopyFailed, "cannot put version " + request_.version + " in place");
        if (!PointCurrentAt(folder_, request_.version)) {
            // The message is built before Restore, whose own calls may change errno.
            const Outcome failed = Fail(kCopyFailed, "cannot switch the current link");
            Restore();
            return failed;
        }
        ::fsync(folder_);
        return {};
    }

    // Back to the version and the current link that were there before.
    void Restore() {
        bool exchanged = false;
        // With a replaced version the same move runs again and swaps the old folder back in,
        // leaving the new one in staging for the destructor. Without one, the version's folder did
        // not exist before and is removed.
        if (replaced_) {
            MoveIntoPlace(unpacked_.Get(), DriverFolder::kArchiveFolder, folder_, request_.version.c_str(),
                          exchanged);
        } else {
            SafeFiles::RemoveTreeAt(folder_, request_.version.c_str());
        }
        // No earlier link means no update was installed, so the link is removed instead of pointed
        // elsewhere.
        if (previous_) {
            PointCurrentAt(folder_, *previous_);
        } else {
            ::unlinkat(folder_, DriverFolder::kCurrentLink, 0);
        }
        ::fsync(folder_);
    }

  private:
    const Request& request_;
    int folder_;
    std::string stagingName_;
    Fd staging_;
    Fd unpacked_;
    // Target of the current link before the switch; none when there was no link to read.
    std::optional<std::string> previous_;
    // Set when a folder of the same version stood there and was swapped out.
    bool replaced_ = false;
};

Outcome InstallInto(const std::string& root, uid_t owner, const Request& request, const Restart& restart) {
    // The request and the archive are checked before the system folder is opened, so a refusal
    // here leaves that folder untouched.
    if (Outcome checked = CheckRequest(request); checked.code != kSucceeded) return checked;
    Fd archive;
    std::uint64_t size = 0;
    if (Outcome opened = OpenArchive(request, archive, size); opened.code != kSucceeded) return opened;

    errno = 0;
    const Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.Valid()) return Fail(kCopyFailed, "cannot open " + root);
    std::string error;
    const std::string relative = std::string(DriverFolder::kSystemFolder).substr(1);
    const Fd folder = SafeFiles::OpenFolderChain(top.Get(), relative, {true, owner}, error);
    if (!folder.Valid()) return {kRefused, "the system driver folder: " + error};
    // One installation at a time, whoever started it.
    if (::flock(folder.Get(), LOCK_EX) != 0) return Fail(kCopyFailed, "cannot lock the system driver folder");

    // Declared after `folder`, so it is destroyed first: the staging folder is removed while the
    // descriptor is still open and the lock, which ends with it, still held.
    Installation installation(request, folder.Get());
    if (Outcome staged = installation.Stage(archive.Get()); staged.code != kSucceeded) return staged;
    if (Outcome placed = installation.PutInPlace(); placed.code != kSucceeded) return placed;
    if (!restart) return {};

    std::string restartError;
    // Built without `root`, because Main passes a restart function only with pkexec, where the
    // root is "/".
    const std::string host = std::string(DriverFolder::kSystemFolder) + "/" + request.version + "/" +
                             DriverFolder::kHostExecutable;
    if (restart(host, restartError)) return {};
    installation.Restore();
    std::string again;
    // No host is named this time, as the one to run is whatever the restored folder and link lead
    // to. The result stays kRestartFailed even when this works, since the update was not
    // installed; only the message differs.
    const bool back = restart({}, again);
    errno = 0;
    return Fail(kRestartFailed,
                restartError + (back ? "; the previous driver host runs again"
                                     : "; the previous driver host did not come back: " + again));
}

}  // namespace

int Install(const std::string& root, uid_t owner, const Request& request, const Restart& restart,
            std::string& error) {
    Outcome outcome = InstallInto(root, owner, request, restart);
    error = std::move(outcome.error);
    return outcome.code;
}

namespace {

// Whether `path` names the root of the system the helper runs on ("/", "//", "/usr/..", a link to it).
bool IsSystemRoot(const std::string& path) {
    // Device and inode together identify a folder however its path is spelled. A path that cannot
    // be looked up gives false, and an installation then fails on opening it.
    struct stat named {};
    struct stat system {};
    return ::stat(path.c_str(), &named) == 0 && ::stat("/", &system) == 0 && named.st_dev == system.st_dev &&
           named.st_ino == system.st_ino;
}

}  // namespace

std::optional<uid_t> ParseUid(const std::string& text) {
    // Ten digits are enough for each 32-bit value and cannot overflow the 64-bit sum, so the loop
    // needs no overflow check.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The highest value is the one system calls such as chown take as "no user", so with a 32-bit
    // uid_t 4294967294 is the last one accepted.
    if (value >= static_cast<uid_t>(-1)) return std::nullopt;
    return static_cast<uid_t>(value);
}

int Main(const std::vector<std::string>& arguments, const Invocation& invocation, std::ostream& errors) {
    constexpr const char* kUsageText =
        "usage: corvane-driver-helper [--root <folder>] install <archive> <driver-name> <version> <sha256>\n"
        "       corvane-driver-helper [--root <folder>] restart\n"
        "Through pkexec it works on the system driver folder; started directly it needs --root.\n";
    std::size_t next = 0;
    std::optional<std::string> root;
    // Recognised only as the first argument and with a value after it; a lone "--root" stays among
    // the arguments and ends in a usage error.
    if (arguments.size() >= 2 && arguments[0] == "--root") {
        root = arguments[1];
        next = 2;
    }
    const bool privileged = invocation.pkexecCaller.has_value();
    // This and the next check leave exactly two ways to run: through pkexec on "/", or directly on
    // a folder the caller names. A root given with administrator rights would let the caller
    // choose where those rights are used.
    if (root && privileged) {
        errors << "corvane-driver-helper: --root is not accepted with administrator rights\n";
        return kUsage;
    }
    if (!root && !privileged) {
        errors << "corvane-driver-helper: started directly, it needs --root <folder>\n" << kUsageText;
        return kUsage;
    }
    if (root && (root->empty() || root->front() != '/')) {
        errors << "corvane-driver-helper: --root must be an absolute path\n";
        return kUsage;
    }
    // Below a test root nothing runs and nothing restarts: the system's own root is no test root.
    if (root && IsSystemRoot(*root)) {
        errors << "corvane-driver-helper: --root " << *root
               << " is the system itself, whose driver folder and host it works on only through pkexec\n";
        return kRefused;
    }
    const std::vector<std::string> rest(arguments.begin() + static_cast<std::ptrdiff_t>(next),
                                        arguments.end());
    // An empty function stands for "nothing to restart"; InstallInto and the restart command below
    // both test for it.
    const Restart restart = privileged ? Restart([](const std::string& host, std::string& error) {
        return HostRestart::RestartAndWait(HostRestart::HostUnit(), error, host);
    })
                                       : Restart();

    if (rest.size() == 5 && rest[0] == "install") {
        // The fields are filled by position, in the order of the usage text, with the asking user
        // last: the one pkexec reports, not the one the helper runs as.
        Request request{rest[1], rest[2], rest[3], rest[4],
                        privileged ? *invocation.pkexecCaller : invocation.user};
        std::string error;
        // Who must own the system folder, as opposed to who owns the archive: root through pkexec,
        // otherwise the user the helper runs as.
        const uid_t owner = privileged ? 0 : invocation.effectiveUser;
        const int code = Install(root.value_or("/"), owner, request, restart, error);
        if (code != kSucceeded) errors << "corvane-driver-helper: " << error << "\n";
        return code;
    }
    if (rest.size() == 1 && rest[0] == "restart") {
        if (!restart) return kSucceeded;  // nothing runs below a test root
        std::string error;
        if (restart({}, error)) return kSucceeded;
        errors << "corvane-driver-helper: " << error << "\n";
        return kRestartFailed;
    }
    errors << kUsageText;
    return kUsage;
}

}  // namespace DriverHelper
