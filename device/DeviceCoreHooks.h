#pragma once

#include <memory>

class DevicePropertiesClass;
class Firmware;
class ZyrDevice;

// What the device-change handling asks of the firmware checker, which sits above the device core;
// the checker binds it (DeviceManager::SetFirmwareChecks). While nothing is bound, no firmware is
// found and nothing is compared.
class FirmwareChecks {
  public:
    virtual ~FirmwareChecks() = default;
    // The firmware found for a listed headset, or none.
    virtual std::shared_ptr<Firmware> GetFirmwareVersion(const std::shared_ptr<ZyrDevice>& entry) = 0;
    // Looks for newer firmware for the headset in the background; returns at once.
    virtual void CompareVersionAsync(const std::shared_ptr<ZyrDevice>& entry, bool isDisplayErrorIfFail) = 0;
};

// The driver reload and installation the handling asks for when a USB headset arrives without its
// driver (DeviceManager::SetDriverReloader). While nothing is bound, a reload fails and nothing is
// installed.
class DriverReloader {
  public:
    virtual ~DriverReloader() = default;
    // Reloads the installed driver; true when it is running again.
    virtual bool ReinstallDriver() = 0;
    // Checks for and installs the driver the headset needs; `entry` is the listed headset, if any.
    virtual void InstallDrivers(const std::shared_ptr<DevicePropertiesClass>& record,
                                const std::shared_ptr<ZyrDevice>& entry) = 0;
};
