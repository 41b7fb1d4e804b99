// Fuzzes the driver archive unpacker with what the network may deliver: whatever the bytes, it ends,
// writes nothing but plain files and folders inside its folder, keeps to its limits, and leaves nothing
// of an archive it refuses.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/fuzz/FuzzSupport.h"
#include "updates/helper/DriverArchive.h"
#include "updates/helper/SafeFiles.h"

namespace {

namespace fs = std::filesystem;

// Made on the first call and shared by every later input in the process. The entry point counts on
// finding it empty, so each input has to take away what it put there.
const std::string& Workspace() {
    static const std::string path = [] {
        const char* base = std::getenv("TMPDIR");
        // mkdtemp overwrites the six X characters in place, so the string must be writable and
        // holds the real path afterwards.
        std::string name =
            std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/driver_archive_fuzz.XXXXXX";
        fuzz::Check(::mkdtemp(name.data()) != nullptr, "mkdtemp");
        return name;
    }();
    return path;
}

struct Tree {
    std::size_t entries = 0;
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
};

Tree Walk(const fs::path& folder) {
    Tree tree;
    std::error_code error;
    // A failed step ends the loop just as the last entry does; only the check of `error` after the
    // loop tells a broken walk from a complete one.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // Looks at the entry itself rather than at what it points to, so a symbolic link to a
        // plain file still fails the check below.
        const auto status = it->symlink_status(error);
        fuzz::Check(!error, "status of an unpacked entry");
        fuzz::Check(fs::is_regular_file(status) || fs::is_directory(status), "only plain files and folders");
        if (fs::is_regular_file(status)) {
            tree.bytes += it->file_size(error);
            ++tree.files;
        }
        ++tree.entries;
    }
    fuzz::Check(!error, "walk of the unpacked tree");
    return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& workspace = Workspace();
    const SafeFiles::Fd archive(::memfd_create("archive", MFD_CLOEXEC));
    fuzz::Check(archive.Valid(), "memfd");
    // One write may take only part of the bytes. The loop leaves the file offset at the end of the
    // archive, and Unpack gets the descriptor in that state.
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = ::write(archive.Get(), data + done, size - done);
        fuzz::Check(put > 0, "write of the archive");
        done += static_cast<std::size_t>(put);
    }
    const SafeFiles::Fd top(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // mkdirat fails if "out" is still there, so this also depends on the removal at the end of the
    // previous input.
    fuzz::Check(top.Valid() && ::mkdirat(top.Get(), "out", 0700) == 0, "the unpack folder");
    const SafeFiles::Fd out = SafeFiles::OpenFolderAt(top.Get(), "out");

    DriverArchive::Limits limits;
    limits.maxBytes = 1 << 20;
    limits.maxEntries = 64;
    std::string reason;
    const auto result = DriverArchive::Unpack(archive.Get(), out.Get(), reason, limits);

    const Tree tree = Walk(workspace + "/out");
    if (result == DriverArchive::Result::Unpacked) {
        fuzz::Check(tree.bytes <= limits.maxBytes, "the byte limit");
        // Folders are not held against the limit here: 64 files in 10 folders make 74 entries and
        // pass.
        fuzz::Check(tree.files <= limits.maxEntries, "the entry limit");
    } else {
        fuzz::Check(!reason.empty(), "a reason for a refusal");
        // The walk does not count its starting folder, so an empty "out" may remain after a
        // refusal.
        fuzz::Check(tree.entries == 0, "nothing of a refused archive stays");
    }
    std::size_t beside = 0;
    std::error_code error;
    // Not recursive: "out" counts as one whatever it holds.
    for (fs::directory_iterator it(workspace, error), end; !error && it != end; it.increment(error))
        ++beside;
    fuzz::Check(beside == 1, "nothing is written beside the unpack folder");
    fuzz::Check(SafeFiles::RemoveTreeAt(top.Get(), "out"), "removal of the unpack folder");
    return 0;
}
