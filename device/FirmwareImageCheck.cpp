#include "device/FirmwareImageCheck.h"

#include "native/CRC.h"

namespace FirmwareImageCheck {

bool IsImageCRCValid(const std::vector<std::uint8_t>& image) { return CRC().IsCRCValid(image); }

bool IsExternalFlashImageCRCValid(const std::vector<std::uint8_t>& image) {
    return CRC().IsCRCValidEF(image);
}

}  // namespace FirmwareImageCheck
