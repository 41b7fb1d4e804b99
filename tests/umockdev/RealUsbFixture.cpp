/*
 * Builds patterned firmware images, records upgrade notifications, and runs the fixture that joins
 * a simulated headset, the driver host process and the application's own code. SetUp makes the bus
 * and the bridge, Start plugs a headset and launches the host on them, and the update steps then
 * travel over the host's socket. Pacing, HID settings, store root, transport and USB host are
 * process-wide, so TearDown puts back or clears what a test changed.
 */
#include "tests/umockdev/RealUsbFixture.h"

#include <ostream>

#include "native/DriverConnection.h"
#include "platform/store/Places.h"
#include "platform/usb/UsbHost.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/HostTransport.h"

namespace realusb {

using namespace std::chrono_literals;

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    // 131 is odd, so the first term alone repeats only every 256 bytes; the shifted term moves the
    // pattern by 17 at each 1024. With seed 3, byte 0 is 21 and byte 1024 is 38, not 21 again.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 10) * 17) & 0xFF);
    return bytes;
}

std::vector<std::uint8_t> DfuFile(const std::vector<std::uint8_t>& payload) {
    return testsupport::WithDfuSuffix(payload, 0x0A12, 0xFFFF);
}

UpgradeRecorder::UpgradeRecorder() {
    token_ = platform::NotificationCenter::Default().AddObserver(
        DFULoader::kUpgradeStatusNotification, [this](const platform::Notification& notification) {
            // A key the notification lacks gives -1, which keeps it apart from a reported 0.
            auto number = [&](const char* key) {
                const auto text = notification.Text(key);
                return text ? std::stoi(*text) : -1;
            };
            std::lock_guard guard(mutex_);
            seen_.push_back({number("state"), number("event"), number("percent")});
        });
}

// The observer holds `this`, so it must be removed before the members go.
UpgradeRecorder::~UpgradeRecorder() { platform::NotificationCenter::Default().RemoveObserver(token_); }

// Returns a copy made under the lock, so a caller can inspect it while further notifications are
// recorded.
std::vector<UpgradeRecorder::Status> UpgradeRecorder::All() const {
    std::lock_guard guard(mutex_);
    return seen_;
}

std::ostream& operator<<(std::ostream& out, const UpgradeRecorder::Status& status) {
    return out << "(" << status.state << ", " << status.event << ", " << status.percent << ")";
}

void RealUsbTest::SetUp() {
    ASSERT_TRUE(testsupport::UmockdevBridge::PreloadActive()) << "run under tests/umockdev/under-umockdev";
    platform::store::SetRootForTesting(folder_.Path());
    pacing_ = DFULoader::GetPacing();
    DFULoader::SetPacing({0ms, 0ms, 0ms, 0ms, 0ms});
    hidSettings_ = GetHidAccessSettings();
    HidAccessSettings quick = hidSettings_;
    quick.reportPause = 0ms;
    quick.resetPause = 0ms;
    SetHidAccessSettings(quick);
    bus_ = sim::SimulatedBus::Create(1);
    bridge_ = std::make_unique<testsupport::UmockdevBridge>(bus_);
}

void RealUsbTest::TearDown() {
    // The log is read through `host_`, so this must come before the resets below.
    if (HasFailure() && host_) std::fprintf(stderr, "---- driver host log\n%s----\n", HostLog().c_str());
    HidAccessExit();
    // The global pointer is cleared before the fixture drops its own reference; the transport
    // below follows the same order, and the host goes before the bridge and bus it works on.
    platform::usb::SetUsbHost(nullptr);
    usbHost_.reset();
    DriverConnection::SetTransport(nullptr);
    transport_.reset();
    host_.reset();
    bridge_.reset();
    bus_.reset();
    SetHidAccessSettings(hidSettings_);
    DFULoader::SetPacing(pacing_);
    platform::store::SetRootForTesting(std::nullopt);
}

std::shared_ptr<sim::SimulatedHeadset> RealUsbTest::Start(sim::HeadsetConfig config,
                                                          std::shared_ptr<sim::HidFunction> function,
                                                          const std::vector<sim::Fault>& faults) {
    auto headset = sim::SimulatedHeadset::Create(std::move(config));
    if (function) headset->SetHidFunction(std::move(function));
    // Faults go in before the plug, so they can already meet the host's first requests, such as a
    // stalled configuration descriptor during its probe.
    for (const auto& fault : faults)
        headset->InjectFault(fault);
    bus_->Plug(headset, {2});
    EXPECT_TRUE(bridge_->Settle());
    host_ = std::make_unique<testsupport::DriverHostProcess>(ZYRUSBDRIVER_PROGRAM, folder_.Path());
    // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT: after a
    // failure the headset is still returned.
    EXPECT_TRUE(host_->WaitUntilServing()) << HostLog();
    transport_ = testsupport::AnsweringHostTransport(host_->SocketPath());
    DriverConnection::SetTransport(transport_);
    EXPECT_TRUE(Served(headset->EntryPath())) << HostLog();
    return headset;
}

void RealUsbTest::StartApplicationUsb() {
    usbHost_ = platform::usb::LinuxUsbHost::Create();
    ASSERT_TRUE(usbHost_) << "udev cannot be reached";
    platform::usb::SetUsbHost(usbHost_);
}

bool RealUsbTest::Served(const std::string& entryPath) {
    return testsupport::Eventually([&] { return DFULoader::IsDeviceConnected(entryPath); });
}

// An ASSERT here leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
void RealUsbTest::UpdateThroughTheHost(sim::SimulatedHeadset& headset,
                                       const std::vector<std::uint8_t>& payload) {
    const std::string runTimePath = headset.EntryPath();
    const std::int32_t reconfigured = DFULoader::StartReconfiguringFunc(runTimePath, false);
    EXPECT_TRUE(DFULoader::IsAcceptedResetResult(reconfigured)) << reconfigured << HostLog();
    ASSERT_TRUE(testsupport::Eventually([&] { return headset.Mode() == sim::HeadsetMode::Dfu; }));
    // Read again only once the mode has changed; the run-time path is kept for the final wait.
    const std::string dfuPath = headset.EntryPath();
    ASSERT_TRUE(Served(dfuPath)) << HostLog();

    ASSERT_EQ(DFULoader::StartDownloadingFunc(dfuPath, DfuFile(payload), false), 0) << HostLog();
    EXPECT_EQ(headset.ReceivedImage(), payload);

    const std::int32_t verified = DFULoader::StartVerifyingFunc(dfuPath);
    EXPECT_TRUE(DFULoader::IsAcceptedResetResult(verified)) << verified << HostLog();
    ASSERT_TRUE(testsupport::Eventually([&] { return headset.Mode() == sim::HeadsetMode::RunTime; }));
    ASSERT_TRUE(Served(runTimePath)) << HostLog();
}

// Empty before a host is started, so any failure message may use it.
std::string RealUsbTest::HostLog() const { return host_ ? host_->Log() : std::string(); }

}  // namespace realusb
