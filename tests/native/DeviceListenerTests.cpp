/*
 * Tests how a device listener turns bursts of USB and HID events into single arrivals and
 * departures. The first part checks the decision table by itself; the next drives the listener
 * over a fake host on the main run loop, where a test attaches or detaches devices, calls Run to
 * deliver the events and Wait to let windows end. The last part runs the listener's scan on real
 * threads and checks that it returns when the program ends, in whichever order the two happen. The
 * accepted device ids, the force-connect flag, the installed host and the shutdown state are
 * shared by the whole process, so the tests set them back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"
#include "native/VendorProduct.h"
#include "platform/dispatch/Jobs.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/usb/FakeUsbHost.h"
#include "tests/native/NativeDeviceTest.h"

namespace {

using namespace std::chrono_literals;
using nativetest::Announcements;
using platform::kernel::PropertyTable;
using platform::usb::UsbDeviceInfo;

constexpr std::uint32_t kLocation = 0x01200000;

// The decision table, row by row: the connect types of a window and the force-connect flag.
struct Row {
    // In order of occurrence: 1 is a USB arrival, 2 a HID arrival, 3 a USB removal.
    std::vector<std::uint32_t> types;
    bool force;
    int row;
    bool arrival;
    // Whether the decision uses up the force-connect flag.
    bool clears;
};

TEST(DebounceDecisionTest, EveryRowOfTheTable) {
    // In the notes U, H and R are the numbers of 1s, 2s and 3s, and div drops the remainder. Order
    // counts as well as number: {3, 1, 2} and {1, 2, 3} have equal counts, but the first is a
    // reset and an arrival, the second a departure.
    const Row rows[] = {
        {{1, 2}, false, 1, true, true},                // plugged in
        {{3, 1}, true, 1, true, true},                 // reset while the flag is set
        {{3, 1, 2}, true, 1, true, true},              //
        {{1, 3, 3}, true, 1, true, true},              // the flag wins over more removals
        {{3}, false, 2, false, false},                 // unplugged
        {{3, 3, 1}, false, 2, false, false},           //
        {{2, 2, 2, 2, 3, 1}, false, 3, true, false},   // H div 2 = 2 > R = 1
        {{2, 2, 3, 1}, true, 1, true, true},           // with the flag, row 1 takes any USB arrival
        {{2, 2, 3, 3, 1, 1}, false, 4, false, false},  // R = 2 > H div 2 = 1
        {{2, 2, 1, 3}, false, 5, false, true},         // R = H div 2, last a removal
        {{2, 2, 3, 1}, false, 6, true, true},          // R = H div 2, last an arrival
        {{2, 3, 2, 1}, false, 6, true, true},          //
        {{2, 2}, false, 7, true, false},               // HID only
        {{2, 2, 2}, true, 7, true, false},             // HID only, flag left alone
        {{3, 1, 2}, false, 8, true, true},             // a reset without the flag
        {{3, 1}, false, 8, true, true},                //
        {{3, 2}, false, 2, false, false},              // a removal and a HID arrival: row 2 first
        {{1, 2, 3}, false, 9, false, false},           // a quick plug and unplug
        {{2}, false, 9, false, false},                 // a single HID arrival
    };
    for (const auto& each : rows) {
        std::string types;
        for (auto type : each.types)
            types += std::to_string(type) + " ";
        SCOPED_TRACE(types + (each.force ? "flag set" : "flag clear"));
        // The flag is handed over as a function and not as a value, so the decision can read it at
        // the moment a row needs it.
        const auto decision = DecideDebounce(each.types, [&] { return each.force; });
        EXPECT_EQ(decision.row, each.row);
        EXPECT_EQ(decision.arrival, each.arrival);
        EXPECT_EQ(decision.clearsForceConnect, each.clears);
    }
}

TEST(DebounceDecisionTest, FlagIsAskedAfreshWhereARowTestsIt) {
    int asked = 0;
    // U = R = 1, H = 2, H div 2 = R: rows 1 and 3 ask, row 6 decides.
    const auto decision = DecideDebounce(std::vector<std::uint32_t>{2, 2, 3, 1}, [&] {
        ++asked;
        return false;
    });
    EXPECT_EQ(decision.row, 6);
    // Two calls show that the answer is not read once and kept: a change of the flag between two
    // rows is seen by the later one.
    EXPECT_EQ(asked, 2);
}

// The listener over a fake host, with every event and timer on the test's main run loop.
class DeviceListenerTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        host_ = std::make_shared<platform::usb::FakeUsbHost>();
        // The host and the accepted ids are in place before listening starts, so the listener
        // works with them from its first event.
        platform::usb::SetUsbHost(host_);
        VendorProduct::SetVendorProductArray({{0x0A12, 0x0001}});
        DeviceManager_objc::setIsForceConnect(false);
        // Listening on the main loop keeps events and timers on the test's own thread, where they
        // are handled when the test calls Run.
        DeviceManager_objc::StartListening(platform::RunLoop::Main());
    }
    void TearDown() override {
        DeviceManager_objc::StopListening();
        // Delivers what is still queued while the fake host is installed, so that nothing is left
        // on the main loop for the next test.
        Run();
        platform::usb::SetUsbHost(nullptr);
        VendorProduct::SetVendorProductArray({});
        DeviceManager_objc::setIsForceConnect(false);
        CorvaneTest::TearDown();
    }
    static void Run() { platform::RunLoop::Main().RunPending(); }
    // Advancing the clock alone fires nothing; the loop must be served afterwards for the timers
    // now due to run. Time moves just as far as a test says, which allows limits exact to the
    // millisecond.
    void Wait(platform::Duration time) {
        Clock().Advance(time);
        Run();
    }

    static UsbDeviceInfo Headset(std::uint16_t vendor = 0x0A12, std::uint16_t product = 0x0001,
                                 std::uint32_t location = kLocation) {
        UsbDeviceInfo device;
        // The location is part of the path, in decimal: kLocation gives "Zyr Headset@18874368".
        // Devices at different locations thus have different paths.
        device.registryPath = "IOService:/UsbBus@1/Zyr Headset@" + std::to_string(location);
        device.name = "Zyr Headset";
        device.vendorId = vendor;
        device.productId = product;
        device.locationId = location;
        return device;
    }
    // An id that is not given is left out of the table altogether, which is not the same input as
    // an id of 0.
    static PropertyTable Hid(std::optional<std::uint64_t> vendor, std::optional<std::uint64_t> product,
                             std::uint64_t location = kLocation) {
        PropertyTable properties{{"LocationID", location}};
        if (vendor) properties.emplace("VendorID", *vendor);
        if (product) properties.emplace("ProductID", *product);
        return properties;
    }

    std::shared_ptr<platform::usb::FakeUsbHost> host_;
    Announcements announcements_;
};

TEST_F(DeviceListenerTest, WindowOfTwoSecondsAnnouncesOnce) {
    host_->Attach(Headset());
    Run();
    ASSERT_EQ(DeviceManager_objc::DeviceProperties().size(), 1u);
    // One millisecond short of the window, so a window that ends early is caught here and a late
    // one by the next step.
    Wait(1999ms);
    EXPECT_EQ(announcements_.Count(), 0u);
    Wait(1ms);
    const auto seen = announcements_.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].arrival);
    EXPECT_EQ(seen[0].device->DevicePath(), Headset().registryPath);
    EXPECT_EQ(seen[0].device->LocationId(), static_cast<std::int32_t>(kLocation));
    EXPECT_EQ(seen[0].device->ConnectTypes(), std::vector<std::uint32_t>{1});
    EXPECT_TRUE(DeviceManager_objc::DeviceProperties().empty()) << "out of the list once announced";
}

TEST_F(DeviceListenerTest, FurtherEventExtendsByWhatRemainedPlusOneAndAHalfSeconds) {
    const auto device = host_->Attach(Headset());
    Run();
    Wait(1000ms);
    host_->AttachHid("hid", Hid(0x0A12, 0x0001));
    Run();
    const auto record = DeviceManager_objc::DeviceProperties().at(0);
    // At 1000 ms the first window has 1000 ms left; with the added 1500 ms the announcement is due
    // 2500 ms after the second event.
    EXPECT_EQ(record->HandleDeviceTimerDeadline(), Clock().Now() + 2500ms);
    Wait(2499ms);
    EXPECT_EQ(announcements_.Count(), 0u);
    Wait(1ms);
    ASSERT_EQ(announcements_.Count(), 1u);
    (void)device;
}

TEST_F(DeviceListenerTest, UsbAndHidOfOneLocationMakeOneHidRecordWithTheUsbIdentity) {
    // The HID interface comes first here, so its record must be found again by location and filled
    // in when the USB device arrives.
    auto hid = host_->AttachHid("hid", Hid(0x0A12, 0x0001));
    Run();
    host_->Attach(Headset());
    Run();
    // Two events without time between them end after 2000 + 1500 = 3500 ms, so 5 s is past the
    // window.
    Wait(5s);
    const auto seen = announcements_.Take();
    ASSERT_EQ(seen.size(), 1u);
    const auto& record = seen[0].device;
    // The USB arrival came last but does not turn the type back to USB.
    EXPECT_EQ(record->Type(), kDeviceTypeHid);
    EXPECT_EQ(record->VendorId(), 0x0A12);
    EXPECT_EQ(record->ProductId(), 0x0001);
    EXPECT_EQ(record->ProductName(), "Zyr Headset");
    EXPECT_EQ(record->DevicePath(), Headset().registryPath);
    ASSERT_TRUE(record->InIOHIDDeviceRef());
    EXPECT_EQ(record->InIOHIDDeviceRef()->Interface(), hid);
    EXPECT_TRUE(seen[0].arrival) << "2, 1: row 1";
}

TEST_F(DeviceListenerTest, UsbRemovalDropsTheHidDeviceButKeepsTheType) {
    host_->AttachHid("hid", Hid(0x0A12, 0x0001));
    const auto usb = host_->Attach(Headset());
    Run();
    // The removal falls into the window that is still open, so the same record takes it in and can
    // be read below without waiting.
    host_->Detach(usb);
    Run();
    const auto record = DeviceManager_objc::DeviceProperties().at(0);
    EXPECT_FALSE(record->InIOHIDDeviceRef());
    EXPECT_EQ(record->Type(), kDeviceTypeHid);
}

TEST_F(DeviceListenerTest, VendorAndProductFilter) {
    struct Case {
        const char* name;
        std::optional<std::uint16_t> vendor;
        std::optional<std::uint16_t> product;
        bool accepted;
    };
    const Case cases[] = {
        {"listed", 0x0A12, 0x0001, true},
        {"other product", 0x0A12, 0x0002, false},
        {"other vendor", 0x0A13, 0x0001, false},
        {"both ids 0", 0, 0, true},
        {"vendor without product", 0x0A12, std::nullopt, false},
        {"no ids", std::nullopt, std::nullopt, false},
    };
    std::uint32_t location = 0x01100000;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Each case moves on to a location of its own, from 0x01200000 to 0x01700000, so a record
        // accepted earlier cannot be found in place of a refused one.
        auto device = Headset(0, 0, location += 0x00100000);
        device.vendorId = each.vendor;
        device.productId = each.product;
        host_->Attach(device);
        Run();
        EXPECT_EQ(DeviceManager_objc::FindDevicePropertiesByLocationId(static_cast<std::int32_t>(location)) !=
                      nullptr,
                  each.accepted);
    }
}

TEST_F(DeviceListenerTest, HidDeviceWithoutIdsReadsZeroAndIsAccepted) {
    // A HID interface without ids counts as 0 and 0, which the filter lets through. A USB device
    // without ids is refused, as the table of the test above shows.
    host_->AttachHid("no ids", Hid(std::nullopt, std::nullopt, 0x01500000));
    host_->AttachHid("unlisted", Hid(0x1234, 0x0001, 0x01600000));
    Run();
    const auto records = DeviceManager_objc::DeviceProperties();
    // Of the two interfaces only the one without ids leaves a record; 0x1234 is not in the list.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->LocationId(), 0x01500000);
    EXPECT_FALSE(records[0]->VendorId()) << "a HID event carries no identity";
}

TEST_F(DeviceListenerTest, HidAnswersAreKeptWholeUpTo256BytesPerRecord) {
    auto interface = host_->AttachHid("hid", Hid(0x0A12, 0x0001));
    Run();
    const auto record = DeviceManager_objc::DeviceProperties().at(0);
    const std::vector<std::uint8_t> command{0x10, 0x01};
    record->ReadHIDData(command);
    // The report is there without serving the loop: the command is sent within the call, and only
    // the answer comes by way of the loop.
    const auto sent = host_->TransportOf(*interface)->SentReports();
    ASSERT_EQ(sent.size(), 1u);
    std::vector<std::uint8_t> expected(20, 0);  // report id 2, then the command padded to 19 bytes
    expected[0] = 0x02;
    expected[1] = 0x10;
    expected[2] = 0x01;
    EXPECT_EQ(sent[0].report, expected);

    // Longer than the 256-byte buffer, so the last 44 bytes are cut off and the rest is kept.
    host_->TransportOf(*interface)->SendInputReport(std::vector<std::uint8_t>(300, 0xFF));
    Run();
    const auto data = record->Data();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), 256u) << "the input buffer's size";
    EXPECT_EQ(data->front(), 255);

    EXPECT_EQ(record->SendHIDCommand({}), 0) << "no command: nothing to do";
    // From here sending fails. The caller sees 1 and not the system's error code.
    host_->TransportOf(*interface)->SetResult(platform::kernel::kIOReturnError);
    EXPECT_EQ(record->SendHIDCommand(command), 1);
}

TEST(VendorProductTest, WithoutAListOnlyZeroIdsPass) {
    VendorProduct::SetVendorProductArray({});
    EXPECT_TRUE(VendorProduct::IsVendorProductMatches(0, 0));
    EXPECT_FALSE(VendorProduct::IsVendorProductMatches(0x0A12, 0x0001));
    VendorProduct::SetVendorProductArray({{0x0A12, 0x0001}});
    EXPECT_TRUE(VendorProduct::IsVendorProductMatches(0x0A12, 0x0001));
    EXPECT_FALSE(VendorProduct::IsVendorProductMatches(0x0A12, std::nullopt));
    // One id of 0 is not enough; without an entry in the list both must be 0.
    EXPECT_FALSE(VendorProduct::IsVendorProductMatches(0, 1));
    VendorProduct::SetVendorProductArray({});
}

TEST_F(DeviceListenerTest, RemovalWithUnreadablePropertiesStillRemovesTheDevice) {
    const auto arrived = host_->Attach(Headset());
    Run();
    // Ends the first window, so the removal below meets a device that was already announced and
    // whose record has left the pending list.
    Wait(2s);
    ASSERT_EQ(announcements_.Take().size(), 1u);

    UsbDeviceInfo gone;
    // The id is what ties this removal to the earlier arrival; location, path and vendor in the
    // announcement must come from what was remembered then.
    gone.id = arrived.id;  // nothing else could be read of it
    host_->Detach(gone);
    Run();
    Wait(2s);
    const auto seen = announcements_.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].arrival);
    EXPECT_EQ(seen[0].device->LocationId(), static_cast<std::int32_t>(kLocation));
    EXPECT_EQ(seen[0].device->DevicePath(), Headset().registryPath);
    EXPECT_EQ(seen[0].device->VendorId(), 0x0A12);
}

TEST_F(DeviceListenerTest, AnnouncedDeviceLeavesEvenWhenTheListChangedMeanwhile) {
    const auto arrived = host_->Attach(Headset());
    Run();
    Wait(2s);
    announcements_.Take();
    // With an empty list the filter would now refuse this device. Its removal must pass all the
    // same, or a device once announced would stay connected for good.
    VendorProduct::SetVendorProductArray({});
    host_->Detach(arrived);
    Run();
    Wait(2s);
    const auto seen = announcements_.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].arrival);
}

TEST_F(DeviceListenerTest, ForceConnectTurnsAResetIntoAnArrivalAndIsConsumed) {
    const auto before = host_->Attach(Headset());
    Run();
    Wait(2s);
    announcements_.Take();

    DeviceManager_objc::setIsForceConnect(true);  // an update step makes the headset re-enumerate
    host_->Detach(before);
    host_->Attach(Headset());
    Run();
    // Both events came with no time between them: 2000 ms for the first and 1500 ms more for the
    // second.
    Wait(3500ms);
    auto seen = announcements_.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].arrival);
    EXPECT_EQ(seen[0].device->ConnectTypes(), (std::vector<std::uint32_t>{3, 1}));
    EXPECT_FALSE(DeviceManager_objc::IsForceConnect());

    // HID events alone leave the flag for the headset's real return.
    DeviceManager_objc::setIsForceConnect(true);
    // A location not used before, so these two events get a record of their own: types {2, 2},
    // which is row 7 and does not clear the flag.
    host_->AttachHid("a", Hid(0x0A12, 0x0001, 0x01700000));
    host_->AttachHid("b", Hid(0x0A12, 0x0001, 0x01700000));
    Run();
    Wait(3500ms);
    seen = announcements_.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].arrival);
    EXPECT_TRUE(DeviceManager_objc::IsForceConnect());
}

TEST_F(DeviceListenerTest, LaterEventOfTheSameLocationOpensANewWindow) {
    const auto first = host_->Attach(Headset());
    Run();
    Wait(2s);
    host_->Detach(first);
    Run();
    Wait(2s);
    const auto seen = announcements_.Take();
    ASSERT_EQ(seen.size(), 2u);
    // The announced record is not used again; the removal gets a new one that starts with an empty
    // list of events.
    EXPECT_NE(seen[0].device, seen[1].device);
    EXPECT_FALSE(seen[1].arrival);
}

// The fake host, and what listens to it now: the USB watches not ended and the HID observers not removed.
class ListenedHost final : public platform::usb::UsbHost {
  public:
    std::unique_ptr<platform::usb::UsbWatch> WatchDevices(platform::RunLoop& loop, DeviceCallback added,
                                                          DeviceCallback removed) override {
        // Ties the count to the life of the watch: it goes up when the watch is made and down when
        // its owner lets go of it, on whichever thread that happens.
        class Counted final : public platform::usb::UsbWatch {
          public:
            Counted(std::unique_ptr<platform::usb::UsbWatch> watch, std::shared_ptr<std::atomic<int>> count)
                : watch_(std::move(watch)), count_(std::move(count)) {
                ++*count_;
            }
            ~Counted() override { --*count_; }

          private:
            std::unique_ptr<platform::usb::UsbWatch> watch_;
            // Shared with the host, so a watch that outlives the host still has a counter to
            // decrease.
            std::shared_ptr<std::atomic<int>> count_;
        };
        return std::make_unique<Counted>(host_.WatchDevices(loop, std::move(added), std::move(removed)),
                                         watches_);
    }
    std::vector<UsbDeviceInfo> UsbDevices() const override { return host_.UsbDevices(); }
    std::vector<std::shared_ptr<platform::usb::HidInterface>> HidInterfaces() const override {
        return host_.HidInterfaces();
    }
    int AddHidObserver(HidArrival arrived) override {
        ++observers_;
        return host_.AddHidObserver(std::move(arrived));
    }
    void RemoveHidObserver(int token) override {
        --observers_;
        host_.RemoveHidObserver(token);
    }
    // True while either kind is left, so a scan that ended one but forgot the other is noticed.
    bool Listened() const { return *watches_ > 0 || observers_ > 0; }
    int Watches() const { return *watches_; }

  private:
    platform::usb::FakeUsbHost host_;
    std::shared_ptr<std::atomic<int>> watches_ = std::make_shared<std::atomic<int>>(0);
    // Atomic because the scan changes it on its own thread while the test reads it.
    std::atomic<int> observers_{0};
};

// Busy for about `rounds` steps of the processor: one side of a race let go a little later than the other.
void Spin(int rounds) {
    std::atomic<int> counted{0};
    // fetch_add gives the value before the addition, so 0 rounds returns at once. Relaxed order is
    // enough, as the counter passes no data between threads.
    while (counted.fetch_add(1, std::memory_order_relaxed) < rounds) {
    }
}

// The listener's scan on a thread of its own, as the first catalogue read starts it on the pool; once
// `go` lets it, and `late` spins after that.
class Scan {
  public:
    // The latch is held by reference and must outlive the thread; the tests declare it before the
    // Scan, so it is destroyed after it.
    explicit Scan(std::latch& go, int late = 0)
        : thread_([this, &go, late] {
              // With a latch of 1 the scan starts right away; with a latch of 2 it waits until the
              // test has arrived too.
              go.arrive_and_wait();
              Spin(late);
              DeviceManager_objc().detectUSB();
              returned_ = true;
          }) {}
    ~Scan() {
        // One that serves its loop for good is stopped, so that the test ends whatever it found.
        while (!Returned(std::chrono::milliseconds(20)))
            DeviceManager_objc::StopListening();
        thread_.join();
    }
    // The thread holds a pointer to this object, so the object must stay where it is.
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;

    bool Returned(std::chrono::milliseconds within = testsupport::kPatience) const {
        return testsupport::Eventually([&] { return returned_.load(); }, within);
    }

  private:
    // Must stay declared before thread_: members are set up in this order, and the thread may
    // write this flag as soon as it starts.
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

// The listener's scan and the program's end, which stops the listener after telling every wait that it
// has begun (the device core's Shutdown).
class ListenerAtTheEndTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        platform::usb::SetUsbHost(host_);
    }
    void TearDown() override {
        // The shutdown state outlives the test; left set, it would make scans in later tests
        // return at once.
        platform::ResetShutdownForTesting();
        platform::usb::SetUsbHost(nullptr);
        CorvaneTest::TearDown();
    }
    static void End() {
        // The request must come before the stop. A scan that starts after the stop is not reached
        // by it and can learn of the end only from the request, so in the other order it could
        // slip in between the two and keep listening.
        platform::RequestShutdown();
        DeviceManager_objc::StopListening();
    }

    std::shared_ptr<ListenedHost> host_ = std::make_shared<ListenedHost>();
};

TEST_F(ListenerAtTheEndTest, AScanThatStartsAfterTheEndsStopListensToNothingAndReturns) {
    End();
    std::latch go(1);
    Scan late(go);
    EXPECT_TRUE(late.Returned()) << "the scan serves a loop nothing stops: the end waits for it in vain";
    EXPECT_FALSE(host_->Listened());
}

TEST_F(ListenerAtTheEndTest, AScanThatStartsAsTheEndStopsTheListenerReturnsWhicheverComesFirst) {
    // Each order of the two: one or the other let go later by a little more each time.
    for (int round = 0; round < 400 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The round before has requested the shutdown; without this reset the scan would find the
        // end already begun and there would be no race.
        platform::ResetShutdownForTesting();
        const int later = (round / 2) * 100;
        std::latch go(2);
        {
            Scan scan(go, round % 2 == 0 ? later : 0);
            go.arrive_and_wait();
            Spin(round % 2 == 0 ? 0 : later);
            End();
            EXPECT_TRUE(scan.Returned())
                << "the scan serves a loop nothing stops: the end waits for it in vain";
        }
        // Read after the inner block, whose end joins the scan's thread, so nothing can still be
        // changing the counts.
        EXPECT_FALSE(host_->Listened());
    }
}

// A catalogue read again before any model was known scans again: the earlier scan goes on listening (the
// windows it settles end on its loop), the later one serves no loop and returns, and the end stops the one
// that listens.
TEST_F(ListenerAtTheEndTest, ASecondScanLeavesTheListeningToTheFirstAndTheEndStopsIt) {
    std::latch first(1);
    Scan earlier(first);
    // Makes sure which scan is the first: the second is not started until this one has its watch.
    ASSERT_TRUE(testsupport::Eventually([&] { return host_->Watches() == 1; }));
    std::latch second(1);
    Scan later(second);
    EXPECT_TRUE(later.Returned()) << "the second scan serves a loop nothing listens on";
    EXPECT_EQ(host_->Watches(), 1);
    // A wait of 0 looks at the present state only. The first scan must still be serving its loop
    // after the second has returned.
    EXPECT_FALSE(earlier.Returned(std::chrono::milliseconds(0)));
    End();
    EXPECT_TRUE(earlier.Returned());
    EXPECT_FALSE(host_->Listened());
}

TEST(SystemVersionTest, ReadsTheDistributionThenTheKernel) {
    struct Case {
        std::optional<std::string> product;
        std::optional<std::string> kernel;
        std::pair<int, int> version;
    };
    const Case cases[] = {
        {"10.11.6", std::nullopt, {10, 11}}, {"22.04", "6.1.0-18-amd64", {22, 4}},
        {"12", "6.1.0-18-amd64", {6, 1}},  // one component: the kernel's version instead
        {std::nullopt, "5.15.0", {5, 15}},   {std::nullopt, std::nullopt, {0, 0}},
    };
    // The kernel's version is used when the distribution gives fewer than two numbers or none at
    // all, and 0.0 when both are absent. Parts are read as numbers, so "22.04" gives 22 and 4.
    for (const auto& each : cases)
        EXPECT_EQ(DeviceManager_objc::ParseSystemVersion(each.product, each.kernel), each.version)
            << each.product.value_or("none");
}

TEST(SystemVersionTest, ComesFromTheSystemFiles) {
    testsupport::TemporaryFolder folder;
    // The version stands in quotes, which must be stripped. It has two parts, so the kernel file
    // with 6.1.0 must not be used.
    std::ofstream(folder.Path() + "/os-release") << "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12.4\"\n";
    std::ofstream(folder.Path() + "/osrelease") << "6.1.0\n";
    DeviceManager_objc::SetSystemVersionFilesForTesting(folder.Path() + "/os-release",
                                                        folder.Path() + "/osrelease");
    EXPECT_EQ(DeviceManager_objc::getMajorVersion(), 12);
    EXPECT_EQ(DeviceManager_objc::getMinorVersion(), 4);
    // The paths are kept for the whole process, and the temporary folder goes away with this test.
    DeviceManager_objc::SetSystemVersionFilesForTesting("/etc/os-release", "/proc/sys/kernel/osrelease");
}

}  // namespace
