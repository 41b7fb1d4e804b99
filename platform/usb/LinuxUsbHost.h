#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/usb/UsbHost.h"

struct udev;
struct udev_device;
struct udev_monitor;

namespace platform::usb {

// This machine's USB devices and HID interfaces: udev tells what is attached and what comes and goes,
// hidapi (hidraw) carries the reports. Registry paths are built as the kernel kit builds its own, so a
// device found here has the path its driver instance holds.
class LinuxUsbHost final : public UsbHostBase {
  public:
    // None when udev cannot be reached.
    static std::shared_ptr<LinuxUsbHost> Create();
    ~LinuxUsbHost() override;

  private:
    LinuxUsbHost() = default;
    bool Start();
    void Monitor();
    void Handle(udev_device* device, bool added);
    void UsbDeviceAdded(udev_device* device);
    void HidrawAdded(udev_device* device);

    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    std::atomic<bool> stopping_{false};
    int wake_ = -1;  // an event descriptor that wakes the monitor thread for its end
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, UsbDeviceInfo> usbBySysPath_;
    std::map<std::string, std::uint64_t> hidBySysPath_;
    std::uint64_t nextId_ = 1;
};

}  // namespace platform::usb
