/*
 * Runs the HID and USB layer against a simulated bus with simulated headsets, from plugging in to
 * the control requests the headset receives. A test plugs headsets into the bus, makes a host over
 * that same bus and then uses the host directly or through HidDevice and HidManager. Arrivals,
 * removals and input reports come through the main run loop, so a test must run the loop before it
 * looks at what its callbacks collected.
 */
#include <gtest/gtest.h>

#include "platform/kernel/Registry.h"
#include "platform/kernel/UsbRegistryNames.h"
#include "platform/usb/HidDevice.h"
#include "platform/usb/HidManager.h"
#include "sim/HeadsetHidFunction.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "sim/SimulatedUsbHost.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace platform::usb;
using namespace platform::kernel;
using namespace std::chrono_literals;

// Each test gets a fresh bus numbered 1, which shows up in the registry paths and location ids
// expected below. The host is left to the test, because some tests need headsets plugged in before
// it exists and others after.
class SimulatedUsbHostTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        bus_ = sim::SimulatedBus::Create(1);
    }
    void TearDown() override {
        // Queued work runs while the host still exists, and the host goes before the base fixture
        // takes down its environment.
        platform::RunLoop::Main().RunPending();
        host_.reset();
        CorvaneTest::TearDown();
    }
    static void Run() { platform::RunLoop::Main().RunPending(); }

    std::shared_ptr<sim::SimulatedBus> bus_;
    std::shared_ptr<sim::SimulatedUsbHost> host_;
};

TEST_F(SimulatedUsbHostTest, DevicesCarryTheRegistryPathsOfTheKernel) {
    auto first = bus_->Plug(sim::HeadsetConfig{}, {1});
    // Port 10 is chosen because it reads differently in hexadecimal: it must appear as the digit a
    // in the path and not as 10.
    auto second = bus_->Plug(sim::HeadsetConfig{}, {10});
    host_ = sim::SimulatedUsbHost::Create(bus_);
    Registry registry;
    registry.AttachBus(bus_);
    // The kernel side is compared as a finished list, so the registry has to settle before its
    // services are read.
    ASSERT_TRUE(registry.WaitQuiet(testsupport::kPatience));

    const auto devices = host_->UsbDevices();
    ASSERT_EQ(devices.size(), 2u);
    std::vector<std::string> kernelPaths;
    for (const auto& entry : registry.GetMatchingServices("IOUSBHostDevice"))
        kernelPaths.push_back(entry->getPath().value_or(""));
    std::vector<std::string> kernelInterfaces;
    for (const auto& entry : registry.GetMatchingServices("IOUSBHostInterface"))
        kernelInterfaces.push_back(entry->getPath().value_or(""));
    // The host and the registry must agree on paths, since a client may find a device in one and
    // look it up in the other.
    for (const auto& device : devices) {
        EXPECT_NE(std::find(kernelPaths.begin(), kernelPaths.end(), device.registryPath), kernelPaths.end())
            << device.registryPath;
        EXPECT_EQ(device.vendorId, 0x0A12);
        EXPECT_EQ(device.productId, 0x0001);
        EXPECT_EQ(device.name, "Zyr Headset");
    }
    EXPECT_EQ(devices[0].registryPath, first->EntryPath());
    // The bus number fills the top byte and the port the next four bits: bus 1, port 1 gives
    // 0x01100000, and port 10 gives 0x01A00000. The path prints the same number without its
    // leading zero.
    EXPECT_EQ(devices[0].locationId, 0x01100000u);
    EXPECT_EQ(devices[1].registryPath, "IOService:/UsbBus@1/Zyr Headset@1a00000");
    EXPECT_EQ(devices[1].ports, std::vector<std::uint8_t>{10});

    const auto interfaces = host_->HidInterfaces();
    ASSERT_EQ(interfaces.size(), 2u);
    for (const auto& interface : interfaces)
        EXPECT_NE(std::find(kernelInterfaces.begin(), kernelInterfaces.end(), interface->Path()),
                  kernelInterfaces.end())
            << interface->Path();
    // Interface number 1 is the HID one, so its path is the device's path extended for that
    // number.
    EXPECT_EQ(interfaces[1]->Path(), UsbInterfaceEntryPath(second->EntryPath(), 1));
    EXPECT_EQ(NumberProperty(interfaces[1]->Properties(), "LocationID"), 0x01A00000u);
    EXPECT_EQ(NumberProperty(interfaces[1]->Properties(), "PrimaryUsagePage"), 0xFF00u);
    EXPECT_EQ(NumberProperty(interfaces[1]->Properties(), "MaxInputReportSize"), 256u);
    EXPECT_EQ(TextProperty(interfaces[1]->Properties(), "Manufacturer"), "ZyrCorp");
}

TEST_F(SimulatedUsbHostTest, ReEnumerationIsARemovalAndANewArrival) {
    // The bus is still empty here, so every arrival the watch hears comes from the steps below.
    host_ = sim::SimulatedUsbHost::Create(bus_);
    std::vector<UsbDeviceInfo> added;
    std::vector<UsbDeviceInfo> removed;
    auto watch = host_->WatchDevices(
        platform::RunLoop::Main(), [&](const UsbDeviceInfo& device) { added.push_back(device); },
        [&](const UsbDeviceInfo& device) { removed.push_back(device); });
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    auto headset = bus_->Plug(config, {3});
    EXPECT_TRUE(host_->HidInterfaces().empty()) << "DFU mode has no HID interface";
    headset->PowerCycle();  // no valid firmware: back in DFU mode
    bus_->Unplug(headset);
    // Plugging in gives one arrival, the power cycle a removal and an arrival, and unplugging the
    // last removal: two of each.
    Run();
    ASSERT_EQ(added.size(), 2u);
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(added[0].registryPath, "IOService:/UsbBus@1/Zyr Headset DFU@1300000");
    EXPECT_EQ(added[0].productId, 0xFFFF);
    EXPECT_EQ(removed[0].id, added[0].id);
    EXPECT_NE(added[1].id, added[0].id) << "a new enumeration, a new id";
    EXPECT_EQ(removed[0].registryPath, added[0].registryPath) << "a removal tells what the device was";
    EXPECT_EQ(removed[1].locationId, 0x01300000u);
}

TEST_F(SimulatedUsbHostTest, HidReportsAreClassRequestsAndAnswersComeBack) {
    auto headset = bus_->Plug(sim::HeadsetConfig{}, {2});
    auto function = std::make_shared<sim::HeadsetHidFunction>();
    // The answer is chosen by the first two command bytes, here without a report id, while the
    // answer itself starts with its id, 2.
    function->SetCommandAnswer({0x10, 0x01}, {0x02, 0x10, 0x01, 0x03, 0x07});
    headset->SetHidFunction(function);
    host_ = sim::SimulatedUsbHost::Create(bus_);
    ASSERT_EQ(host_->HidInterfaces().size(), 1u);
    HidDevice device(host_->HidInterfaces()[0]);
    std::vector<std::vector<std::uint8_t>> answers;
    device.RegisterInputReportCallback(
        256, [&](auto report) { answers.emplace_back(report.begin(), report.end()); });
    device.ScheduleWithRunLoop(platform::RunLoop::Main());
    ASSERT_EQ(device.Open(true), kIOReturnSuccess);

    // The command is 19 bytes without the id; SetReport puts the id in front, which makes the 20
    // bytes checked in the data stage.
    std::vector<std::uint8_t> command(19, 0);
    command[0] = 0x10;
    command[1] = 0x01;
    ASSERT_EQ(device.SetReport(HidReportType::Output, 2, command), kIOReturnSuccess);
    Run();
    EXPECT_EQ(answers, (std::vector<std::vector<std::uint8_t>>{{0x02, 0x10, 0x01, 0x03, 0x07}}));
    EXPECT_EQ(function->Commands(), std::vector<std::vector<std::uint8_t>>{command});

    const auto requests = headset->Requests(sim::Operation::HidSetReport);
    ASSERT_EQ(requests.size(), 1u);
    // 0x21 is a class request from host to device, addressed to an interface. In wValue the high
    // byte is the report type, 2 for output, and the low byte the report id.
    EXPECT_EQ(requests[0].setup.bmRequestType, 0x21);
    EXPECT_EQ(requests[0].setup.wValue, 0x0202) << "output report, id 2";
    EXPECT_EQ(requests[0].setup.wIndex, 1) << "the HID interface";
    EXPECT_EQ(requests[0].dataOut.size(), 20u);
    EXPECT_EQ(requests[0].dataOut[0], 2) << "the report id leads the data stage";
}

TEST_F(SimulatedUsbHostTest, FaultsOnTheControlPipeReachTheCaller) {
    auto headset = bus_->Plug(sim::HeadsetConfig{}, {2});
    host_ = sim::SimulatedUsbHost::Create(bus_);
    HidDevice device(host_->HidInterfaces().at(0));
    ASSERT_EQ(device.Open(), kIOReturnSuccess);
    // The fault hits one request only: the first SetReport stalls and the same call right after it
    // succeeds.
    headset->InjectFault({.kind = sim::FaultKind::Stall, .on = sim::Operation::HidSetReport});
    const std::vector<std::uint8_t> payload(8, 0);
    EXPECT_EQ(device.SetReport(HidReportType::Output, 2, payload), kIOUSBPipeStalled);
    EXPECT_EQ(device.SetReport(HidReportType::Output, 2, payload), kIOReturnSuccess);
    std::vector<std::uint8_t> report;
    EXPECT_NE(device.GetReport(HidReportType::Feature, 2, report), kIOReturnSuccess)
        << "the headset has none";
}

TEST_F(SimulatedUsbHostTest, UnplugRemovesTheHidInterfaceAndTellsItsClients) {
    auto headset = bus_->Plug(sim::HeadsetConfig{}, {2});
    host_ = sim::SimulatedUsbHost::Create(bus_);
    HidManager manager(host_);
    int removals = 0;
    manager.RegisterDeviceRemovalCallback([&](const auto&) { ++removals; });
    manager.ScheduleWithRunLoop(platform::RunLoop::Main());
    ASSERT_EQ(manager.Open(), kIOReturnSuccess);
    // Holding the device keeps the object alive past the unplugging, so the last check can show
    // that it answers with an error.
    auto device = manager.CopyDevices().at(0);
    bus_->Unplug(headset);
    Run();
    EXPECT_EQ(removals, 1);
    EXPECT_TRUE(host_->HidInterfaces().empty());
    EXPECT_EQ(device->SetReport(HidReportType::Output, 2, std::vector<std::uint8_t>(8)), kIOReturnNoDevice);
}

}  // namespace
