/*
 * Stores and loads 16-bit fields byte by byte, so one that straddles the end is handled in part:
 * with 3 bytes, Set16(2, 0x1234) writes only 0x34.
 */
#include "native/PDU.h"

void PDU::Set16(std::size_t offset, std::uint16_t value) {
    if (offset < bytes_.size()) bytes_[offset] = static_cast<std::uint8_t>(value & 0xFF);
    // The first test keeps the unsigned subtraction from wrapping when the offset lies beyond the
    // end.
    if (offset < bytes_.size() && bytes_.size() - offset > 1)
        bytes_[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t PDU::Get16(std::size_t offset) const {
    const std::uint16_t low = offset < bytes_.size() ? bytes_[offset] : 0;
    const std::uint16_t high = offset < bytes_.size() && bytes_.size() - offset > 1 ? bytes_[offset + 1] : 0;
    return static_cast<std::uint16_t>(low | (high << 8));
}
