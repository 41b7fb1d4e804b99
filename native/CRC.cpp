/*
 * Checks update images against the CRC stored at their end, using a table computed at compile
 * time.
 */
#include "native/CRC.h"

#include <array>

namespace {

constexpr std::array<std::uint32_t, 256> MakeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        // Eight steps, one for each bit: 128 shifts down to 1 in seven, and the eighth yields
        // 0xEDB88320.
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr auto kTable = MakeTable();

std::uint32_t StoredCRC(std::span<const std::uint8_t> fourBytes) {
    // The top byte is widened to unsigned first, because shifting it by 24 as an int could reach
    // the sign bit.
    return fourBytes[0] | (fourBytes[1] << 8) | (fourBytes[2] << 16) | (std::uint32_t{fourBytes[3]} << 24);
}

}  // namespace

std::uint32_t CRC::Compute(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : bytes)
        crc = kTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc;
}

bool CRC::IsCRCValid(std::span<const std::uint8_t> image) const {
    if (image.size() < 4) return false;
    return Compute(image.first(image.size() - 4)) == StoredCRC(image.last(4));
}

bool CRC::IsCRCValidEF(std::span<const std::uint8_t> image) const {
    // Keeps the subtraction below from wrapping. The twelve trailer bytes before the stored CRC
    // are not part of the sum.
    if (image.size() < 16) return false;
    return Compute(image.first(image.size() - 16)) == StoredCRC(image.last(4));
}
