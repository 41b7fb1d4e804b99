#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Small firmware images made the way the headsets expect them, for fixtures: a payload followed by
// the 16-byte USB DFU 1.1 file suffix, whose last field is the CRC-32 of everything before it.
namespace testsupport {

// Reflected IEEE 802.3 CRC-32, register started at all ones, without the final inversion (the DFU
// file suffix's dwCRC).
std::uint32_t DfuCrc32(const std::uint8_t* data, std::size_t size);
// The payload followed by the DFU suffix for the device ids; with `breakCrc` the stored CRC is off by one.
std::vector<std::uint8_t> WithDfuSuffix(std::vector<std::uint8_t> payload, std::uint16_t vendorId,
                                        std::uint16_t productId, bool breakCrc = false);
// A DFU file: `payloadSize` bytes of a pattern seeded by `seed`, then the suffix for the device ids;
// with `breakCrc` the stored CRC is off by one.
std::vector<std::uint8_t> MakeDfuImage(std::size_t payloadSize, std::uint16_t vendorId,
                                       std::uint16_t productId, std::uint8_t seed, bool breakCrc = false);
// An external-flash image: the payload, then a 16-byte trailer ending in the payload's CRC-32; with
// `breakCrc` that CRC is off by one.
std::vector<std::uint8_t> ExternalFlashImage(const std::vector<std::uint8_t>& payload, bool breakCrc = false);
// Whether the last 4 bytes (little-endian) are the CRC-32 of the bytes before them.
bool IsDfuCrcValid(const std::vector<std::uint8_t>& image);

// The service's content answer for one firmware:
// {"<operation>Result":{"Dfu":[...],"EF":[...],"Erase":[...]}}, spread over lines as the service writes it.
std::string FirmwareContentAnswer(const std::vector<std::uint8_t>& dfu, const std::vector<std::uint8_t>& ef,
                                  const std::vector<std::uint8_t>& erase);
// {"GetDriverContentDtoResult":[...]}
std::string DriverContentAnswer(const std::vector<std::uint8_t>& archive);

}  // namespace testsupport
