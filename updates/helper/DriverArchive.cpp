/*
 * Unpacks a zip archive into an open folder, with minizip reading through callbacks over a file
 * descriptor. Unpack walks the archive's directory twice: the first pass checks each header and
 * collects the entries, the second extracts them in the same order. Extraction works relative to
 * folder descriptors, and a running byte total is held against the limit. Refused reports an
 * archive that breaks a rule or a limit, Failed one that cannot be read or written. After a failed
 * extraction the top-level names that were not there before are removed again.
 */
#include "updates/helper/DriverArchive.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "updates/helper/SafeFiles.h"

namespace DriverArchive {
namespace {

using SafeFiles::Fd;

constexpr std::size_t kMaxNameLength = 1024;
// The "version made by" hosts whose external attributes carry a Unix mode.
constexpr unsigned kHostUnix = 3;
constexpr unsigned kHostMacOS = 19;

// What the first pass keeps of a header for the second. A folder's name ends in "/" and its size
// stays 0; a file's mode is either 0644 or 0755.
struct Entry {
    std::string name;
    bool isFolder = false;
    mode_t mode = 0644;
    std::uint64_t size = 0;  // as the archive's directory declares it
};

// minizip reads the archive through these, from a descriptor: no path is opened twice. It reads
// headers a byte at a time, so reads go through a window of the file.
struct Stream {
    // Borrowed from the caller; closing the stream leaves it open.
    int fd;
    // The offset minizip sees. Reads use pread, so the descriptor's own offset plays no part.
    ZPOS64_T position = 0;
    ZPOS64_T size = 0;
    int error = 0;
    std::vector<char> window = std::vector<char>(65536);
    // The window holds the bytes from windowStart up to, but not including, windowStart +
    // windowLength. A length of 0 matches no position, so the first read fills it.
    ZPOS64_T windowStart = 0;
    std::size_t windowLength = 0;
};

voidpf OpenStream(voidpf opaque, const void*, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    // The opaque pointer leads to the descriptor that OpenZip was given; the path argument is
    // ignored.
    const int fd = *static_cast<int*>(opaque);
    struct stat st {};
    // Seeking and the end test rely on a size known in advance, so anything but a regular file is
    // turned down, and minizip then fails to open the archive.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto* stream = new Stream{fd};
    stream->size = static_cast<ZPOS64_T>(st.st_size);
    return stream;
}

// Reads at `offset` into `buffer`; the count read, short at the end of the file or on an error.
std::size_t ReadAt(Stream& stream, char* buffer, std::size_t size, ZPOS64_T offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(stream.fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        // An interrupted call is tried again and is not recorded as an error. A result of 0 means
        // the end of the file and ends the loop below.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) stream.error = errno;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Serves from the window while the position lies inside it, otherwise refills it. From an empty
// window at position 0, a 4-byte read loads up to 65536 bytes and copies 4. A following read of
// 100000 copies the remaining 65532, refills at 65536 and copies the last 34468.
uLong ReadStream(voidpf, voidpf opaque, void* buffer, uLong size) {
    auto& stream = *static_cast<Stream*>(opaque);
    auto* out = static_cast<char*>(buffer);
    uLong done = 0;
    while (done < size) {
        const ZPOS64_T at = stream.position;
        if (at >= stream.windowStart && at < stream.windowStart + stream.windowLength) {
            const std::size_t offset = static_cast<std::size_t>(at - stream.windowStart);
            const std::size_t count = std::min<std::size_t>(size - done, stream.windowLength - offset);
            std::memcpy(out + done, stream.window.data() + offset, count);
            done += static_cast<uLong>(count);
            stream.position += count;
            continue;
        }
        // Damaged headers make minizip read on past the end, a byte at a time.
        if (at >= stream.size) break;
        // A remainder at least as large as the window goes straight to the caller's buffer. ReadAt
        // already loops until it is full or can get no more, so one call is enough. The window
        // still describes its old range correctly.
        if (size - done >= stream.window.size()) {
            const std::size_t got = ReadAt(stream, out + done, size - done, at);
            done += static_cast<uLong>(got);
            stream.position += got;
            break;
        }
        stream.windowStart = at;
        stream.windowLength = ReadAt(stream, stream.window.data(), stream.window.size(), at);
        // Without this exit a failed read would leave the position outside the window and the loop
        // would never end.
        if (stream.windowLength == 0) break;
    }
    return done;
}

uLong WriteStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T TellStream(voidpf, voidpf opaque) { return static_cast<Stream*>(opaque)->position; }

long SeekStream(voidpf, voidpf opaque, ZPOS64_T offset, int origin) {
    auto* stream = static_cast<Stream*>(opaque);
    ZPOS64_T base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = stream->position;
    if (origin == ZLIB_FILEFUNC_SEEK_END) base = stream->size;
    // The offset is unsigned, so a sum that wraps round comes out below the base and is refused.
    // In a 100-byte file at position 40, a relative seek by 70 gives 110 and fails, leaving the
    // position alone; seeking to exactly 100 is allowed.
    const ZPOS64_T target = base + offset;
    if (target < base || target > stream->size) return -1;
    stream->position = target;
    return 0;
}

int CloseStream(voidpf, voidpf opaque) {
    delete static_cast<Stream*>(opaque);
    return 0;
}

int StreamError(voidpf, voidpf opaque) { return static_cast<Stream*>(opaque)->error; }

struct ZipCloser {
    void operator()(void* zip) const { unzClose(zip); }
};
using Zip = std::unique_ptr<void, ZipCloser>;

Zip OpenZip(int& fd) {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = OpenStream;
    functions.zread_file = ReadStream;
    functions.zwrite_file = WriteStream;
    functions.ztell64_file = TellStream;
    functions.zseek64_file = SeekStream;
    functions.zclose_file = CloseStream;
    functions.zerror_file = StreamError;
    // Only the address is stored, so the variable behind `fd` must still exist when the archive is
    // opened.
    functions.opaque = &fd;
    return Zip(unzOpen2_64("", &functions));
}

std::string Quote(const std::string& name) { return "\"" + name + "\""; }

// Reads the current entry's header and judges it; false with `reason` set when it is refused.
bool ReadEntry(unzFile zip, Entry& entry, std::uint64_t& declaredBytes, std::string& reason) {
    unz_file_info64 info{};
    // One byte more than the longest accepted name, which leaves room for the terminator.
    // size_filename gives the full length even when the name did not fit, so the next test catches
    // longer ones.
    std::array<char, kMaxNameLength + 1> name{};
    if (unzGetCurrentFileInfo64(zip, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK) {
        reason = "an entry header cannot be read";
        return false;
    }
    if (info.size_filename > kMaxNameLength) {
        reason = "an entry name is longer than " + std::to_string(kMaxNameLength) + " bytes";
        return false;
    }
    entry.name.assign(name.data(), info.size_filename);
    // The name was taken by its stated length, so a zero byte inside it survives. A three-byte
    // name with a zero in the middle has a C length of 1, and the mismatch refuses it before the
    // system calls could see a shorter name.
    if (entry.name.size() != std::char_traits<char>::length(entry.name.c_str()) ||
        !IsSafeEntryName(entry.name)) {
        reason = "the entry " + Quote(entry.name) + " would leave its folder or has an over-long name";
        return false;
    }
    if ((info.flag & 1u) != 0) {
        reason = "the entry " + Quote(entry.name) + " is encrypted";
        return false;
    }
    entry.isFolder = entry.name.back() == '/';
    // The high byte of "version made by" is the host: 0x031E gives 3, so the upper half of the
    // external attributes is read as a Unix mode. For other hosts the default 0644 stays.
    const unsigned host = static_cast<unsigned>(info.version >> 8);
    if (host == kHostUnix || host == kHostMacOS) {
        // For example, 0x81ED0000 gives 0100755: a regular file with execute bits, stored below as
        // 0755.
        const auto unixMode = static_cast<mode_t>(info.external_fa >> 16);
        const mode_t type = unixMode & S_IFMT;
        // A folder can be marked by its mode as well as by a trailing "/". A type of 0 means the
        // archive states none, and the entry is then treated by its name.
        if (type == S_IFDIR) {
            entry.isFolder = true;
        } else if (type != 0 && type != S_IFREG) {
            reason =
                "the entry " + Quote(entry.name) + (type == S_IFLNK ? " is a link" : " is not a plain file");
            return false;
        }
        // Only the presence of an execute bit is taken over, so 04711 becomes 0755 and special
        // bits such as set-user-ID are dropped.
        entry.mode = (unixMode & 0111) != 0 ? 0755 : 0644;
    }
    if (entry.isFolder) {
        // The slash makes both ways of marking a folder look the same to OpenParents and TopName.
        if (entry.name.back() != '/') entry.name += '/';
    } else {
        entry.size = info.uncompressed_size;
        declaredBytes += info.uncompressed_size;
    }
    return true;
}

// Opens (making what is missing) the folders of `relative` below `folder`; the last component too when
// `includeLast`. An existing part must be a real folder.
Fd OpenParents(int folder, const std::string& relative, bool includeLast) {
    // Works on a duplicate, so the caller's folder descriptor stays open when this one is replaced
    // or closed.
    Fd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    std::size_t start = 0;
    while (current.Valid()) {
        const std::size_t slash = relative.find('/', start);
        // For a file the walk stops before the last component: "a/b/c.inf" makes a and a/b and
        // returns a/b. For the folder "a/b/" the empty part after the last slash ends the walk
        // with b open.
        if (slash == std::string::npos && !includeLast) break;
        const std::string part =
            relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty()) break;
        // An existing name is accepted here whatever it is; opening it as a folder on the next
        // line decides. If that fails, the loop ends and the invalid descriptor is returned.
        if (::mkdirat(current.Get(), part.c_str(), 0755) != 0 && errno != EEXIST) return Fd();
        current = SafeFiles::OpenFolderAt(current.Get(), part.c_str());
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return current;
}

std::string LastName(const std::string& relative) {
    const std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// Extracts the entry minizip currently stands on, so the caller must have moved it to the one
// `entry` describes. `written` runs on over all entries, because the limit is for the whole
// archive.
bool Extract(unzFile zip, const Entry& entry, int folder, std::uint64_t& written, std::uint64_t maxBytes,
             std::string& reason) {
    if (entry.isFolder) {
        if (OpenParents(folder, entry.name, true).Valid()) return true;
        reason = "cannot create " + Quote(entry.name);
        return false;
    }
    const Fd parent = OpenParents(folder, entry.name, false);
    if (!parent.Valid()) {
        reason = "cannot create the folder of " + Quote(entry.name);
        return false;
    }
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
        reason = "cannot read " + Quote(entry.name);
        return false;
    }
    const std::uint64_t before = written;
    // O_EXCL makes an existing name an error, so nothing already there is overwritten. Two entries
    // with the same file name therefore fail at the second one.
    const Fd file(::openat(parent.Get(), LastName(entry.name).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry.mode));
    bool ok = file.Valid();
    if (!ok) reason = "cannot create " + Quote(entry.name);
    std::array<char, 65536> buffer{};
    while (ok) {
        const int got = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (got < 0) {
            reason = "the entry " + Quote(entry.name) + " is damaged";
            ok = false;
            break;
        }
        if (got == 0) break;
        written += static_cast<std::uint64_t>(got);
        // Counted before the block is written, so the output never passes the limit. With a limit
        // of 100000, the first full block of 65536 is written; a second one brings the total to
        // 131072 and is dropped.
        if (written > maxBytes) {
            reason = "the archive unpacks to more than " + std::to_string(maxBytes) + " bytes";
            ok = false;
            break;
        }
        // A write may take only part of the block, so it goes on from where the last one stopped.
        for (int done = 0; done < got;) {
            const ssize_t put =
                ::write(file.Get(), buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) {
                reason = "cannot write " + Quote(entry.name);
                ok = false;
                break;
            }
            done += static_cast<int>(put);
        }
    }
    // Closing checks the CRC only when every declared byte came out: a stream that ends early is
    // caught by its length.
    if (ok && written - before != entry.size) {
        reason = "the entry " + Quote(entry.name) + " is damaged";
        ok = false;
    }
    // The close stands first in the condition so that it also runs after a failure. The test of
    // `ok` then keeps the earlier reason from being replaced.
    if (unzCloseCurrentFile(zip) != UNZ_OK && ok) {
        reason = "the entry " + Quote(entry.name) + " is damaged";
        ok = false;
    }
    return ok;
}

std::string TopName(const std::string& name) { return name.substr(0, name.find('/')); }

}  // namespace

// Accepts relative names of 1 to 1024 bytes without backslashes or control characters. Bytes from
// 0x80 up pass the loop, so names outside ASCII are possible.
bool IsSafeEntryName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '/') return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || byte < 0x20 || byte == 0x7F) return false;
    }
    // A trailing "/" marks a folder; every component before it must be a plain name.
    return SafeFiles::IsPlainRelativePath(name.back() == '/' ? name.substr(0, name.size() - 1) : name);
}

Result Unpack(int archiveFd, int folderFd, std::string& reason, const Limits& limits) {
    int fd = archiveFd;
    Zip zip = OpenZip(fd);
    if (!zip) {
        reason = "not a zip archive";
        return Result::Failed;
    }
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK) {
        reason = "not a zip archive";
        return Result::Failed;
    }
    // This tests the count the archive states about itself. The walk below counts again, so the
    // limit holds even if that number is too low.
    if (global.number_entry > limits.maxEntries) {
        reason = "the archive holds more than " + std::to_string(limits.maxEntries) + " entries";
        return Result::Refused;
    }

    // Every entry is judged before anything is written.
    std::vector<Entry> entries;
    std::uint64_t declaredBytes = 0;
    for (int status = unzGoToFirstFile(zip.get()); status != UNZ_END_OF_LIST_OF_FILE;
         status = unzGoToNextFile(zip.get())) {
        if (status != UNZ_OK) {
            reason = "the archive's directory is damaged";
            return Result::Failed;
        }
        Entry entry;
        if (!ReadEntry(zip.get(), entry, declaredBytes, reason)) return Result::Refused;
        if (entries.size() >= limits.maxEntries) {
            reason = "the archive holds more than " + std::to_string(limits.maxEntries) + " entries";
            return Result::Refused;
        }
        entries.push_back(std::move(entry));
    }
    // Turns away an archive by its declared sizes before it touches the folder. The sizes may be
    // untrue, so Extract also counts the bytes that really come out.
    if (declaredBytes > limits.maxBytes) {
        reason = "the archive unpacks to more than " + std::to_string(limits.maxBytes) + " bytes";
        return Result::Refused;
    }

    // Top-level names that were missing before their first entry was extracted. Only these are
    // removed on failure, so files added to a folder that already existed are left in place.
    std::set<std::string> created;
    std::uint64_t written = 0;
    Result result = Result::Unpacked;
    std::size_t index = 0;
    for (int status = unzGoToFirstFile(zip.get()); status == UNZ_OK && index < entries.size();
         status = unzGoToNextFile(zip.get()), ++index) {
        const Entry& entry = entries[index];
        const std::string top = TopName(entry.name);
        struct stat st {};
        // Must run before Extract, which creates the name. For "a/x" and "a/y", the first lookup
        // finds a missing and records it; the second finds it present.
        if (::fstatat(folderFd, top.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            created.insert(top);
        if (!Extract(zip.get(), entry, folderFd, written, limits.maxBytes, reason)) {
            // Extract reports only false; a total above the limit tells a refused archive from a
            // failed read or write.
            result = written > limits.maxBytes ? Result::Refused : Result::Failed;
            break;
        }
    }
    // If the second walk ends before every collected entry was extracted, the result is incomplete
    // and counts as a failure, which also starts the removal below.
    if (result == Result::Unpacked && index != entries.size()) {
        reason = "the archive's directory is damaged";
        result = Result::Failed;
    }
    if (result != Result::Unpacked) {
        for (const auto& top : created)
            SafeFiles::RemoveTreeAt(folderFd, top.c_str());
    }
    return result;
}

Result Unpack(const std::string& archivePath, const std::string& folder, std::string& reason,
              const Limits& limits) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; OpenStream then
    // turns it down as not a regular file. O_NOFOLLOW refuses a link as the last path component.
    const Fd archive(::open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!archive.Valid()) {
        reason = "cannot open the archive";
        return Result::Failed;
    }
    const Fd target(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target.Valid()) {
        reason = "cannot open the folder to unpack into";
        return Result::Failed;
    }
    return Unpack(archive.Get(), target.Get(), reason, limits);
}

}  // namespace DriverArchive
