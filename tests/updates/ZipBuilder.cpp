/*
 * Builds small zip archives on disk for the update tests and returns their bytes, so a test can
 * use the file or the buffer. The general writer adds the entries one by one through minizip,
 * closes the archive and reads the same path back. The driver archive is a fixed entry list handed
 * to that writer.
 */
#include "tests/updates/ZipBuilder.h"

#include <zip.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace updatestest {

std::vector<std::uint8_t> MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) throw std::runtime_error("cannot create " + path);
    for (const auto& entry : entries) {
        zip_fileinfo info{};
        // The Unix mode belongs in the high 16 bits: 0100644 is 0x81A4 and is stored as
        // 0x81A40000.
        info.external_fa = static_cast<uLong>(entry.mode) << 16;
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
                               static_cast<uInt>(entry.content.size()));
        // High byte 3 means made on Unix, which tells readers to look for that mode.
        constexpr uLong kMadeByUnix = (3u << 8) | 20u;
        if (zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                    Z_DEFAULT_STRATEGY, entry.encrypted ? "secret" : nullptr, crc,
                                    kMadeByUnix, 0, 0) != ZIP_OK ||
            zipWriteInFileInZip(zip, entry.content.data(), static_cast<unsigned>(entry.content.size())) !=
                ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK)
            throw std::runtime_error("cannot write " + entry.name);
    }
    // Closing writes the central directory, so reading back must come after it.
    zipClose(zip, nullptr);
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> MakeDriverArchive(const std::string& path, const std::string& hostProgram) {
    return MakeZip(path, {
                             {"ZyrUSBDriver/", "", 040755},
                             {"ZyrUSBDriver/ZyrUSBDriver", hostProgram, 0100755},
                             {"ZyrUSBDriver/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n", 0100644},
                         });
}

}  // namespace updatestest
