#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace updatestest {

// One entry of a test archive. `mode` is the Unix mode stored in the external attributes (type bits
// included); a link's content is its target.
struct ZipEntry {
    std::string name;
    std::string content;
    unsigned mode = 0100644;
    bool encrypted = false;
};

// Writes a zip archive of `entries`, in order, to `path` and returns its bytes.
std::vector<std::uint8_t> MakeZip(const std::string& path, const std::vector<ZipEntry>& entries);

// A driver archive as the service publishes it: "ZyrUSBDriver/" with the host program and its plist.
std::vector<std::uint8_t> MakeDriverArchive(const std::string& path, const std::string& hostProgram);

}  // namespace updatestest
