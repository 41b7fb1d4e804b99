#pragma once

#include <cstdint>
#include <memory>

class DevicePropertiesClass;
class Firmware;
class Version;
class ZyrDevice;

// What the device-change handling and the update steps ask of the firmware checker, which sits above
// the device core; the checker binds it (DeviceManager::SetFirmwareChecks). While nothing is bound,
// no firmware is found, nothing is compared and no update has two steps.
class FirmwareChecks {
  public:
    virtual ~FirmwareChecks() = default;
    // The firmware found for a listed headset, or none.
    virtual std::shared_ptr<Firmware> GetFirmwareVersion(const std::shared_ptr<ZyrDevice>& entry) = 0;
    // Looks for newer firmware for the headset in the background; returns at once.
    virtual void CompareVersionAsync(const std::shared_ptr<ZyrDevice>& entry, bool isDisplayErrorIfFail) = 0;
    // Whether updating from `currentVersion` to `firmware` writes an erase image first (the checker's
    // Is2StepDFUProcess, with its log lines).
    virtual bool IsTwoStepUpdate(const std::shared_ptr<Version>& currentVersion,
                                 const std::shared_ptr<Firmware>& firmware) = 0;
};

// The driver reload and installation the handling asks for when a USB headset arrives without its
// driver (DeviceManager::SetDriverReloader); the driver checker binds it. While nothing is bound, a
// reload fails and nothing is installed.
class DriverReloader {
  public:
    virtual ~DriverReloader() = default;
    // Restarts the installed driver host with administrator rights; true when it runs again.
    virtual bool ReinstallDriver() = 0;
    // Checks for and installs the driver the headset needs; `entry` is the listed headset, if any,
    // which leaves the list when no driver could be installed.
    virtual void InstallDrivers(const std::shared_ptr<DevicePropertiesClass>& record,
                                const std::shared_ptr<ZyrDevice>& entry) = 0;
};
