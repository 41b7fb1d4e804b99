/*
 * Unpacks a zip archive in two passes over its directory. The first judges the headers, collects
 * them in a list and refuses the whole archive at the first bad one; the second walks the
 * directory again in the same order and writes entry by entry, making parent folders on the way.
 * One running byte count spans all entries, so the size limit also holds for what really comes out
 * of the streams. After a failure in the second pass, the top-level names it added are deleted.
 */
#include "updates/DriverArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

namespace DriverArchive {
namespace {

constexpr std::size_t kMaxNameLength = 1024;
// The "version made by" hosts whose external attributes carry a Unix mode.
constexpr unsigned kHostUnix = 3;
constexpr unsigned kHostMacOS = 19;

struct Entry {
    std::string name;
    bool isFolder = false;
    mode_t mode = 0644;
    std::uint64_t size = 0;  // as the archive's directory declares it
};

struct ZipCloser {
    void operator()(void* zip) const { unzClose(zip); }
};
using Zip = std::unique_ptr<void, ZipCloser>;

std::string Quote(const std::string& name) { return "\"" + name + "\""; }

// Reads the current entry's header and judges it; false with `reason` set when it is refused.
bool ReadEntry(unzFile zip, Entry& entry, std::uint64_t& declaredBytes, std::string& reason) {
    unz_file_info64 info{};
    std::array<char, kMaxNameLength + 1> name{};
    if (unzGetCurrentFileInfo64(zip, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK) {
        reason = "an entry header cannot be read";
        return false;
    }
    // minizip cuts a long name to the buffer but reports its full length. This check must come
    // before the assign below, which would otherwise read past the array.
    if (info.size_filename > kMaxNameLength) {
        reason = "an entry name is longer than " + std::to_string(kMaxNameLength) + " bytes";
        return false;
    }
    entry.name.assign(name.data(), info.size_filename);
    // The two lengths differ when the name holds a zero byte; system calls would see only the part
    // before it.
    if (entry.name.size() != std::char_traits<char>::length(entry.name.c_str()) ||
        !IsSafeEntryName(entry.name)) {
        reason = "the entry " + Quote(entry.name) + " would leave its folder";
        return false;
    }
    if ((info.flag & 1u) != 0) {
        reason = "the entry " + Quote(entry.name) + " is encrypted";
        return false;
    }
    entry.isFolder = entry.name.back() == '/';
    const unsigned host = static_cast<unsigned>(info.version >> 8);
    // The high 16 bits of the attributes are read as a Unix mode for these hosts only. Entries
    // made elsewhere keep 0644 and are folders only by their trailing slash.
    if (host == kHostUnix || host == kHostMacOS) {
        const auto unixMode = static_cast<mode_t>(info.external_fa >> 16);
        const mode_t type = unixMode & S_IFMT;
        if (type == S_IFDIR) {
            entry.isFolder = true;
        } else if (type != 0 && type != S_IFREG) {
            reason =
                "the entry " + Quote(entry.name) + (type == S_IFLNK ? " is a link" : " is not a plain file");
            return false;
        }
        // Only the presence of an execute bit survives: 0700 becomes 0755, 0600 becomes 0644, and
        // a set-user-id bit is dropped.
        entry.mode = (unixMode & 0111) != 0 ? 0755 : 0644;
    }
    if (entry.isFolder) {
        if (!entry.name.empty() && entry.name.back() != '/') entry.name += '/';
    } else {
        entry.size = info.uncompressed_size;
        declaredBytes += info.uncompressed_size;
    }
    return true;
}

// Creates the folders of `relative` below `folder` one by one; an existing part must be a real folder.
bool CreateParents(const std::string& folder, const std::string& relative, bool includeLast) {
    std::string path = folder;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        if (slash == std::string::npos && !includeLast) return true;
        const std::string part =
            relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // A folder name ends in a slash, which leaves an empty last part: "a/b/" makes a, then
        // a/b, and stops here.
        if (part.empty()) return true;
        path += "/" + part;
        struct stat st {};
        // lstat does not follow links, so a link standing in place of a folder stops the unpacking
        // instead of leading it elsewhere.
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
        } else if (errno != ENOENT || ::mkdir(path.c_str(), 0755) != 0) {
            return false;
        }
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// Writes the zip's current entry, so the caller must have moved the archive to the one `entry`
// describes. A failure can leave a partial file; clearing up is left to Unpack.
bool Extract(unzFile zip, const Entry& entry, const std::string& folder, std::uint64_t& written,
             std::uint64_t maxBytes, std::string& reason) {
    if (entry.isFolder) {
        if (CreateParents(folder, entry.name, true)) return true;
        reason = "cannot create " + Quote(entry.name);
        return false;
    }
    if (!CreateParents(folder, entry.name, false)) {
        reason = "cannot create the folder of " + Quote(entry.name);
        return false;
    }
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
        reason = "cannot read " + Quote(entry.name);
        return false;
    }
    const std::string path = folder + "/" + entry.name;
    const std::uint64_t before = written;
    // O_EXCL makes an existing path an error, so a second entry of the same name fails instead of
    // overwriting the first.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry.mode);
    bool ok = fd >= 0;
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
        // Counted before writing, so the chunk that crosses the limit never reaches the disk.
        // Unpack looks at this count again to tell a refusal from a failure.
        written += static_cast<std::uint64_t>(got);
        if (written > maxBytes) {
            reason = "the archive unpacks to more than " + std::to_string(maxBytes) + " bytes";
            ok = false;
            break;
        }
        // write may take fewer bytes than asked, so the loop goes on from the first byte not yet
        // taken.
        for (int done = 0; done < got;) {
            const ssize_t put = ::write(fd, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) {
                reason = "cannot write " + Quote(entry.name);
                ok = false;
                break;
            }
            done += static_cast<int>(put);
        }
    }
    // The file and the zip entry are closed on failing paths too. An error from closing counts
    // only while nothing failed before, so the first reason is kept.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        reason = "cannot write " + Quote(entry.name);
        ok = false;
    }
    // Closing checks the CRC only when every declared byte came out: a stream that ends early is
    // caught by its length.
    if (ok && written - before != entry.size) {
        reason = "the entry " + Quote(entry.name) + " is damaged";
        ok = false;
    }
    if (unzCloseCurrentFile(zip) != UNZ_OK && ok) {
        reason = "the entry " + Quote(entry.name) + " is damaged";
        ok = false;
    }
    return ok;
}

std::string TopName(const std::string& name) { return name.substr(0, name.find('/')); }

}  // namespace

bool IsSafeEntryName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '/') return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || byte < 0x20 || byte == 0x7F) return false;
    }
    // A trailing "/" marks a folder; every component before it must be a plain name.
    const std::string_view path = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part =
            path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // "a//b" gives an empty middle part and "a/../b" gives "..", so both are refused here.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

Result Unpack(const std::string& archivePath, const std::string& folder, std::string& reason,
              const Limits& limits) {
    Zip zip(unzOpen64(archivePath.c_str()));
    if (!zip) {
        reason = "not a zip archive";
        return Result::Failed;
    }
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK) {
        reason = "not a zip archive";
        return Result::Failed;
    }
    // The recorded count is only a first test; the loop below counts the entries it really walks.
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
    if (declaredBytes > limits.maxBytes) {
        reason = "the archive unpacks to more than " + std::to_string(limits.maxBytes) + " bytes";
        return Result::Refused;
    }

    std::set<std::string> created;
    std::uint64_t written = 0;
    Result result = Result::Unpacked;
    std::size_t index = 0;
    for (int status = unzGoToFirstFile(zip.get()); status == UNZ_OK && index < entries.size();
         status = unzGoToNextFile(zip.get()), ++index) {
        // The index matches the archive's position because both passes start at the first file and
        // move one entry at a time.
        const Entry& entry = entries[index];
        const std::string top = TopName(entry.name);
        // Noted before extraction starts, so a half-written entry is covered too. symlink_status
        // looks at a link itself, so even a dangling link counts as already present.
        if (!std::filesystem::exists(std::filesystem::symlink_status(folder + "/" + top)))
            created.insert(top);
        if (!Extract(zip.get(), entry, folder, written, limits.maxBytes, reason)) {
            result = written > limits.maxBytes ? Result::Refused : Result::Failed;
            break;
        }
    }
    // The loop also ends when the archive cannot move on: with 3 entries listed and a stop after
    // the second, `index` is 2 and the result is Failed.
    if (result == Result::Unpacked && index != entries.size()) {
        reason = "the archive's directory is damaged";
        result = Result::Failed;
    }
    if (result != Result::Unpacked) {
        std::error_code ignored;
        // Names that were there before the unpacking are not in the set and stay. Errors while
        // deleting are ignored, so `reason` still tells the original failure.
        for (const auto& top : created)
            std::filesystem::remove_all(folder + "/" + top, ignored);
    }
    return result;
}

}  // namespace DriverArchive
