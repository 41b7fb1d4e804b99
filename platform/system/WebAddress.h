#pragma once

#include <memory>
#include <string>

namespace platform::system {

// Only http and https addresses are handed to the desktop: an address from the service must never
// start a local program or open a local file.
bool IsWebAddress(const std::string& address);

// What opens a web address in the user's browser. The application binds the desktop's opener; the
// default runs xdg-open with the address as its one argument (never through a shell).
class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    virtual bool Open(const std::string& address) = 0;
};

// Replaces the opener for the process (tests bind a recording one); null restores the default.
void SetUrlOpener(std::shared_ptr<UrlOpener> opener);

// False without opening anything when the address is not a web address or the opener fails.
bool OpenWebAddress(const std::string& address);

}  // namespace platform::system
