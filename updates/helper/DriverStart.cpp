/*
 * Picks the driver host to run and turns the current process into it. Choose reads the current
 * link and considers its version only when that is newer than the packaged host's; OpenGuarded
 * then opens the program and checks it, and an update that fails there gives way to
 * ChoosePackaged. The open descriptor travels in the Choice to Exec, so the program is not looked
 * up by path again after the checks. Main logs the choice to stderr and falls back to the packaged
 * host when an update cannot be executed.
 */
#include "updates/helper/DriverStart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "updates/helper/DriverFolder.h"

// POSIX leaves this declaration to the program; Exec passes it on, so the host inherits the
// environment unchanged.
extern char** environ;

namespace DriverStart {
namespace {

using SafeFiles::Fd;

// Opens `file` in the folder `relativeFolder` below `top` when the whole way is guarded for `owner`.
std::optional<Choice> OpenGuarded(int top, const std::string& relativeFolder, const char* file, uid_t owner,
                                  std::string& error) {
    const Fd folder = SafeFiles::OpenFolderChain(top, relativeFolder, {false, owner}, error);
    if (!folder.Valid()) return std::nullopt;
    // O_NOFOLLOW makes a link in place of the program fail here, and the checks below read the
    // open descriptor, so swapping the name afterwards does not change what was checked.
    Fd program(::openat(folder.Get(), file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!program.Valid() || ::fstat(program.Get(), &st) != 0) {
        error = std::string("cannot open ") + file + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
        error = std::string(file) + " is not an executable file";
        return std::nullopt;
    }
    if (!SafeFiles::IsGuarded(st, owner)) {
        error = std::string(file) + " belongs to someone else or others may write to it";
        return std::nullopt;
    }
    Choice choice;
    choice.program = std::move(program);
    return choice;
}

// Drops the leading slash, since OpenFolderChain takes only paths relative to an open folder:
// "/a/b" becomes "a/b".
std::string Relative(const char* absolute) { return std::string(absolute).substr(1); }

// "/a/b/host" gives "a/b"; the file must lie at least one folder below the root, or its own name
// would come back.
std::string FolderOf(const char* absolute) {
    const std::string path = Relative(absolute);
    return path.substr(0, path.rfind('/'));
}

std::optional<Choice> ChoosePackaged(int top, uid_t owner, std::string& error) {
    std::string why;
    auto packaged = OpenGuarded(top, FolderOf(DriverFolder::kPackagedHost),
                                std::strrchr(DriverFolder::kPackagedHost, '/') + 1, owner, why);
    if (!packaged) {
        error = "the packaged driver host is not used: " + why;
        return std::nullopt;
    }
    packaged->path = DriverFolder::kPackagedHost;
    packaged->version = DriverFolder::kPackagedHostVersion;
    return packaged;
}

// Becomes `choice` with the host's arguments; returns only when that fails.
void Exec(Choice& choice, int argc, char** argv, int first) {
    // The first argument is the chosen path, which RestartAndWait later reads from /proc to tell
    // which host runs.
    std::vector<char*> arguments{choice.path.data()};
    for (int i = first; i < argc; ++i)
        arguments.push_back(argv[i]);
    // execveat needs the closing null; with AT_EMPTY_PATH it runs the descriptor itself, not a
    // path.
    arguments.push_back(nullptr);
    ::execveat(choice.program.Get(), "", arguments.data(), environ, AT_EMPTY_PATH);
}

}  // namespace

std::optional<Choice> Choose(const std::string& root, uid_t owner, std::string& notes, std::string& error) {
    const Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.Valid()) {
        error = "cannot open " + root + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string why;
    // No owner is asked for here, as the link only yields a version name; OpenGuarded walks the
    // same folders again with the owner check.
    const Fd drivers = SafeFiles::OpenFolderChain(top.Get(), Relative(DriverFolder::kSystemFolder), {}, why);
    std::array<char, 256> target{};
    const ssize_t length = drivers.Valid() ? ::readlinkat(drivers.Get(), DriverFolder::kCurrentLink,
                                                          target.data(), target.size() - 1)
                                           : -1;
    if (length > 0) {
        // readlinkat writes no terminating zero, so the length bounds the text. A missing link
        // gives -1 and leaves `notes` empty.
        const std::string version(target.data(), static_cast<std::size_t>(length));
        // Comes first, because the text becomes a path component further down.
        if (!DriverFolder::IsSafeVersion(version)) {
            notes = "the current link does not name a version; ";
        } else if (!DriverFolder::IsNewerVersion(version, DriverFolder::kPackagedHostVersion)) {
            notes = "the driver update " + version + " is not newer than the packaged host " +
                    DriverFolder::kPackagedHostVersion + "; ";
        } else if (auto update = OpenGuarded(top.Get(), Relative(DriverFolder::kSystemFolder) + "/" + version,
                                             DriverFolder::kHostExecutable, owner, why)) {
            update->path = std::string(DriverFolder::kSystemFolder) + "/" + version + "/" +
                           DriverFolder::kHostExecutable;
            update->version = version;
            update->isUpdate = true;
            return update;
        } else {
            notes = "the driver update " + version + " is not used: " + why + "; ";
        }
    }
    auto packaged = ChoosePackaged(top.Get(), owner, why);
    if (!packaged) error = why;
    return packaged;
}

std::optional<Choice> ChoosePackaged(const std::string& root, uid_t owner, std::string& error) {
    const Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.Valid()) {
        error = "cannot open " + root + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return ChoosePackaged(top.Get(), owner, error);
}

int Main(int argc, char** argv) {
    std::string root = "/";
    uid_t owner = 0;
    int first = 1;
    // Below a test root the test's own user stands for root.
    if (argc >= 3 && std::strcmp(argv[1], "--root") == 0) {
        root = argv[2];
        owner = ::geteuid();
        // With `--root /t -v` the host receives only `-v`.
        first = 3;
    }
    std::string notes;
    std::string error;
    auto choice = Choose(root, owner, notes, error);
    if (!choice) {
        // Each note ends in "; ", so the reason the update was passed over runs straight into the
        // error.
        std::fprintf(stderr, "corvane-driver-start: %s%s\n", notes.c_str(), error.c_str());
        return 1;
    }
    std::fprintf(stderr, "corvane-driver-start: %sstarting %s %s (%s)\n", notes.c_str(),
                 choice->isUpdate ? "the driver update" : "the packaged driver host", choice->version.c_str(),
                 choice->path.c_str());
    Exec(*choice, argc, argv, first);
    std::fprintf(stderr, "corvane-driver-start: cannot start %s: %s\n", choice->path.c_str(),
                 std::strerror(errno));
    // A packaged host that failed to execute has no substitute, so only an update goes on.
    if (!choice->isUpdate) return 1;
    // An update that cannot run must not leave the headsets without a host, nor the unit restarting in
    // a loop: the packaged host serves until a good update is installed.
    auto packaged = ChoosePackaged(root, owner, error);
    if (!packaged) {
        std::fprintf(stderr, "corvane-driver-start: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "corvane-driver-start: starting the packaged driver host %s (%s) instead\n",
                 packaged->version.c_str(), packaged->path.c_str());
    Exec(*packaged, argc, argv, first);
    std::fprintf(stderr, "corvane-driver-start: cannot start %s: %s\n", packaged->path.c_str(),
                 std::strerror(errno));
    return 1;
}

}  // namespace DriverStart
