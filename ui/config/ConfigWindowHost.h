#pragma once

#include <memory>

class ZyrDevice;

// What the configuration window needs of the window that opened it (the main window).
class ConfigWindowHost {
  public:
    virtual ~ConfigWindowHost() = default;

    // The configuration window for `configured` has closed and its headset's work has ended; from any
    // thread.
    virtual void EnableConfig(const std::shared_ptr<ZyrDevice>& configured) = 0;
};
