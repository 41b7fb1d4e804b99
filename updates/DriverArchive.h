#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Driver archives come from the network: every entry is unpacked inside its folder or the whole
// archive is refused.
namespace DriverArchive {

enum class Result {
    Unpacked,
    Refused,  // an entry would leave the folder, is a link or a device, is encrypted, or the archive is too
              // big
    Failed,   // not a readable zip archive, a damaged entry, or the folder cannot be written
};

struct Limits {
    std::uint64_t maxBytes = 256ull << 20;  // unpacked, counted as written
    std::size_t maxEntries = 10000;
};

// A relative path of plain components: not empty, no leading "/", no "\", no "." or ".." component,
// no empty component (a trailing "/" marks a folder), no control character.
bool IsSafeEntryName(std::string_view name);

// Unpacks the zip archive at `archivePath` into the existing `folder`, keeping each entry's relative
// path. Nothing is written before every entry has passed the checks; on any failure what was unpacked
// is removed again. `reason` says what was refused or failed.
Result Unpack(const std::string& archivePath, const std::string& folder, std::string& reason,
              const Limits& limits = {});

}  // namespace DriverArchive
