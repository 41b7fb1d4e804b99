#pragma once

#include <optional>
#include <string>
#include <string_view>

// The system driver folder as the privileged helper writes it and the application reads it:
//
//   /usr/local/lib/ZyrUSBDriver/<version>/ZyrUSBDriver   the driver host of that version
//   /usr/local/lib/ZyrUSBDriver/<version>/DriverName     the service's name of the driver
//   /usr/local/lib/ZyrUSBDriver/current -> <version>     the version the host's unit starts
//
// Every path is taken below a root folder: "/" on a real system, a temporary folder in tests.
namespace DriverFolder {

inline constexpr const char* kSystemFolder = "/usr/local/lib/ZyrUSBDriver";
inline constexpr const char* kCurrentLink = "current";
inline constexpr const char* kHostExecutable = "ZyrUSBDriver";
inline constexpr const char* kDriverNameFile = "DriverName";
// The folder at the top of a driver archive that holds what is installed.
inline constexpr const char* kArchiveFolder = "ZyrUSBDriver";
inline constexpr const char* kHelperProgram = "/usr/libexec/corvane-updater/corvane-driver-helper";
// The driver host the package installs; the unit starts it while no current version is installed.
inline constexpr const char* kPackagedHost = "/usr/libexec/corvane-updater/ZyrUSBDriver";
inline constexpr const char* kHostUnit = "ZyrUSBDriver.service";

// The system driver folder below `root`.
std::string Path(const std::string& root);

// A version that may name a folder: 1 to 64 characters of letters, digits, ".", "_", "+" and "-",
// not starting with "." or "-" (so never ".", ".." or a hidden or option-like name), and never the
// name of the current link.
bool IsSafeVersion(std::string_view version);
// A driver name that may be recorded: 1 to 200 bytes without control characters.
bool IsSafeDriverName(std::string_view name);

struct Installed {
    std::string name;
    std::string version;
};
// The driver the current link points at; none when there is no link, it points outside the folder,
// or the version folder lacks its name file.
std::optional<Installed> ReadCurrent(const std::string& root);

// Whether below `root` a driver host is installed that the host's unit can start: the current
// version's, or the packaged one.
bool HasHost(const std::string& root);

}  // namespace DriverFolder
