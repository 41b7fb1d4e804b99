#pragma once

#include <optional>
#include <string>
#include <string_view>

// The system driver folder as the privileged helper writes it, the start program reads it and the
// application looks at it:
//
//   /var/lib/corvane-updater/drivers/<version>/ZyrUSBDriver   the driver host of that version
//   /var/lib/corvane-updater/drivers/<version>/DriverName     the service's name of the driver
//   /var/lib/corvane-updater/drivers/current -> <version>     the installed driver update
//
// The host that starts is the newer of the installed update and the packaged host. Every path is
// taken below a root folder: "/" on a real system, a temporary folder in tests.
namespace DriverFolder {

// The package's state: removed when the package is purged.
inline constexpr const char* kStateFolder = "/var/lib/corvane-updater";
inline constexpr const char* kSystemFolder = "/var/lib/corvane-updater/drivers";
inline constexpr const char* kCurrentLink = "current";
inline constexpr const char* kHostExecutable = "ZyrUSBDriver";
inline constexpr const char* kDriverNameFile = "DriverName";
// The folder at the top of a driver archive that holds what is installed.
inline constexpr const char* kArchiveFolder = "ZyrUSBDriver";
inline constexpr const char* kHelperProgram = "/usr/libexec/corvane-updater/corvane-driver-helper";
// What the host's unit starts: it chooses the host and becomes it.
inline constexpr const char* kStartProgram = "/usr/libexec/corvane-updater/corvane-driver-start";
// The driver host the package installs, and its version.
inline constexpr const char* kPackagedHost = "/usr/libexec/corvane-updater/ZyrUSBDriver";
inline constexpr const char* kPackagedHostVersion = CORVANE_DRIVER_VERSION;
inline constexpr const char* kHostUnit = "ZyrUSBDriver.service";

// `path` (absolute) below `root`.
std::string Below(const std::string& root, const std::string& path);
// The system driver folder below `root`.
std::string Path(const std::string& root);

// A version that may name a folder: 1 to 64 characters of letters, digits, ".", "_", "+" and "-",
// not starting with "." or "-" (so never ".", ".." or a hidden or option-like name), and never the
// name of the current link.
bool IsSafeVersion(std::string_view version);
// A driver name that may be recorded: 1 to 200 bytes without control characters.
bool IsSafeDriverName(std::string_view name);

// Whether the safe version `first` is newer than the safe version `second`, by the rules the
// application compares driver versions with: components split at ".", compared by the number their
// digits make, then by their letters; components `first` has beyond `second` are not looked at.
bool IsNewerVersion(std::string_view first, std::string_view second);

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
