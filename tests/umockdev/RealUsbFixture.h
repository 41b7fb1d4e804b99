#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/DFULoader.h"
#include "native/HidAccess.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/usb/LinuxUsbHost.h"
#include "sim/HidFunction.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/DriverHostProcess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/UmockdevBridge.h"

namespace realusb {

// Bytes that differ from block to block, so that one out of place shows.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed);
// A DFU file for the headset's DFU-mode ids: the payload, the 16-byte suffix and its CRC.
std::vector<std::uint8_t> DfuFile(const std::vector<std::uint8_t>& payload);

// Every "UpgradeStatusNotification" posted while it lives.
class UpgradeRecorder {
  public:
    struct Status {
        int state = 0;
        int event = 0;
        int percent = 0;
        bool operator==(const Status&) const = default;
    };
    UpgradeRecorder();
    ~UpgradeRecorder();
    std::vector<Status> All() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Status> seen_;
    platform::NotificationCenter::Token token_ = 0;
};
std::ostream& operator<<(std::ostream& out, const UpgradeRecorder::Status& status);

// A simulated bus shown to the real stacks through umockdev, the driver host process serving it with
// libusb, and the application's transport on the host's socket. Real time throughout; the steps'
// fixed waits are zero.
class RealUsbTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a headset on port 2 (with `faults` injected), shows it to the testbed and starts the host.
    std::shared_ptr<sim::SimulatedHeadset> Start(sim::HeadsetConfig config = {},
                                                 std::shared_ptr<sim::HidFunction> function = nullptr,
                                                 const std::vector<sim::Fault>& faults = {});
    // The application's USB and HID side on udev and hidraw.
    void StartApplicationUsb();
    // Waits until a driver instance of the host holds `entryPath`.
    bool Served(const std::string& entryPath);
    std::string HostLog() const;
    // The application's three update steps through the host: to DFU mode, the image down, verified
    // and back in run-time mode, served again at its run-time path.
    void UpdateThroughTheHost(sim::SimulatedHeadset& headset, const std::vector<std::uint8_t>& payload);

    testsupport::TemporaryFolder folder_;
    std::shared_ptr<sim::SimulatedBus> bus_;
    std::unique_ptr<testsupport::UmockdevBridge> bridge_;
    std::unique_ptr<testsupport::DriverHostProcess> host_;
    std::shared_ptr<platform::kernel::SocketUserClientTransport> transport_;
    std::shared_ptr<platform::usb::LinuxUsbHost> usbHost_;

  private:
    DFULoader::Pacing pacing_;
    HidAccessSettings hidSettings_;
};

}  // namespace realusb
