// The 20 s a headset that leaves during an update is given to come back.
#include <gtest/gtest.h>

#include <algorithm>

#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "native/DevicePropertiesClass.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

int Count(const std::vector<ReturnCode>& codes, ReturnCode code) {
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
}

class DisconnectTimerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        world_ = std::make_unique<HeadsetWorld>(1);
        ASSERT_TRUE(world_->WaitListed(1));
        entry_ = world_->Devices().front();
    }
    // The headset leaves while in `state`; returns once its timer runs, with the time the timer started.
    // The world's clock may have moved on by the time the test sees the timer: its deadline tells.
    platform::TimePoint LeaveDuring(GlobalState state) {
        entry_->SimpDevice()->SetDeviceState(state);
        world_->Unplug(world_->Headset(0));
        EXPECT_TRUE(
            world_->RunUntil([&] { return entry_->HasDeviceDisconnectTimer() && world_->PassEnded(); }, 30s));
        const auto deadline = entry_->DisconnectDeadline();
        EXPECT_TRUE(deadline);
        return deadline ? *deadline - 20s : world_->Clock().Now();
    }

    std::unique_ptr<HeadsetWorld> world_;
    std::shared_ptr<ZyrDevice> entry_;
};

TEST_F(DisconnectTimerTest, AHeadsetThatComesBackWithin20SecondsKeepsItsEntry) {
    const auto left = LeaveDuring(GlobalState::Verifying);
    EXPECT_EQ(world_->Devices().size(), 1u) << "listed while it is away";
    EXPECT_TRUE(entry_->SimpDevice()->IsDisconnectLastReceived());
    const auto before = entry_->SimpDevice();

    world_->RunFor(5s);
    world_->Replug(world_->Headset(0));
    ASSERT_TRUE(
        world_->RunUntil([&] { return Count(world_->MainWindow().Codes(), ReturnCode::Reboot) == 1; }, 30s));
    EXPECT_LT(world_->Clock().Now() - left, 20s);
    EXPECT_FALSE(entry_->HasDeviceDisconnectTimer());

    // The entry got a new device for the returning headset, which keeps the update's state.
    const auto after = entry_->SimpDevice();
    EXPECT_NE(after, before);
    EXPECT_EQ(after->CurrentState(), GlobalState::Verifying);
    EXPECT_EQ(after->PreviousMode(), ModeType::USB_8670);
    EXPECT_FALSE(after->IsDisconnectLastReceived());
    EXPECT_EQ(world_->Devices(), std::vector<std::shared_ptr<ZyrDevice>>{entry_});

    world_->RunFor(40s);
    EXPECT_EQ(world_->Devices().size(), 1u);
    EXPECT_EQ(Count(world_->MainWindow().Codes(), ReturnCode::ForceDisconnect), 0);
}

TEST_F(DisconnectTimerTest, AHeadsetThatStaysAwayIsRemovedAfter20Seconds) {
    const auto left = LeaveDuring(GlobalState::Verifying);
    ASSERT_TRUE(world_->RunUntil([&] { return world_->Devices().empty(); }, 60s));
    const auto away = world_->Clock().Now() - left;
    EXPECT_GE(away, 20s);
    EXPECT_LT(away, 23s) << "the 20 s and the next event pass";
    EXPECT_EQ(world_->MainWindow().Codes(),
              (std::vector<ReturnCode>{ReturnCode::Connect, ReturnCode::ForceDisconnect}));
    EXPECT_EQ(entry_->SimpDevice()->CurrentState(), GlobalState::Idle);
}

TEST_F(DisconnectTimerTest, AReplacedTimerIsCancelled) {
    // A second start replaces the timer; the headset then comes back and the timer stops. The
    // replaced one must not remove it when its 20 s are up.
    entry_->startTimer();
    world_->RunFor(10s);
    entry_->startTimer();
    world_->RunFor(5s);
    entry_->stopTimer();
    world_->RunFor(30s);
    EXPECT_EQ(world_->Devices().size(), 1u);
    EXPECT_EQ(Count(world_->MainWindow().Codes(), ReturnCode::ForceDisconnect), 0);
}

TEST_F(DisconnectTimerTest, ARestartedTimerFiresOnce20SecondsAfterTheRestart) {
    entry_->startTimer();
    world_->RunFor(10s);
    entry_->startTimer();
    world_->RunFor(15s);  // 25 s after the first start
    EXPECT_EQ(world_->Devices().size(), 1u);
    ASSERT_TRUE(world_->RunUntil([&] { return world_->Devices().empty(); }, 10s));
    EXPECT_EQ(Count(world_->MainWindow().Codes(), ReturnCode::ForceDisconnect), 1);
}

TEST_F(DisconnectTimerTest, AnEntryThatGoesAwayTakesItsTimerWithIt) {
    entry_->startTimer();
    ASSERT_TRUE(world_->Manager().RemoveZyrDevice(entry_));
    EXPECT_FALSE(world_->Manager().RemoveZyrDevice(entry_)) << "listed once";
    world_->MainWindow().Clear();
    std::weak_ptr<ZyrDevice> gone = entry_;
    entry_.reset();
    // Work the handling handed on (the statistics upload) lets go of it too.
    EXPECT_TRUE(Eventually([&] { return gone.expired(); }));
    world_->RunFor(30s);
    EXPECT_TRUE(world_->Manager().Events().EventList().empty());
    EXPECT_TRUE(world_->MainWindow().Calls().empty());
}

}  // namespace
