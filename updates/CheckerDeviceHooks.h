#pragma once

#include <memory>

#include "device/DeviceCoreHooks.h"

class DeviceManager;
class DriverChecker;

// What the device core asks of the driver checker when a USB headset arrives without its driver
// (DeviceManager::SetDriverReloader): a restart of the installed host, or a search for the headset's
// driver and its installation. Holds the checker weakly.
class DriverReloadHooks final : public DriverReloader {
  public:
    explicit DriverReloadHooks(std::weak_ptr<DriverChecker> checker);

    bool ReinstallDriver() override;
    // Without a driver for the headset, a listed headset is put back to Idle and queued for a forced
    // removal, as if it had been unplugged.
    void InstallDrivers(const std::shared_ptr<DevicePropertiesClass>& record,
                        const std::shared_ptr<ZyrDevice>& entry) override;

  private:
    std::weak_ptr<DriverChecker> checker_;
};
