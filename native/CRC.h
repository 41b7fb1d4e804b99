#pragma once

#include <cstdint>
#include <span>

// The built-in CRC of update images: the dwCRC rule of the USB DFU 1.1 file suffix (reflected
// CRC-32, polynomial 0xEDB88320, start 0xFFFFFFFF, no final inversion), stored little-endian in an
// image's last four bytes.
class CRC {
  public:
    // A DFU or erase image: the CRC of all bytes but the last four equals those four. Fewer than
    // four bytes: false.
    bool IsCRCValid(std::span<const std::uint8_t> image) const;
    // An external-flash image, whose 16-byte trailer ends in the CRC of everything before the
    // trailer. Fewer than sixteen bytes: false.
    bool IsCRCValidEF(std::span<const std::uint8_t> image) const;

    static std::uint32_t Compute(std::span<const std::uint8_t> bytes);
};
