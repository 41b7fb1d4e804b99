#pragma once

#include <memory>
#include <string>

#include "foundation/Enumerations.h"
#include "foundation/Version.h"

class DeviceModel;
class TalvoButton;

// A listed headset as the device statistics see it (the device list entry and its SimpleDevice). Each
// value is read when the update is built, on a background thread.
class StatisticsDevice {
  public:
    virtual ~StatisticsDevice() = default;
    // The words of PS key 1 (the Bluetooth address) as decimal texts joined by blanks.
    virtual std::string DeviceIdString() const = 0;
    virtual std::shared_ptr<Version> FWVersion() const = 0;
    virtual UserYesNoChoice MultipointOption() const = 0;
    virtual UserYesNoChoice A2DPOption() const = 0;
    virtual std::shared_ptr<DeviceModel> CurrentDeviceModel() const = 0;
    virtual std::shared_ptr<TalvoButton> CurrentTalvoButton() const = 0;
    // The entry's "statistics sent" mark (ZyrDevice.IsStatisticsCollected); only ever set to true here.
    virtual void SetIsStatisticsCollected(bool value) = 0;
};
