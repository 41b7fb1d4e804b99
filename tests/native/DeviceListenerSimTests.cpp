/*
 * Runs the device listener on a thread of its own against simulated headsets, while the test
 * thread serves the main run loop and moves the test clock. Plugging, unplugging or resetting a
 * headset produces connect events, which the listener gathers per device in a time window and then
 * announces once as an arrival or a departure. A test therefore first waits with Folded until the
 * expected events are in, and then calls Announced, which lets the windows run out. The announced
 * records are then used to talk to the headsets and to update one of them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "native/ExternalFlashLoader.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/kernel/UsbRegistryNames.h"
#include "tests/native/NativeDeviceTest.h"

namespace {

using namespace std::chrono_literals;
using nativetest::Announcement;
using nativetest::Announcements;

// The listener as the application runs it: detectUSB serving its own thread, HID events on the main
// run loop, headsets on the simulated bus.
class DeviceListenerSimTest : public nativetest::NativeDeviceTest {
  protected:
    void SetUp() override {
        NativeDeviceTest::SetUp();
        listener_ = std::thread([this] {
            // Stored before detectUSB runs, so it is set by the time the listener can announce
            // anything.
            listenerThread_ = std::this_thread::get_id();
            DeviceManager_objc().detectUSB();
            listenerDone_ = true;
        });
    }
    void TearDown() override {
        // detectUSB may not have installed its notifications yet; stop until it has returned.
        while (listener_.joinable()) {
            DeviceManager_objc::StopListening();
            if (testsupport::Eventually([&] { return listenerDone_.load(); }, 20ms)) listener_.join();
        }
        // The base class is taken down after the join, when the listener thread can no longer use
        // what it holds.
        NativeDeviceTest::TearDown();
    }

    // Serves the main run loop until `count` announcements came, moving the clock past every window.
    std::vector<Announcement> Announced(std::size_t count) {
        EXPECT_TRUE(RunMainUntil([&] {
            // Windows are timed by the test clock, so each pass brings their end 100 ms nearer
            // without a real wait of that length.
            Clock().Advance(100ms);
            return announcements_.Count() >= count;
        }));
        return announcements_.Take();
    }

    // Waits until the listener has folded `events` connect types into the records of its window.
    void Folded(std::size_t events) {
        // Call this before Announced. It leaves the clock alone, so the window stays open for late
        // events; once the clock moves, a window could end with part of them and the rest would
        // open a second one.
        EXPECT_TRUE(RunMainUntil([&] {
            // Counted anew on each pass over the records still pending; an announced record has
            // left that list and no longer adds to the sum.
            std::size_t folded = 0;
            for (const auto& record : DeviceManager_objc::DeviceProperties())
                folded += record->ConnectTypes().size();
            return folded >= events;
        }));
    }

    std::thread listener_;
    std::thread::id listenerThread_;
    // Atomic because the listener thread sets it while TearDown polls it from the test thread.
    std::atomic<bool> listenerDone_{false};
    Announcements announcements_;
};

TEST_F(DeviceListenerSimTest, HeadsetsOnNeighbouringPortsAreTwoDevicesWithTheirOwnAnswers) {
    std::shared_ptr<sim::HeadsetHidFunction> firstHid;
    std::shared_ptr<sim::HeadsetHidFunction> secondHid;
    auto first = Plug(1, &firstHid);     // "1-1"
    auto second = Plug(10, &secondHid);  // "1-10": its port path contains the other's
    ASSERT_EQ(first->PortPath(), "1-1");
    ASSERT_EQ(second->PortPath(), "1-10");
    const std::vector<std::uint8_t> readVersion = {0x10, 0x01};
    firstHid->SetCommandAnswer(readVersion, {0x02, 0x10, 0x01, 0x03, 0x07});
    secondHid->SetCommandAnswer(readVersion, {0x02, 0x10, 0x01, 0x04, 0x01});

    Folded(4);  // a USB and a HID arrival of each
    auto seen = Announced(2);
    ASSERT_EQ(seen.size(), 2u);
    std::shared_ptr<DevicePropertiesClass> records[2];
    // The two windows may end in either order, so each record is matched to its headset by path.
    // The paths must be compared whole, since "1-1" is also the beginning of "1-10".
    for (const auto& each : seen) {
        EXPECT_TRUE(each.arrival);
        const auto path = each.device->DevicePath().value_or("");
        if (path == first->EntryPath()) records[0] = each.device;
        if (path == second->EntryPath()) records[1] = each.device;
    }
    ASSERT_TRUE(records[0] && records[1]);
    for (int i = 0; i < 2; ++i) {
        const auto& headset = i == 0 ? first : second;
        EXPECT_EQ(records[i]->Type(), kDeviceTypeHid);
        EXPECT_EQ(records[i]->LocationId(), static_cast<std::int32_t>(headset->LocationId()));
        EXPECT_EQ(records[i]->VendorId(), 0x0A12);
        ASSERT_TRUE(records[i]->InIOHIDDeviceRef());
        EXPECT_EQ(records[i]->InIOHIDDeviceRef()->Path(),
                  platform::kernel::UsbInterfaceEntryPath(headset->EntryPath(), 1));
    }

    // Both asked at once: each record keeps its own headset's answer.
    records[0]->ReadHIDDataFromNewInstance(readVersion);
    records[1]->ReadHIDDataFromNewInstance(readVersion);
    EXPECT_TRUE(RunMainUntil([&] { return records[0]->Data() && records[1]->Data(); }));
    EXPECT_EQ(records[0]->Data(), (std::vector<std::uint8_t>{0x02, 0x10, 0x01, 0x03, 0x07}));
    EXPECT_EQ(records[1]->Data(), (std::vector<std::uint8_t>{0x02, 0x10, 0x01, 0x04, 0x01}));

    // The same over the listener's own device objects.
    records[1]->ReadHIDData(readVersion);
    // The answer is delivered through the main run loop, which has not been served since the
    // request, so the earlier answer must already have been dropped.
    EXPECT_FALSE(records[1]->Data()) << "absent while the answer is on its way";
    EXPECT_TRUE(RunMainUntil([&] { return records[1]->Data().has_value(); }));
    EXPECT_EQ(records[1]->Data(), (std::vector<std::uint8_t>{0x02, 0x10, 0x01, 0x04, 0x01}));

    EXPECT_EQ(records[0]->SendHIDCommand(std::vector<std::uint8_t>{0x20}), 0);
    EXPECT_EQ(records[0]->SendHIDCommandForNewInstance(std::vector<std::uint8_t>{0x21}), 0);
    const auto commands = firstHid->Commands();
    // The first headset got one read and the two commands just sent, so index 1 is 0x20 and index
    // 2 is 0x21. The second got its two reads.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[1].size(), 19u) << "commands go out as 19-byte reports";
    EXPECT_EQ(commands[2][0], 0x21);
    EXPECT_EQ(secondHid->Commands().size(), 2u) << "nothing of the first headset's reached the second";
}

TEST_F(DeviceListenerSimTest, UsbEventsAndTheirWindowsBelongToTheListenerThread) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;  // no HID interface: USB events only
    auto headset = bus_->Plug(config, {4});
    Folded(1);
    // The sole event is a USB arrival, so one announcement is due.
    const auto seen = Announced(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].thread, listenerThread_);
    EXPECT_EQ(seen[0].device->Type(), kDeviceTypeUsb);
    EXPECT_EQ(seen[0].device->ProductId(), 0xFFFF);
    EXPECT_EQ(seen[0].device->DevicePath(), "IOService:/UsbBus@1/Zyr Headset DFU@1400000");

    bus_->Unplug(headset);
    const auto gone = Announced(1);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_FALSE(gone[0].arrival);
}

TEST_F(DeviceListenerSimTest, WarmResetUnderForceConnectIsOneArrival) {
    auto headset = Plug(2);
    Folded(2);
    ASSERT_EQ(Announced(1).size(), 1u);

    DeviceManager_objc::setIsForceConnect(true);
    headset->WarmReset();  // leaves the bus and comes back at once
    // The USB events and the HID arrival come in on different threads, so their order may vary.
    // With the flag set, the USB arrival alone decides for an arrival.
    Folded(3);             // removal, USB arrival, HID arrival
    const auto seen = Announced(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].arrival);
    EXPECT_FALSE(DeviceManager_objc::IsForceConnect());
}

TEST_F(DeviceListenerSimTest, ExternalFlashGoesToTheAnnouncedHeadsetWhileTheListenerHasItOpen) {
    std::shared_ptr<sim::HeadsetHidFunction> hid;
    auto headset = Plug(1, &hid);
    auto neighbour = Plug(10);
    Folded(4);
    std::shared_ptr<DevicePropertiesClass> record;
    // Both headsets are announced, and the update must go to the one whose flash is compared
    // below.
    for (const auto& each : Announced(2))
        if (each.device->DevicePath() == headset->EntryPath()) record = each.device;
    ASSERT_TRUE(record);

    // 2352 bytes in all. The last 16 do not end up in the flash, so 2336 are compared afterwards.
    const auto image = nativetest::TestImage(2 * 1018 + 300 + 16);
    const auto path = *record->DevicePath();
    const auto vendor = static_cast<std::uint16_t>(*record->VendorId());
    const auto product = static_cast<std::uint16_t>(*record->ProductId());
    EXPECT_EQ(WhileClockRuns([&] {
                  // Verification runs only after a download that returned 0; otherwise the
                  // download's own code is the result, so a failure in either step shows.
                  const int download =
                      DFULoader::StartDownloadingExternalFlashFunc(path, image, vendor, product);
                  return download != 0 ? download
                                       : DFULoader::StartVerifyingExternalFlashFunc(path, vendor, product);
              }),
              0);
    EXPECT_EQ(hid->ExternalFlash(), std::vector<std::uint8_t>(image.begin(), image.end() - 16));

    // The update let go of the interface: the listener's own device object works again.
    hid->SetCommandAnswer({0x10}, {0x02, 0x10});
    record->ReadHIDData(std::vector<std::uint8_t>{0x10});
    EXPECT_TRUE(RunMainUntil([&] { return record->Data().has_value(); }));
    EXPECT_EQ(record->Data(), (std::vector<std::uint8_t>{0x02, 0x10}));
}

}  // namespace
