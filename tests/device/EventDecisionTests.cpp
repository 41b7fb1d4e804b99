// What an event means for the device list, and how events are queued.
#include <gtest/gtest.h>

#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "native/DevicePropertiesClass.h"
#include "platform/notify/NotificationCenter.h"
#include "tests/support/HeadsetWorld.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Each test gets a fresh world with one listed headset. A test sets the state on device_ and reads
// the disconnect timer on entry_, two views of the same headset.
class EventDecisionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        world_ = std::make_unique<HeadsetWorld>(1);
        // A fatal failure here leaves SetUp before front() is called on an empty list, and gtest
        // then skips the test body.
        ASSERT_TRUE(world_->WaitListed(1));
        entry_ = world_->Devices().front();
        device_ = entry_->SimpDevice();
    }
    DeviceEvent Event(RaiseEvent type) const { return DeviceEvent(type, device_->DeviceProperties()); }
    // Asks the manager directly, so the answer doesn't depend on the queue. An unlisted headset is
    // passed as a null entry with index -1; a listed one has index 0, since the world holds a
    // single headset.
    ReturnCode Decide(RaiseEvent type, bool listed = true) {
        return world_->Manager().GetEventType(Event(type), listed ? entry_ : nullptr, listed ? 0 : -1);
    }

    // Declared first so that it is destroyed last, after the two pointers below have let go of
    // their objects.
    std::unique_ptr<HeadsetWorld> world_;
    std::shared_ptr<ZyrDevice> entry_;
    std::shared_ptr<SimpleDevice> device_;
};

TEST_F(EventDecisionTest, EachEventMeansWhatTheListAndTheStateSay) {
    struct Case {
        const char* what;
        RaiseEvent::Value type;
        bool listed;
        GlobalState::Value state;
        // Whether the disconnect timer already runs when the event arrives. A listed headset that
        // returns while Verifying starts with it running, yields Reboot and ends with it stopped.
        bool timerBefore;
        ReturnCode::Value code;
        bool timerAfter;
        bool disconnectReceived;
    };
    const Case cases[] = {
        {"a new headset", RaiseEvent::Connect, false, GlobalState::Idle, false, ReturnCode::Connect, false,
         false},
        {"a listed headset returns", RaiseEvent::Connect, true, GlobalState::Verifying, true,
         ReturnCode::Reboot, false, false},
        {"an unlisted headset leaves", RaiseEvent::Disconnect, false, GlobalState::Idle, false,
         ReturnCode::None, false, false},
        {"an idle headset leaves", RaiseEvent::Disconnect, true, GlobalState::Idle, false,
         ReturnCode::Disconnect, false, true},
        {"a configured headset leaves", RaiseEvent::Disconnect, true, GlobalState::DeviceConfiguration, false,
         ReturnCode::Disconnect, false, true},
        {"a headset leaves mid-update", RaiseEvent::Disconnect, true, GlobalState::Verifying, false,
         ReturnCode::None, true, true},
        {"a forced removal", RaiseEvent::ForceDisconnect, true, GlobalState::Idle, false,
         ReturnCode::ForceDisconnect, false, true},
        {"a forced removal of an unlisted headset", RaiseEvent::ForceDisconnect, false, GlobalState::Idle,
         false, ReturnCode::None, false, false},
        {"no event", RaiseEvent::None, true, GlobalState::Idle, false, ReturnCode::None, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All rows share one headset, so state, flag and timer are set anew for each. Otherwise
        // the timer that the mid-update row leaves running would carry over into the next row.
        device_->SetCurrentState(c.state);
        device_->SetIsDisconnectLastReceived(false);
        entry_->stopTimer();
        if (c.timerBefore) entry_->startTimer();
        EXPECT_EQ(Decide(c.type, c.listed), c.code);
        EXPECT_EQ(entry_->HasDeviceDisconnectTimer(), c.timerAfter);
        EXPECT_EQ(device_->IsDisconnectLastReceived(), c.disconnectReceived);
    }
    entry_->stopTimer();
}

TEST_F(EventDecisionTest, ASecondRemovalKeepsAnUpdatesTimerAndRestartsAnyOther) {
    // Verifying keeps the timer started by the first removal: it fires 20 s after that one.
    device_->SetCurrentState(GlobalState::Verifying);
    EXPECT_EQ(Decide(RaiseEvent::Disconnect), ReturnCode::None);
    world_->RunFor(10s);
    EXPECT_EQ(Decide(RaiseEvent::Disconnect), ReturnCode::None);
    // Now 21 s after the first removal but only 11 s after the second. A restarted timer would
    // still have 9 s to go, so its absence shows that the second removal left it alone.
    world_->RunFor(11s);
    EXPECT_FALSE(entry_->HasDeviceDisconnectTimer()) << "expired 20 s after the first removal";
    ASSERT_TRUE(world_->WaitListed(0));
}

TEST_F(EventDecisionTest, ASecondRemovalAfterTheUpdateRestartsTheTimer) {
    device_->SetCurrentState(GlobalState::UpgradeCompleted);
    EXPECT_EQ(Decide(RaiseEvent::Disconnect), ReturnCode::None);
    world_->RunFor(10s);
    // Set again so that the second removal is also decided from UpgradeCompleted, whatever the
    // first one did to the state.
    device_->SetCurrentState(GlobalState::UpgradeCompleted);
    EXPECT_EQ(Decide(RaiseEvent::Disconnect), ReturnCode::None);
    // At 21 s the first deadline has passed, yet the timer started at 10 s runs until 30 s, so the
    // headset must still be listed.
    world_->RunFor(11s);
    EXPECT_TRUE(entry_->HasDeviceDisconnectTimer()) << "restarted 10 s after the first";
    EXPECT_EQ(world_->Devices().size(), 1u);
    // At 31 s the restarted timer has passed its deadline too.
    world_->RunFor(10s);
    EXPECT_FALSE(entry_->HasDeviceDisconnectTimer());
}

TEST_F(EventDecisionTest, AnEventCarriesACopyOfTheAnnouncedRecord) {
    auto announced = std::make_shared<DevicePropertiesClass>(0x0A12, 0x1001, "Zyr Headset", "IOService:/x", 1,
                                                             nullptr, 0x01300000, std::nullopt);
    auto& center = platform::NotificationCenter::Default();
    // Without a path nothing is queued.
    center.Post(
        "DeviceRemoveNotification",
        {{"device", std::make_shared<DevicePropertiesClass>(0x0A12, 0x1001, std::nullopt, std::nullopt, 1,
                                                            nullptr, 0x01300000, std::nullopt)}});
    center.Post("DeviceArrivalNotification", {{"device", announced}});
    auto& events = world_->Manager().Events();
    // The queue is polled until something shows up. Exactly one event, a Connect, then also proves
    // that the removal posted earlier without a path was dropped.
    ASSERT_TRUE(testsupport::Eventually([&] { return !events.EventList().empty(); }));
    const auto queued = events.EventList();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->Type, RaiseEvent::Connect);
    // Compares the pointers, not the contents: the event must hold a record of its own.
    EXPECT_NE(queued[0]->Properties, announced);
    // Changing the announced record after queuing would show through in the event if the two
    // shared it.
    announced->setDevicePath("IOService:/y");
    EXPECT_EQ(queued[0]->Properties->DevicePath(), "IOService:/x");
    EXPECT_EQ(queued[0]->Properties->LocationId(), 0x01300000);
}

}  // namespace
