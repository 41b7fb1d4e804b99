#pragma once

#include <cstdint>
#include <vector>

// The CRC trailers of firmware images, for whoever takes images in from outside the catalogue (the
// custom-firmware package) before the device core writes them.
namespace FirmwareImageCheck {

// A DFU or erase image: its last 4 bytes hold the CRC of every byte before them.
bool IsImageCRCValid(const std::vector<std::uint8_t>& image);
// An external-flash image: its last 4 bytes hold the CRC of every byte but the last 16.
bool IsExternalFlashImageCRCValid(const std::vector<std::uint8_t>& image);

}  // namespace FirmwareImageCheck
