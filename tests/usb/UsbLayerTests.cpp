/*
 * Pins down how device watches, HidManager and HidDevice behave, using a fake host whose devices,
 * interfaces and results the tests set by hand. A test attaches something to the host, lets
 * clients open it and schedule themselves on a run loop, then causes a change or sends a report
 * and runs the loop. Callbacks arrive only when their loop runs, while SetReport and Open answer
 * at once. The fake transport of an interface records what was sent and supplies input reports.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/usb/FakeUsbHost.h"
#include "platform/usb/HidDevice.h"
#include "platform/usb/HidManager.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace platform::usb;
using namespace platform::kernel;
using namespace std::chrono_literals;

// Writes every event as its sign, its id and a space, so an arrival and a removal of device 1 read
// "+1 -1 ". One string comparison then checks kinds, ids and order together; note the space at the
// end.
std::string Events(const std::vector<std::pair<char, std::uint64_t>>& events) {
    std::string text;
    for (const auto& [kind, id] : events)
        text += kind + std::to_string(id) + " ";
    return text;
}

// The three numbers are what the tests tell interfaces apart by; the input report size is the same
// 8 bytes for all.
PropertyTable HidProperties(std::uint64_t vendor, std::uint64_t product, std::uint64_t location) {
    return {
        {"VendorID", vendor}, {"ProductID", product}, {"LocationID", location}, {"MaxInputReportSize", 8u}};
}

class UsbLayerTest : public testsupport::CorvaneTest {
  protected:
    // The main loop is emptied while host_ still exists, since members are destroyed only after
    // TearDown.
    void TearDown() override {
        platform::RunLoop::Main().RunPending();
        CorvaneTest::TearDown();
    }
    static void Run() { platform::RunLoop::Main().RunPending(); }

    FakeUsbHost host_;
};

TEST_F(UsbLayerTest, WatchHearsPresentDevicesFirstThenChangesInOrderUntilItEnds) {
    // Attached before the watch begins, so it must be reported as an arrival all the same, ahead
    // of the later device.
    const auto a = host_.Attach({});
    std::vector<std::pair<char, std::uint64_t>> events;
    auto watch = host_.WatchDevices(
        platform::RunLoop::Main(), [&](const UsbDeviceInfo& device) { events.emplace_back('+', device.id); },
        [&](const UsbDeviceInfo& device) { events.emplace_back('-', device.id); });
    const auto b = host_.Attach({});
    host_.Detach(a);
    EXPECT_TRUE(events.empty()) << "delivered on the loop, not inline";
    Run();
    EXPECT_EQ(Events(events), "+1 +2 -1 ");
    EXPECT_EQ(host_.UsbDevices().size(), 1u);

    // This arrival is queued but not yet delivered when the watch ends, and it must be dropped.
    host_.Attach({});
    watch.reset();
    Run();
    EXPECT_EQ(Events(events), "+1 +2 -1 ") << "nothing after the watch ended, not even what was queued";
    // Nor is anything left on its loop, which its listener may no longer serve.
    host_.Attach({});
    host_.Detach(b);
    // A result of 0 shows that the loop held no work at all, which is stricter than the listener
    // hearing nothing.
    EXPECT_EQ(platform::RunLoop::Main().RunPending(), 0u);
    (void)b;
}

TEST_F(UsbLayerTest, WatchDeliversOnTheLoopItWasGiven) {
    std::promise<std::thread::id> where;
    std::promise<platform::RunLoop*> loopReady;
    // The loop belongs to the listener thread, so its address is passed out through a promise once
    // it exists. It may be used only until that thread is joined.
    std::thread listener([&] {
        auto& loop = platform::RunLoop::Current();
        loopReady.set_value(&loop);
        loop.Run();
    });
    auto* loop = loopReady.get_future().get();
    // A promise takes one value only and a second set_value would throw, so exactly one device is
    // attached in this test.
    auto watch = host_.WatchDevices(
        *loop, [&](const UsbDeviceInfo&) { where.set_value(std::this_thread::get_id()); }, nullptr);
    host_.Attach({});
    auto future = where.get_future();
    ASSERT_EQ(future.wait_for(testsupport::kPatience), std::future_status::ready);
    EXPECT_EQ(future.get(), listener.get_id());
    // The watch ends before its loop stops, and the thread must be joined before its std::thread
    // object is destroyed, or the program terminates.
    watch.reset();
    loop->Stop();
    listener.join();
}

TEST_F(UsbLayerTest, ManagerMatchesOpensAndFollowsItsDevices) {
    host_.AttachHid("hid/a", HidProperties(0x0A12, 1, 0x01100000));
    host_.AttachHid("hid/other", HidProperties(0x1234, 1, 0x01200000));
    // The deleter does nothing because the fixture owns host_; the shared pointer only lends it to
    // the manager.
    HidManager manager(std::shared_ptr<UsbHost>(&host_, [](UsbHost*) {}));
    // No product id means any product of this vendor: products 1 and 2 both match, while the
    // interface of vendor 0x1234 is left out.
    manager.SetDeviceMatching({0x0A12, std::nullopt});
    std::vector<std::string> matched;
    std::vector<std::string> removed;
    manager.RegisterDeviceMatchingCallback([&](const auto& device) { matched.push_back(device->Path()); });
    manager.RegisterDeviceRemovalCallback([&](const auto& device) { removed.push_back(device->Path()); });
    manager.ScheduleWithRunLoop(platform::RunLoop::Main());
    ASSERT_EQ(manager.Open(), kIOReturnSuccess);
    // Attached after Open, so the manager has to follow the host and not just list what was there
    // at the start.
    auto later = host_.AttachHid("hid/b", HidProperties(0x0A12, 2, 0x01300000));
    Run();
    EXPECT_EQ(matched, (std::vector<std::string>{"hid/a", "hid/b"}));

    const auto devices = manager.CopyDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_TRUE(devices[0]->IsOpen()) << "the manager opens what it matches";
    EXPECT_EQ(manager.CopyDevices()[1], devices[1]) << "one object per interface";

    host_.DetachHid(later);
    Run();
    EXPECT_EQ(removed, (std::vector<std::string>{"hid/b"}));
    EXPECT_EQ(manager.CopyDevices().size(), 1u);
    manager.Close();
    EXPECT_FALSE(devices[0]->IsOpen());
}

TEST_F(UsbLayerTest, CopyDevicesWorksWithoutOpening) {
    host_.AttachHid("hid/a", HidProperties(1, 2, 3));
    HidManager manager(std::shared_ptr<UsbHost>(&host_, [](UsbHost*) {}));
    const auto devices = manager.CopyDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_FALSE(devices[0]->IsOpen());
    EXPECT_EQ(devices[0]->NumberProperty("LocationID"), 3u);
}

TEST_F(UsbLayerTest, ReportsTravelWithTheirIdFirst) {
    auto interface = host_.AttachHid("hid/a", HidProperties(1, 2, 3));
    auto transport = host_.TransportOf(*interface);
    HidDevice device(interface);
    const std::vector<std::uint8_t> payload{1, 1, 3};
    EXPECT_EQ(device.SetReport(HidReportType::Output, 2, payload), kIOReturnNotOpen);
    ASSERT_EQ(device.Open(), kIOReturnSuccess);
    EXPECT_EQ(device.SetReport(HidReportType::Output, 2, payload), kIOReturnSuccess);
    // Report id 0 stands for an unnumbered report, so the three payload bytes go out as they are,
    // where id 2 makes four.
    EXPECT_EQ(device.SetReport(HidReportType::Feature, 0, payload), kIOReturnSuccess);
    const auto sent = transport->SentReports();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].report, (std::vector<std::uint8_t>{2, 1, 1, 3}));
    EXPECT_EQ(sent[0].type, HidReportType::Output);
    EXPECT_EQ(sent[1].report, payload) << "an unnumbered report has no id byte";

    transport->SetResult(kIOReturnError);
    EXPECT_EQ(device.SetReport(HidReportType::Output, 2, payload), kIOReturnError);
    // The transport is still set to fail with kIOReturnError, so kIOReturnNoDevice shows that the
    // removal is what the caller hears about.
    host_.DetachHid(interface);
    EXPECT_EQ(device.SetReport(HidReportType::Output, 2, payload), kIOReturnNoDevice);
}

TEST_F(UsbLayerTest, InputReportsReachOpenScheduledObjectsCutToTheirBuffer) {
    auto interface = host_.AttachHid("hid/a", HidProperties(1, 2, 3));
    auto transport = host_.TransportOf(*interface);
    HidDevice open(interface);
    HidDevice closed(interface);
    std::vector<std::vector<std::uint8_t>> seen;
    std::vector<std::vector<std::uint8_t>> unseen;
    // The limit of 3 counts the report id too: of {2, 0, 0, 9, 9} the id and two data bytes are
    // left.
    open.RegisterInputReportCallback(3,
                                     [&](auto report) { seen.emplace_back(report.begin(), report.end()); });
    closed.RegisterInputReportCallback(
        64, [&](auto report) { unseen.emplace_back(report.begin(), report.end()); });
    open.ScheduleWithRunLoop(platform::RunLoop::Main());
    // Registered and scheduled just like the other object, so being closed is the only reason it
    // hears nothing.
    closed.ScheduleWithRunLoop(platform::RunLoop::Main());
    ASSERT_EQ(open.Open(), kIOReturnSuccess);
    transport->SendInputReport({2, 0, 0, 9, 9});
    Run();
    EXPECT_EQ(seen, (std::vector<std::vector<std::uint8_t>>{{2, 0, 0}}));
    EXPECT_TRUE(unseen.empty());

    open.RegisterInputReportCallback(3, nullptr);
    transport->SendInputReport({2, 0, 1});
    Run();
    EXPECT_EQ(seen.size(), 1u) << "unregistered";
}

TEST_F(UsbLayerTest, SeizingKeepsOthersOutAndTheirReportsAway) {
    auto interface = host_.AttachHid("hid/a", HidProperties(1, 2, 3));
    auto transport = host_.TransportOf(*interface);
    HidDevice shared(interface);
    HidDevice seizer(interface);
    HidDevice late(interface);
    // The order matters: a plain opener is there first, the seizer takes over, and a third client
    // then fails whether it seizes or not. The first one stays open but is shut out until the
    // seizer closes.
    ASSERT_EQ(shared.Open(), kIOReturnSuccess);
    ASSERT_EQ(seizer.Open(true), kIOReturnSuccess) << "seizing takes it from a mere opener";
    EXPECT_EQ(late.Open(), kIOReturnExclusiveAccess);
    EXPECT_EQ(late.Open(true), kIOReturnExclusiveAccess) << "one seizer at a time";
    const std::vector<std::uint8_t> payload{1};
    EXPECT_EQ(shared.SetReport(HidReportType::Output, 2, payload), kIOReturnExclusiveAccess);
    EXPECT_EQ(seizer.SetReport(HidReportType::Output, 2, payload), kIOReturnSuccess);

    int sharedReports = 0;
    int seizedReports = 0;
    shared.RegisterInputReportCallback(8, [&](auto) { ++sharedReports; });
    seizer.RegisterInputReportCallback(8, [&](auto) { ++seizedReports; });
    shared.ScheduleWithRunLoop(platform::RunLoop::Main());
    seizer.ScheduleWithRunLoop(platform::RunLoop::Main());
    transport->SendInputReport({2, 0, 0});
    Run();
    EXPECT_EQ(seizedReports, 1);
    EXPECT_EQ(sharedReports, 0);

    seizer.Close();
    // The first client did not open again; its earlier Open takes effect once more.
    EXPECT_EQ(shared.SetReport(HidReportType::Output, 2, payload), kIOReturnSuccess) << "back once let go";
    transport->SendInputReport({2, 0, 0});
    Run();
    EXPECT_EQ(sharedReports, 1);
    EXPECT_EQ(late.Open(), kIOReturnSuccess);
}

TEST_F(UsbLayerTest, RemovalReachesEveryScheduledObject) {
    auto interface = host_.AttachHid("hid/a", HidProperties(1, 2, 3));
    HidDevice first(interface);
    HidDevice second(interface);
    int removals = 0;
    first.RegisterRemovalCallback([&] { ++removals; });
    second.RegisterRemovalCallback([&] { ++removals; });
    first.ScheduleWithRunLoop(platform::RunLoop::Main());
    second.ScheduleWithRunLoop(platform::RunLoop::Main());
    // Only the first object is opened, so the count of 2 shows that being scheduled is enough to
    // hear of a removal.
    ASSERT_EQ(first.Open(), kIOReturnSuccess);
    host_.DetachHid(interface);
    Run();
    EXPECT_EQ(removals, 2);
    EXPECT_FALSE(first.IsAttached());
    EXPECT_EQ(first.Open(), kIOReturnNoDevice);
    EXPECT_TRUE(host_.HidInterfaces().empty());
}

TEST_F(UsbLayerTest, DeviceIsMadeFromAnAttachedInterfacePath) {
    // HidDevice::Create takes only a path and looks it up in the process-wide host, so the fake
    // has to be installed first.
    platform::usb::SetUsbHost(std::shared_ptr<UsbHost>(&host_, [](UsbHost*) {}));
    auto interface = host_.AttachHid("hid/a", HidProperties(1, 2, 3));
    auto device = HidDevice::Create("hid/a");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->Interface(), interface);
    EXPECT_FALSE(HidDevice::Create("hid/b"));
    host_.DetachHid(interface);
    EXPECT_FALSE(HidDevice::Create("hid/a"));
    // The process-wide pointer does not own host_, so it must be cleared before the fixture goes
    // away.
    platform::usb::SetUsbHost(nullptr);
}

TEST_F(UsbLayerTest, ManagerWithoutHostFailsToOpen) {
    HidManager manager(nullptr);
    EXPECT_NE(manager.Open(), kIOReturnSuccess);
    EXPECT_TRUE(manager.CopyDevices().empty());
}

}  // namespace
