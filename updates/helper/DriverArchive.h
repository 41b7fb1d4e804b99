#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Driver archives come from the network: every entry is unpacked inside its folder or the whole
// archive is refused. The application checks an archive with these rules before it asks for rights,
// and the privileged helper unpacks its own copy with them again.
namespace DriverArchive {

enum class Result {
    Unpacked,
    Refused,  // an entry would leave the folder, has an over-long name, is a link or a device, is
              // encrypted, or the archive is too big
    Failed,   // not a readable zip archive, a damaged entry, or the folder cannot be written
};

struct Limits {
    std::uint64_t maxBytes = 256ull << 20;  // unpacked, counted as written
    std::size_t maxEntries = 10000;
};

// A relative path of plain components: not empty, no leading "/", no "\", no "." or ".." component,
// no empty component (a trailing "/" marks a folder), no control character, no component longer than
// a file name may be.
bool IsSafeEntryName(std::string_view name);

// Unpacks the zip archive open at `archiveFd` into the open folder `folderFd`, keeping each entry's
// relative path. Nothing is written before every entry has passed the checks; on any failure what was
// unpacked is removed again. `reason` says what was refused or failed.
Result Unpack(int archiveFd, int folderFd, std::string& reason, const Limits& limits = {});

// The same with paths; neither the archive nor the folder is reached through a link.
Result Unpack(const std::string& archivePath, const std::string& folder, std::string& reason,
              const Limits& limits = {});

}  // namespace DriverArchive
