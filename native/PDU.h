#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// A message of a BlueCore host channel: bytes and the channel they travel on. 16-bit fields are
// little-endian; a byte that would fall beyond the end is not written, and one read from there is 0.
class PDU {
  public:
    PDU(std::uint8_t channel, std::size_t size) : channel_(channel), bytes_(size, 0) {}
    virtual ~PDU() = default;

    std::uint8_t Channel() const { return channel_; }
    std::size_t Size() const { return bytes_.size(); }
    std::span<const std::uint8_t> Bytes() const { return bytes_; }

    // Keeps the content; new bytes are zero.
    virtual void Resize(std::size_t size) { bytes_.resize(size, 0); }

    void Set16(std::size_t offset, std::uint16_t value);
    std::uint16_t Get16(std::size_t offset) const;

  private:
    std::uint8_t channel_;
    std::vector<std::uint8_t> bytes_;
};
