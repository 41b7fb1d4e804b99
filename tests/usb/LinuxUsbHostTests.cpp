#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/usb/FakeUsbHost.h"
#include "platform/usb/HidDevice.h"
#include "platform/usb/HidReportDescriptor.h"
#include "platform/usb/LinuxUsbHost.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace platform::usb;

TEST(HidReportDescriptorTest, VendorCollectionWithNumberedReports) {
    // A vendor-defined interface like the headset's: report 2 both ways, 1023-byte output reports.
    const std::uint8_t kDescriptor[] = {
        0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
        0x09, 0x01,        // Usage (1)
        0xA1, 0x01,        // Collection (application)
        0x85, 0x02,        //   Report ID (2)
        0x75, 0x08,        //   Report Size (8)
        0x95, 0x02,        //   Report Count (2)
        0x09, 0x01,        //   Usage (1)
        0x81, 0x02,        //   Input (data, variable): 2 bytes
        0x96, 0xFF, 0x03,  //   Report Count (1023)
        0x09, 0x01,        //   Usage (1)
        0x91, 0x02,        //   Output (data, variable)
        0x85, 0x03,        //   Report ID (3)
        0x95, 0x10,        //   Report Count (16)
        0x81, 0x02,        //   Input: 16 bytes
        0xC0,              // End Collection
    };
    const HidReportSummary summary = SummariseReportDescriptor(kDescriptor);
    EXPECT_EQ(summary.primaryUsagePage, 0xFF00u);
    EXPECT_EQ(summary.primaryUsage, 1u);
    EXPECT_EQ(summary.maxInputReportSize, 17u) << "16 bytes and the report id";
}

TEST(HidReportDescriptorTest, UnnumberedReportsAndPushPop) {
    const std::uint8_t kDescriptor[] = {
        0x05, 0x0C,  // Usage Page (consumer)
        0x09, 0x01,  // Usage (consumer control)
        0xA1, 0x01,  // Collection (application)
        0x75, 0x01,  //   Report Size (1)
        0xA4,        //   Push
        0x95, 0x05,  //   Report Count (5)
        0x81, 0x02,  //   Input: 5 bits
        0xB4,        //   Pop: the count is unset again
        0x95, 0x03,  //   Report Count (3)
        0x81, 0x01,  //   Input (constant): 3 bits of padding
        0xC0,        // End Collection
    };
    const HidReportSummary summary = SummariseReportDescriptor(kDescriptor);
    EXPECT_EQ(summary.primaryUsagePage, 0x0Cu);
    EXPECT_EQ(summary.primaryUsage, 1u);
    EXPECT_EQ(summary.maxInputReportSize, 1u) << "8 bits, no report id";
}

TEST(HidReportDescriptorTest, TruncatedOrEmptyDescriptorsReadWhatIsThere) {
    const std::uint8_t kCut[] = {0x06, 0x00, 0xFF, 0x09, 0x01,
                                 0xA1, 0x01, 0x96, 0xFF};  // Report Count cut short
    const HidReportSummary cut = SummariseReportDescriptor(kCut);
    EXPECT_EQ(cut.primaryUsagePage, 0xFF00u);
    EXPECT_EQ(cut.maxInputReportSize, 0u);
    EXPECT_EQ(SummariseReportDescriptor({}).primaryUsage, 0u);
    const std::uint8_t kLongItem[] = {0xFE, 0x05};  // a long item without its tag and data
    EXPECT_EQ(SummariseReportDescriptor(kLongItem).maxInputReportSize, 0u);
}

TEST(HidReportDescriptorTest, ReportsLargerThanCanBeCountedStayTheLargest) {
    // Four inputs of 2^31 fields of 2^31 bits: 2^64 bits, which a 64-bit sum would count as none.
    std::vector<std::uint8_t> descriptor = {0x77, 0x00, 0x00, 0x00, 0x80,   // Report Size (2^31)
                                            0x97, 0x00, 0x00, 0x00, 0x80};  // Report Count (2^31)
    for (int i = 0; i < 4; ++i)
        descriptor.insert(descriptor.end(), {0x81, 0x02});  // Input
    EXPECT_EQ(SummariseReportDescriptor(descriptor).maxInputReportSize, 0xFFFFFFFFu);
}

TEST(PortPathTest, SysfsNamesOfDevicesOnly) {
    auto deep = ParsePortPath("1-2.3");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->first, 1);
    EXPECT_EQ(deep->second, (std::vector<std::uint8_t>{2, 3}));
    auto top = ParsePortPath("3-10");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->second, (std::vector<std::uint8_t>{10}));
    for (const char* other :
         {"usb1", "1-2:1.0", "1-", "-2", "1-2..3", "0-1", "1-1.2.3.4.5.6.7.8", "1-999", ""})
        EXPECT_FALSE(ParsePortPath(other).has_value()) << other;
}

TEST(HidInputTest, InputIsReadOnlyWhileSomeClientHasTheInterfaceOpen) {
    auto transport = std::make_unique<FakeHidTransport>();
    FakeHidTransport* fake = transport.get();
    auto interface =
        std::make_shared<HidInterface>(1, "IOService:/UsbBus@1/Headset@1100000/IOUSBHostInterface@3",
                                       platform::kernel::PropertyTable{}, std::move(transport));
    interface->Attach();
    EXPECT_FALSE(fake->IsReading()) << "nobody uses the device yet";
    HidDevice first(interface);
    HidDevice second(interface);
    ASSERT_EQ(first.Open(), 0);
    EXPECT_TRUE(fake->IsReading());
    ASSERT_EQ(second.Open(), 0);
    first.Close();
    EXPECT_TRUE(fake->IsReading()) << "the second client still listens";
    second.Close();
    EXPECT_FALSE(fake->IsReading());
    ASSERT_EQ(second.Open(), 0);
    interface->Detach();
    EXPECT_FALSE(fake->IsReading());
}

TEST(LinuxUsbHostTest, StartsAndStopsOnThisMachine) {
    auto host = LinuxUsbHost::Create();
    if (!host) GTEST_SKIP() << "udev cannot be reached here";
    // No USB buses in this sandbox: whatever is listed must carry a registry path of the kit's form.
    for (const auto& device : host->UsbDevices())
        EXPECT_EQ(device.registryPath.rfind("IOService:/UsbBus@", 0), 0u);
    host.reset();
}

std::set<std::string> Threads() {
    std::set<std::string> threads;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error))
        threads.insert(task.path().filename().string());
    return threads;
}

// Whether the thread sleeps in poll(2) with no time-out: its system call is number 7 and the third of
// its arguments, an int, -1.
bool SleepsWithoutATimeOut(const std::string& thread) {
    std::ifstream file("/proc/self/task/" + thread + "/syscall");
    std::string number, descriptors, count, timeout;
    file >> number >> descriptors >> count >> timeout;
    return number == "7" &&
           static_cast<std::uint32_t>(std::strtoull(timeout.c_str(), nullptr, 16)) == 0xFFFFFFFFu;
}

TEST(LinuxUsbHostTest, TheMonitorSleepsUntilSomethingHappensAndItsEndWakesIt) {
    const auto before = Threads();
    auto host = LinuxUsbHost::Create();
    if (!host) GTEST_SKIP() << "udev cannot be reached here";
    std::set<std::string> monitor;
    for (const auto& thread : Threads())
        if (before.count(thread) == 0) monitor.insert(thread);
    if (monitor.empty()) GTEST_SKIP() << "udev tells of no devices coming and going here";
    ASSERT_EQ(monitor.size(), 1u);
    // No wake-ups while nothing happens: it does not wake to look again.
    EXPECT_TRUE(testsupport::Eventually([&] { return SleepsWithoutATimeOut(*monitor.begin()); }))
        << "the monitor thread does not sleep in poll without a time-out";
    // Its end does not wait for a device to come or go.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread([ended, host = std::move(host)]() mutable {
        host.reset();
        *ended = true;
    }).detach();
    EXPECT_TRUE(testsupport::Eventually([&] { return ended->load(); }))
        << "the host's end waits for its monitor";
}

}  // namespace
