// The deployed path end to end, with the real backends: the ZyrUSBDriver host process finds the
// headset through libusb (usbfs and udev, served by the umockdev bridge from the simulator), and the
// application reaches it over the host's socket; the external flash goes over hidraw, found by udev.
// The steps' fixed waits are set to zero; where the headset leaves and comes back, the test waits in
// real time for the host to serve it again.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/DFULoader.h"
#include "native/DriverConnection.h"
#include "native/ExternalFlashLoader.h"
#include "native/HidAccess.h"
#include "native/TestEngineAgent.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/usb/LinuxUsbHost.h"
#include "sim/HeadsetHidFunction.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/DriverHostProcess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/UmockdevBridge.h"
#include "tests/umockdev/ImageSizes.h"
#include "tests/umockdev/RealUsbFixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using realusb::DfuFile;
using realusb::Pattern;
using realusb::RealUsbTest;
using realusb::UpgradeRecorder;

TEST_F(RealUsbTest, TheHostAttachesAndTheApplicationReadsAPsKey) {
    auto headset = Start();
    const std::string path = headset->EntryPath();
    TestEngineAgent agent;
    EXPECT_EQ(agent.GetProductString(path), "Zyr Headset");
    std::vector<std::int64_t> address;
    ASSERT_EQ(agent.PSRead(path, sim::kPsKeyBdAddr, address), 0);
    EXPECT_EQ(address, (std::vector<std::int64_t>{0x3456, 0x0012, 0x005B, 0x0002}));
}

// Today's DFU interface; a BlueCore's (DFU 1.0 numbering and functional descriptor in run-time mode,
// manifestation tolerant); and one that keeps DFU 1.0's numbering in DFU mode too (protocol 0 alone).
enum class DfuLayout { DfuOneOne, BlueCore, DfuOneZeroInBothModes };

sim::HeadsetConfig WithLayout(DfuLayout layout) {
    sim::HeadsetConfig config;
    if (layout != DfuLayout::DfuOneOne) config.WithBlueCoreDfu();
    if (layout == DfuLayout::DfuOneZeroInBothModes) config.dfuModeProtocol = 0;
    return config;
}

const auto kDfuLayouts =
    ::testing::Values(DfuLayout::DfuOneOne, DfuLayout::BlueCore, DfuLayout::DfuOneZeroInBothModes);

std::string LayoutName(const ::testing::TestParamInfo<DfuLayout>& info) {
    switch (info.param) {
        case DfuLayout::DfuOneOne:
            return "DfuOneOne";
        case DfuLayout::BlueCore:
            return "BlueCore";
        case DfuLayout::DfuOneZeroInBothModes:
            return "DfuOneZeroInBothModes";
    }
    return "?";
}

class WholeUpdateTest : public RealUsbTest, public ::testing::WithParamInterface<DfuLayout> {};

TEST_P(WholeUpdateTest, AWholeFirmwareUpdateReplacesTheFirmwareWithTheImage) {
    sim::HeadsetConfig config = WithLayout(GetParam());
    config.firmware = Pattern(5000, 7);
    auto headset = Start(config);
    const Bytes payload = Pattern(40 * 1023 + 17, 9);

    ASSERT_NO_FATAL_FAILURE(UpdateThroughTheHost(*headset, payload));
    EXPECT_EQ(headset->Firmware(), payload);
    EXPECT_EQ(headset->ManifestedDownloads(), 1);
    // The host may serve the headset before the bridge has shown all of its last enumeration.
    ASSERT_TRUE(bridge_->Settle());
    EXPECT_EQ(bridge_->Enumerations(), 3) << "run-time, DFU mode, run-time again";
    EXPECT_EQ(bridge_->InterfaceDriver(*headset, 0), "btusb") << "the HCI interface is btusb's again";
}

INSTANTIATE_TEST_SUITE_P(Layouts, WholeUpdateTest, kDfuLayouts, LayoutName);

// A configuration's save: the driver holds the HCI interface (btusb detached) and sends the write
// through it, whatever numbering the DFU interface keeps.
class PsWriteTest : public RealUsbTest, public ::testing::WithParamInterface<DfuLayout> {};

TEST_P(PsWriteTest, APsWriteReachesTheChipOnce) {
    auto headset = Start(WithLayout(GetParam()));
    const std::string path = headset->EntryPath();
    TestEngineAgent agent;
    const std::uint16_t key = 0x0250;
    ASSERT_EQ(agent.PSWrite(path, key, {0x1234, 0xBEEF}), 0);
    EXPECT_EQ(headset->PsKey(key), (std::vector<std::uint16_t>{0x1234, 0xBEEF}));
    EXPECT_EQ(headset->CountRequests(sim::Operation::HciCommand), 1u) << "the write went out once";
    std::vector<std::int64_t> back;
    ASSERT_EQ(agent.PSRead(path, key, back), 0);
    EXPECT_EQ(back, (std::vector<std::int64_t>{0x1234, 0xBEEF}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, PsWriteTest, kDfuLayouts, LayoutName);

// umockdev delivers uevents to a socket per listening process, named after the descriptor number of its
// monitor, and the process that binds a name last takes its uevents. An application beside the host
// whose udev monitors have every low number (bound here as umockdev binds them) must not leave the host
// deaf to the headset's return in DFU mode.
TEST_F(RealUsbTest, TheHostFollowsTheHeadsetIntoDfuModeBesideAnApplicationsMonitors) {
    auto headset = Start();
    const std::string runTimePath = headset->EntryPath();
    std::vector<int> monitors;
    for (int number = 3; number <= 64; ++number) {
        const std::string name = bridge_->RootDirectory() + "/event" + std::to_string(number);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(name.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        monitors.push_back(fd);
        ::unlink(name.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << name;
    }

    const std::int32_t reconfigured = DFULoader::StartReconfiguringFunc(runTimePath, false);
    EXPECT_TRUE(DFULoader::IsAcceptedResetResult(reconfigured)) << reconfigured << HostLog();
    ASSERT_TRUE(testsupport::Eventually([&] { return headset->Mode() == sim::HeadsetMode::Dfu; }));
    EXPECT_TRUE(Served(headset->EntryPath())) << HostLog();
    for (int fd : monitors)
        ::close(fd);
}

// The application names a headset by the product string the kernel read when it enumerated (udev). A
// headset that answers none of the host's own string requests (a busy bus) has that name in the host
// as well, and its update goes through.
TEST_F(RealUsbTest, AHeadsetThatAnswersNoStringRequestKeepsTheNameTheSystemGaveIt) {
    auto headset = Start();
    headset->InjectFault(
        {.kind = sim::FaultKind::Stall, .on = sim::Operation::GetStringDescriptor, .times = -1});
    const Bytes payload = Pattern(6 * 1023 + 5, 3);

    ASSERT_NO_FATAL_FAILURE(UpdateThroughTheHost(*headset, payload));
    EXPECT_EQ(headset->Firmware(), payload);
}

// A headset whose first answers to the host's configuration descriptor requests are lost (a host that
// answers late at load) is served once the host has probed it again.
TEST_F(RealUsbTest, AHeadsetThatDoesNotGiveItsFirstConfigurationDescriptorIsServedAfterAnotherProbe) {
    auto headset = Start(
        {}, nullptr,
        {{.kind = sim::FaultKind::Stall, .on = sim::Operation::GetConfigurationDescriptor, .times = 2}});
    EXPECT_NE(HostLog().find("ZyrUSBDriver :: probe(): try 1 of 4 failed, trying again in 250 ms: " +
                             headset->EntryPath()),
              std::string::npos)
        << HostLog();
    TestEngineAgent agent;
    EXPECT_EQ(agent.GetProductString(headset->EntryPath()), "Zyr Headset");
}

TEST_F(RealUsbTest, UnplugMidDownloadEndsInAFailureReport) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    config.firmware = Pattern(3000, 1);
    auto headset = Start(config);
    const std::string path = headset->EntryPath();
    headset->InjectFault({.kind = sim::FaultKind::Unplug, .on = sim::Operation::DfuDnload, .skip = 10});
    UpgradeRecorder upgrades;

    EXPECT_EQ(DFULoader::StartDownloadingFunc(path, DfuFile(Pattern(30 * 1023, 2)), false),
              DFULoader::kWriteFailed);
    const auto seen = upgrades.All();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (UpgradeRecorder::Status{DFULoader::kStateDownload, DFULoader::kEventFailed, 0}));
    EXPECT_FALSE(headset->IsPlugged());
    EXPECT_EQ(headset->Firmware(), Pattern(3000, 1));
    EXPECT_TRUE(testsupport::Eventually([&] { return !DFULoader::IsDeviceConnected(path); }))
        << "the host let the instance go";
    EXPECT_TRUE(host_->Running()) << "the host outlives its headset";
}

TEST_F(RealUsbTest, TheExternalFlashIsWrittenOverHidraw) {
    auto function = std::make_shared<sim::HeadsetHidFunction>();
    auto headset = Start({}, function);
    const std::string path = headset->EntryPath();
    StartApplicationUsb();
    ASSERT_TRUE(testsupport::Eventually([&] { return !usbHost_->HidInterfaces().empty(); }));

    const Bytes payload = Pattern(3 * 1018 + 500, 4);
    Bytes image = payload;
    image.resize(payload.size() + DFULoader::kExternalFlashTrailerLength, 0xA5);
    EXPECT_EQ(DFULoader::StartReconfiguringExternalFlashFunc(path, 0x0A12, 0x0001), 0);
    EXPECT_EQ(DFULoader::StartDownloadingExternalFlashFunc(path, image, 0x0A12, 0x0001), 0);
    EXPECT_EQ(function->ReceivedImage(), payload);
    EXPECT_EQ(DFULoader::StartVerifyingExternalFlashFunc(path, 0x0A12, 0x0001), 0);
    EXPECT_EQ(function->ExternalFlash(), payload);
    EXPECT_GT(headset->CountRequests(sim::Operation::HidOutputReport), 4u)
        << "the reports took the interrupt pipe";
}

}  // namespace

namespace {

class ImageSizeTest : public RealUsbTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ImageSizeTest, ArrivesWhole) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    config.firmware = Pattern(4000, 3);
    auto headset = Start(config);
    const Bytes payload = Pattern(GetParam(), static_cast<std::uint32_t>(GetParam()));
    ASSERT_EQ(DFULoader::StartDownloadingFunc(headset->EntryPath(), DfuFile(payload), false), 0);
    EXPECT_EQ(headset->ReceivedImage(), payload);
    EXPECT_EQ(headset->CountRequests(sim::Operation::DfuDnload), (payload.size() + 1022) / 1023 + 1)
        << "each block once, then the empty one";
    EXPECT_TRUE(testsupport::Eventually([&] { return headset->Firmware() == payload; }));
}

// The chip stalls an empty download in dfuIDLE: a refused image, reported as a failure.
TEST_F(RealUsbTest, AnEmptyImageIsRefusedAndTheFlashKept) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    config.firmware = Pattern(4000, 3);
    auto headset = Start(config);
    EXPECT_NE(DFULoader::StartDownloadingFunc(headset->EntryPath(), DfuFile({}), false), 0);
    EXPECT_EQ(headset->Firmware(), Pattern(4000, 3));
}

// The empty image has a test of its own.
INSTANTIATE_TEST_SUITE_P(BlockEdges, ImageSizeTest,
                         ::testing::ValuesIn(std::begin(realusb::kImageSizes) + 1,
                                             std::end(realusb::kImageSizes)),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

}  // namespace
