#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/UsbBus.h"
#include "sim/SimulatedBus.h"
#include "tests/support/TestEnvironment.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace testsupport {

// The headsets of a simulated bus shown to the real USB and HID stacks of this process and its
// children, through umockdev: each enumeration becomes a USB device in the testbed's sysfs with its
// usbfs node, whose ioctls (URBs, the synchronous control and bulk requests, claims, resets) the
// bridge answers from the simulator, as the kernel would; a headset in run-time mode also gets its
// HID interface as a hidraw node answering reads, writes and the HIDIOC report requests. A headset
// that re-enumerates is removed and added again, at a new address.
//
// The bridge plays the kernel's part: it sets the configuration at enumeration, binds the HCI and HID
// interfaces to kernel drivers (so that a claim must detach them first) and applies usbfs's rule that
// a request to an interface or endpoint needs that interface claimed by the requesting file.
//
// Needs umockdev's preload in this process (run under umockdev-wrapper) and the process's testbed
// (MakeTestbed); processes started from it inherit the testbed. Everything it calls on the simulator runs
// on its own threads. Destroy it only after every process and library that opened its nodes has closed
// them; it then takes its devices out of the testbed, for the process's next bridge.
class UmockdevBridge final : public platform::kernel::UsbBus::Observer {
  public:
    // Whether umockdev's preload library is loaded here; without it nothing can be bridged.
    static bool PreloadActive();
    // Makes umockdev's testbed of this process, once, before the process's first thread (it ends the
    // process otherwise): making a testbed sets UMOCKDEV_DIR, and ending one unsets it, while every thread
    // reads it (the preload does on each file call). It stays until the process ends; its folder goes
    // then, however the process ends.
    static void MakeTestbed();

    explicit UmockdevBridge(std::shared_ptr<sim::SimulatedBus> bus);
    ~UmockdevBridge() override;
    UmockdevBridge(const UmockdevBridge&) = delete;
    UmockdevBridge& operator=(const UmockdevBridge&) = delete;

    // Waits until the testbed shows every arrival and departure the bus has reported so far.
    bool Settle(std::chrono::milliseconds guard = kPatience);

    // The usbfs node ("/dev/bus/usb/001/002") and hidraw node ("/dev/hidraw0") of the headset's present
    // enumeration; empty while it has none.
    std::string UsbNode(const sim::SimulatedHeadset& headset) const;
    std::string HidrawNode(const sim::SimulatedHeadset& headset) const;
    // Who holds an interface of the headset's present enumeration: its kernel driver ("btusb",
    // "usbhid"), "usbfs" while a file has it claimed, or nothing.
    std::string InterfaceDriver(const sim::SimulatedHeadset& headset, std::uint8_t interface) const;
    // How many times a client of the headset's present usbfs node reaped and found nothing.
    std::size_t EmptyReaps(const sim::SimulatedHeadset& headset) const;
    // How many enumerations have been shown so far.
    int Enumerations() const;
    std::string RootDirectory() const;

    void OnUsbDeviceAttached(const std::shared_ptr<platform::kernel::UsbBusDevice>& device) override;
    void OnUsbDeviceDetached(const std::shared_ptr<platform::kernel::UsbBusDevice>& device) override;

    class Node;

  private:
    struct Enumeration;

    void Run();
    void Post(std::function<void()> job);
    void Show(const std::shared_ptr<Enumeration>& enumeration);
    void Hide(const std::shared_ptr<Enumeration>& enumeration);
    void AddRootHub();
    std::string RootHubPath() const;
    void RemoveDevice(const std::string& sysPath);

    std::shared_ptr<sim::SimulatedBus> bus_;
    UMockdevTestbed* testbed_ = nullptr;
    std::string root_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    std::size_t posted_ = 0;
    std::size_t done_ = 0;
    bool stopping_ = false;
    std::map<const platform::kernel::UsbBusDevice*, std::shared_ptr<Enumeration>> present_;
    std::vector<std::shared_ptr<Enumeration>> all_;  // kept until the end: clients may still hold nodes
    int nextAddress_ = 2;                            // 1 is the root hub
    int enumerations_ = 0;
    std::thread thread_;
};

}  // namespace testsupport
