#pragma once

#include <cstdint>
#include <span>
#include <string>

// The external-flash update over HID: reconfigure, download and verify, each a blocking step run on
// a thread of the DFU engine agent, reporting progress only as "UpgradeStatusNotification" with the
// states 3, 4 and 5. The headset is named by its entry path, which picks its HID interface. The fixed
// waits are the DFU steps' (DFULoader::GetPacing); the pause after each report is the HID layer's.

namespace DFULoader {

// Step results.
inline constexpr int kExternalFlashSuccess = 0;
inline constexpr int kExternalFlashNoInterface = 10;     // no HID interface of the headset opened
inline constexpr int kExternalFlashCommandRefused = 11;  // reconfigure or finish not acknowledged
inline constexpr int kExternalFlashStartRefused = 14;    // start download not acknowledged in 3 attempts
inline constexpr int kExternalFlashTransferFailed = 15;  // a data report, or verify in 3 attempts, failed

// The image ends in a 16-byte trailer that is not sent.
inline constexpr std::size_t kExternalFlashTrailerLength = 16;
// Image bytes in one data report.
inline constexpr std::size_t kExternalFlashReportPayload = 1018;
inline constexpr std::size_t kExternalFlashDataReportLength = 1023;

int StartReconfiguringExternalFlashFunc(const std::string& entryPath, std::uint16_t vendorId,
                                        std::uint16_t productId);
int StartDownloadingExternalFlashFunc(const std::string& entryPath, std::span<const std::uint8_t> image,
                                      std::uint16_t vendorId, std::uint16_t productId);
int StartVerifyingExternalFlashFunc(const std::string& entryPath, std::uint16_t vendorId,
                                    std::uint16_t productId);
int SendExternalFlashReconfigureCommand(const std::string& entryPath, std::uint16_t vendorId,
                                        std::uint16_t productId);

}  // namespace DFULoader
