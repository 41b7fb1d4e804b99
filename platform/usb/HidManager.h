#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/usb/HidDevice.h"
#include "platform/usb/UsbHost.h"

namespace platform::usb {

// Which HID devices a manager takes; an id left out matches any.
struct HidMatching {
    std::optional<std::uint16_t> vendorId;
    std::optional<std::uint16_t> productId;

    bool Matches(const HidDevice& device) const;
};

// The platform's HID manager: the set of HID devices that match, one device object per interface,
// opened (not seized) while the manager is open, with matching and removal callbacks on the run loop it
// is scheduled on. Its devices are scheduled on the same loop.
class HidManager {
  public:
    using DeviceCallback = std::function<void(const std::shared_ptr<HidDevice>&)>;

    explicit HidManager(std::shared_ptr<UsbHost> host = GetUsbHost());
    ~HidManager();
    HidManager(const HidManager&) = delete;
    HidManager& operator=(const HidManager&) = delete;

    // By default every HID device matches.
    void SetDeviceMatching(HidMatching matching);
    void RegisterDeviceMatchingCallback(DeviceCallback callback);
    void RegisterDeviceRemovalCallback(DeviceCallback callback);
    void ScheduleWithRunLoop(RunLoop& loop);
    void UnscheduleFromRunLoop();

    // Opens the matching devices present and those that come later; the matching callback hears of
    // each. Fails when the process has no USB host.
    IOReturn Open();
    // Closes the devices it opened; they stay in the set.
    IOReturn Close();
    bool IsOpen() const;

    // The matching devices attached now (the same object for an interface on every call).
    std::vector<std::shared_ptr<HidDevice>> CopyDevices();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform::usb
