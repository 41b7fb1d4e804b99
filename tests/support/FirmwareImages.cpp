/*
 * Builds firmware images and JSON answers as test data. The image builders share one table-driven
 * CRC, and each takes a flag that spoils the checksum for tests of rejection. MakeDfuImage
 * generates a payload and passes it to WithDfuSuffix, while ExternalFlashImage lays out a
 * different trailer. The answer builders write byte vectors as JSON arrays of numbers.
 */
#include "tests/support/FirmwareImages.h"

#include <array>

namespace testsupport {

namespace {

const std::array<std::uint32_t, 256>& Table() {
    // Built on the first call and shared from then on; C++ makes the initialization of a local
    // static safe between threads.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            // One step for each bit, lowest first. For n = 128, seven shifts bring c to 1 and the
            // eighth step makes the entry 0xEDB88320.
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

void PutLE16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The image must have at least four bytes, which IsDfuCrcValid checks before calling.
std::uint32_t LastLE32(const std::vector<std::uint8_t>& image) {
    const std::size_t n = image.size();
    return static_cast<std::uint32_t>(image[n - 4]) | static_cast<std::uint32_t>(image[n - 3]) << 8 |
           static_cast<std::uint32_t>(image[n - 2]) << 16 | static_cast<std::uint32_t>(image[n - 1]) << 24;
}

std::string Array(const std::vector<std::uint8_t>& bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Breaks the line after every 32 numbers, which JSON allows as white space. An empty
        // vector gives "[]".
        if (i > 0) text += i % 32 == 0 ? ",\n\t" : ", ";
        text += std::to_string(bytes[i]);
    }
    return text + "]";
}

}  // namespace

// Unlike the common CRC-32 of zip files, the result is not inverted at the end, so empty input
// gives 0xFFFFFFFF.
std::uint32_t DfuCrc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i)
        crc = Table()[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

std::vector<std::uint8_t> WithDfuSuffix(std::vector<std::uint8_t> payload, std::uint16_t vendorId,
                                        std::uint16_t productId, bool breakCrc) {
    std::vector<std::uint8_t> image = std::move(payload);
    image.reserve(image.size() + 16);
    PutLE16(image, 0xFFFF);     // bcdDevice: any
    PutLE16(image, productId);  // idProduct
    PutLE16(image, vendorId);   // idVendor
    PutLE16(image, 0x0110);     // bcdDFU 1.1
    image.push_back('U');       // ucDfuSignature, stored reversed
    image.push_back('F');
    image.push_back('D');
    image.push_back(16);  // bLength
    // The CRC covers the payload and the 12 suffix bytes so far; its own four bytes bring the
    // suffix to the 16 stated in bLength.
    std::uint32_t crc = DfuCrc32(image.data(), image.size());
    if (breakCrc) crc += 1;
    for (int shift = 0; shift < 32; shift += 8)
        image.push_back(static_cast<std::uint8_t>(crc >> shift));
    return image;
}

std::vector<std::uint8_t> MakeDfuImage(std::size_t payloadSize, std::uint16_t vendorId,
                                       std::uint16_t productId, std::uint8_t seed, bool breakCrc) {
    std::vector<std::uint8_t> payload;
    // Room for the suffix too, so that appending it to the moved vector needs no new allocation.
    payload.reserve(payloadSize + 16);
    for (std::size_t i = 0; i < payloadSize; ++i)
        payload.push_back(static_cast<std::uint8_t>((i * 31 + seed) & 0xFF));
    return WithDfuSuffix(std::move(payload), vendorId, productId, breakCrc);
}

std::vector<std::uint8_t> ExternalFlashImage(const std::vector<std::uint8_t>& payload, bool breakCrc) {
    std::vector<std::uint8_t> image = payload;
    // Twelve zeros and the CRC make a 16-byte trailer here as well, but this CRC covers the
    // payload alone, not the zeros.
    image.resize(image.size() + 12, 0);
    const std::uint32_t crc = DfuCrc32(payload.data(), payload.size()) + (breakCrc ? 1 : 0);
    for (int i = 0; i < 4; ++i)
        image.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    return image;
}

// Checks the checksum only, not the signature or the ids.
bool IsDfuCrcValid(const std::vector<std::uint8_t>& image) {
    if (image.size() < 4) return false;
    return DfuCrc32(image.data(), image.size() - 4) == LastLE32(image);
}

std::string FirmwareContentAnswer(const std::vector<std::uint8_t>& dfu, const std::vector<std::uint8_t>& ef,
                                  const std::vector<std::uint8_t>& erase) {
    return "{\"GetFirmwareDfuEFContentDtoResult\":{\n  \"Dfu\": " + Array(dfu) + ",\n  \"EF\": " + Array(ef) +
           ",\n  \"Erase\": " + Array(erase) + "\n}}";
}

std::string DriverContentAnswer(const std::vector<std::uint8_t>& archive) {
    return "{\"GetDriverContentDtoResult\":" + Array(archive) + "}";
}

}  // namespace testsupport
