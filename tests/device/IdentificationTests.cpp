// How a headset is identified, and when it is not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "device/DeviceInfoData.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "model/Adk.h"
#include "model/CoreConfiguration.h"
#include "model/DeviceModel.h"
#include "native/DevicePropertiesClass.h"
#include "platform/notify/NotificationCenter.h"
#include "sim/HeadsetHidFunction.h"
#include "sim/SimulatedHeadset.h"
#include "tests/device/OtherApplication.h"
#include "tests/model/LogCapture.h"
#include "tests/support/HeadsetWorld.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// From the `skip`-th HCI command on, every one stalls.
sim::Fault StallFrom(int skip) {
    sim::Fault fault;
    fault.kind = sim::FaultKind::Stall;
    fault.on = sim::Operation::HciCommand;
    fault.skip = skip;
    fault.times = -1;
    return fault;
}

// Plugs one headset and serves the world until it is listed or reported; true when listed.
bool Identified(HeadsetWorld& world, HeadsetSpec spec) {
    world.Plug(std::move(spec));
    world.RunUntil([&] { return !world.Devices().empty() || world.Banners().size() >= 2; }, 60s);
    return !world.Devices().empty();
}

TEST(IdentificationTest, AHeadsetWhoseAnswersAreMissingOrMalformedIsNotListed) {
    struct Case {
        const char* what;
        HeadsetSpec spec;
        std::optional<sim::Fault> fault;
    };
    const Case cases[] = {
        {"an address of two words", HeadsetSpec().Key(1, {0x3456, 0x0012}), std::nullopt},
        {"no address", HeadsetSpec().Erase(1), std::nullopt},
        // The chip stops answering once the option keys are being read.
        {"silence half-way", HeadsetSpec(), StallFrom(12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeadsetWorld world(0);
        const auto headset = world.Plug(c.spec);
        if (c.fault) world.Fault(headset, *c.fault);
        ASSERT_TRUE(world.RunUntil([&] { return world.Banners().size() >= 2; }, 60s));
        world.RunFor(3s);
        EXPECT_TRUE(world.Devices().empty());
        EXPECT_TRUE(world.MainWindow().Calls().empty());
        EXPECT_TRUE(GlobalInfo::SharedInstance().UserHeadsets().empty());
    }
}

TEST(IdentificationTest, TheProductStringIsWrittenOnlyWhenItDiffers) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    const auto headset = world.Headset(0);
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset), std::vector<std::uint16_t>{world::kProductKey});

    // Plugged in again, the headset holds the string already: nothing is written.
    world.Unplug(headset);
    ASSERT_TRUE(world.WaitListed(0));
    headset->ClearRequests();
    world.Replug(headset);
    ASSERT_TRUE(world.WaitListed(1));
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset), std::vector<std::uint16_t>{});
    EXPECT_EQ(headset->PsKey(world::kProductKey), PSKeyText::Pack(world::kModelFullName));
}

TEST(IdentificationTest, AVersionNoRuleReadsNeedsNoAdk) {
    HeadsetWorld world(0);
    ASSERT_TRUE(Identified(world, HeadsetSpec().Named("Kestrel 52")));
    const auto device = world.Devices().front()->SimpDevice();
    EXPECT_EQ(device->Name(), world::kModelName);
    EXPECT_FALSE(device->FWVersion());
    EXPECT_FALSE(device->CurrentADK());
    EXPECT_TRUE(device->CurrentDeviceSettings());
    EXPECT_EQ(device->MultipointOption(), UserYesNoChoice::Undefined) << "no ADK, no rules";
    EXPECT_EQ(device->DeviceIdString(), "13398 18 91 2");
}

TEST(IdentificationTest, AVersionOutsideEveryAdkIsNotIdentified) {
    HeadsetWorld world(0);
    EXPECT_FALSE(Identified(world, HeadsetSpec().Named("Kestrel 52 FW 12.0")));
}

// The catalogue delivers ADK 1 twice, the later copy disabled: the copy delivered first is the ADK, and
// identifies the headset.
TEST(IdentificationTest, AnAdkDeliveredTwiceIsTheCopyDeliveredFirst) {
    HeadsetWorld world(0, WorldOptions().CatalogueLater());
    world.ServeVariant("GetAdkDto", "GetAdkDto-Adk1LaterDisabled");
    ASSERT_TRUE(world.ReadCatalogue());
    ASSERT_TRUE(Identified(world, HeadsetSpec()));
    const auto device = world.Devices().front()->SimpDevice();
    EXPECT_EQ(device->Name(), world::kModelName);
    ASSERT_TRUE(device->CurrentADK());
    EXPECT_TRUE(device->CurrentADK()->IsEnabled);
    EXPECT_EQ(device->CurrentADK()->VersionString, "3.0");
    EXPECT_EQ(device->MultipointOption(), UserYesNoChoice::Yes) << "read by the ADK's rules";
}

TEST(IdentificationTest, AHeadsetInDfuModeIsIdentifiedByItsIds) {
    HeadsetWorld world(0);
    ASSERT_TRUE(Identified(world, InItsUpdateMode()));
    const auto device = world.Devices().front()->SimpDevice();
    EXPECT_EQ(device->Name(), world::kModelName);
    EXPECT_EQ(device->Mode(), ModeType::DFU_8670);
    EXPECT_EQ(device->CurrentCoreConfiguration()->CoreConfigurationId, 2);
    EXPECT_FALSE(device->FWVersion());
    EXPECT_EQ(device->DeviceIdString(), "") << "no PS keys in DFU mode";
}

// A headset pulled out while it is identified (its reads fail for that) is not said to be unidentified: the
// user has pulled it out already, also when the application hears of it only after the reads failed. What
// comes back to its port is identified as it comes. Back before the identification's next read (no read
// failed), it is read where it is and listed once.
TEST(IdentificationTest, AHeadsetPulledOutWhileItIsIdentifiedIsToldNothing) {
    enum class While { OthersOpen, SlowReads, AnAnswerIsAwaited, SlowReadsOfItsReturn, BetweenTwoReads };
    const struct {
        const char* name;
        While pulled;
        bool pluggedBack;
        bool heardLate = false;  // the application hears of the departure once the identification gave up
    } cases[] = {
        {"during the wait for another application's open", While::OthersOpen, false},
        {"during a slow identification", While::SlowReads, false},
        {"as a read awaits its answer, plugged back once the identification gave up",
         While::AnAnswerIsAwaited, true},
        {"as a read awaits its answer, heard of once the identification gave up", While::AnAnswerIsAwaited,
         false, true},
        {"during the slow identification of its return", While::SlowReadsOfItsReturn, false},
        {"between two reads, plugged back at once", While::BetweenTwoReads, true},
    };
    sim::Latencies slow;
    slow.hciAnswer = 200ms;
    const std::string untold = "left while it was identified: nothing is shown";
    const std::string stopped = "stopped answering: told once the bus had";
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        HeadsetWorld world(
            0, each.pulled == While::OthersOpen ? WorldOptions().ThroughSocket() : WorldOptions());
        std::shared_ptr<sim::SimulatedHeadset> headset;
        std::unique_ptr<OtherApplication> other;
        std::unique_ptr<platform::kernel::UserConnection> othersOpen;
        std::atomic<std::size_t> opensBefore{std::numeric_limits<std::size_t>::max()};
        std::atomic<bool> pulled{false};
        LogCapture log;  // gone first: no line reaches its hook once what the hook uses is gone
        std::function<bool()> identifying = [&] {
            return headset->CountRequests(sim::Operation::HciCommand) >= 4;
        };
        switch (each.pulled) {
            case While::OthersOpen:
                headset = world.Plug();
                other = std::make_unique<OtherApplication>(world.DriverSocketPath(), headset->LocationId());
                // Past the driver gate's look, as the first read begins: the other application opens the
                // headset and keeps it open.
                log.OnceAt("SimpleDevice CheckVersion(): good device at", [&] {
                    othersOpen = other->KeepOpen();
                    opensBefore = world.DriverCalls().Opened().size();
                });
                // The first read was refused: it waits for the other's open.
                identifying = [&] { return world.DriverCalls().Opened().size() > opensBefore; };
                break;
            case While::SlowReads:
                headset = world.Plug(
                    HeadsetSpec().Edit([&](sim::HeadsetConfig& config) { config.latencies = slow; }));
                break;
            case While::AnAnswerIsAwaited:
                // It leaves as the second read waits for an answer.
                if (each.heardLate) world.HoldDepartures();
                headset = world.Plug();
                world.Fault(headset,
                            {.kind = sim::FaultKind::Unplug, .on = sim::Operation::HciEvent, .skip = 5});
                identifying = [&] { return !headset->IsPlugged(); };
                break;
            case While::SlowReadsOfItsReturn:
                headset = world.Plug();
                ASSERT_TRUE(world.WaitListed(1));
                headset->SetLatencies(slow);
                headset->ClearRequests();
                world.ReEnumerate(headset);
                break;
            case While::BetweenTwoReads:
                headset = world.Plug();
                log.OnceAt("SimpleDevice GetDeviceName(): return", [&] {
                    world.Unplug(headset);
                    world.Replug(headset);
                    pulled = true;
                });
                identifying = [&] { return pulled.load(); };
                break;
        }
        ASSERT_TRUE(world.RunUntil(identifying));
        if (each.heardLate) {
            ASSERT_TRUE(world.RunUntil([&] { return log.Count(stopped) > 0 || !world.Banners().empty(); }));
            world.TellDepartures();
        }
        if (each.pulled != While::AnAnswerIsAwaited && each.pulled != While::BetweenTwoReads)
            world.Unplug(headset);
        if (each.pulled != While::BetweenTwoReads) {
            ASSERT_TRUE(world.RunUntil([&] { return log.Count(untold) > 0 || !world.Banners().empty(); }));
        }
        // Back before the identification's reads found it gone, it would be read where it is: the last row.
        if (each.pluggedBack && each.pulled != While::BetweenTwoReads) world.Replug(headset);
        if (each.pluggedBack) {
            ASSERT_TRUE(world.WaitListed(1));
        }
        world.RunFor(10s);
        // On failure, what the device core decided on the way: the banner alone does not say why.
        std::string decisions;
        for (const auto& text : log.Texts())
            if (text.find("OnDeviceChanged()") != std::string::npos) decisions += "  " + text + "\n";
        EXPECT_THAT(world.Banners(), testing::IsEmpty()) << "told to plug it in again; decided:\n"
                                                         << decisions;
        EXPECT_EQ(log.Count(untold), each.pulled == While::BetweenTwoReads ? 0u : 1u) << decisions;
        if (each.pluggedBack) {
            // Read before its return was handled, the return is the listed headset's restart, read again.
            const auto codes = each.pulled == While::BetweenTwoReads
                                   ? std::vector<ReturnCode>{ReturnCode::Connect, ReturnCode::Reboot}
                                   : std::vector<ReturnCode>{ReturnCode::Connect};
            EXPECT_EQ(world.MainWindow().Codes(), codes);
            EXPECT_TRUE(world.DeviceOf(*headset));
            EXPECT_EQ(world.Devices().size(), 1u);
        } else {
            EXPECT_TRUE(world.Devices().empty());
        }
        if (othersOpen) OtherApplication::Close(*othersOpen);
    }
}

// A slow identification holds the device monitor through its reads: another headset's arrival waits for
// it meanwhile, and then is identified too.
TEST(IdentificationTest, AnArrivalDuringASlowIdentificationWaitsForItAndBothAreListed) {
    HeadsetWorld world(0);
    sim::Latencies slow;
    slow.hciAnswer = 200ms;
    const auto first =
        world.Plug(HeadsetSpec().Edit([&](sim::HeadsetConfig& config) { config.latencies = slow; }));
    ASSERT_TRUE(world.RunUntil([&] { return first->CountRequests(sim::Operation::HciCommand) >= 4; }));
    const auto second = world.Plug();
    ASSERT_TRUE(world.WaitListed(2));
    EXPECT_TRUE(world.DeviceOf(*first));
    EXPECT_TRUE(world.DeviceOf(*second));
    EXPECT_TRUE(world.Banners().empty());
}

class HidIdentificationTest : public ::testing::Test {
  protected:
    // A headset of model 3: HID only, ids 1133:2, the firmware version read by HID command {16, 1}.
    static HeadsetSpec HidHeadset() {
        return HeadsetSpec().WithHid().Edit([](sim::HeadsetConfig& config) {
            config.vendorId = 1133;
            config.runTimeProductId = 2;
            config.product = "Kestrel 52 HID";
        });
    }
};

TEST_F(HidIdentificationTest, AHidHeadsetTellsItsVersionByHidCommand) {
    HeadsetWorld world(0);
    const auto headset = world.Plug(HidHeadset());
    // Answer: report id 2, then the version in bytes 3 and 4.
    world.HidFunction(*headset)->SetCommandAnswer({16, 1}, {2, 16, 1, 2, 0x15});
    ASSERT_TRUE(world.WaitListed(1));
    const auto device = world.Devices().front()->SimpDevice();
    EXPECT_EQ(device->DeviceProperties()->Type(), kDeviceTypeHid);
    EXPECT_EQ(device->Name(), world::kModelName);
    EXPECT_EQ(device->CurrentDeviceModel()->DeviceModelId, 3);
    EXPECT_EQ(device->Mode(), ModeType::HID_8670);
    ASSERT_TRUE(device->FWVersion());
    EXPECT_EQ(device->FWVersion()->ToString(), "2.15");
    EXPECT_EQ(device->FriendlyName(), "") << "no PS key is read";
    EXPECT_EQ(device->DeviceIdString(), "");
    EXPECT_EQ(device->MultipointOption(), UserYesNoChoice::Undefined);
    const auto commands = world.HidFunction(*headset)->Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(std::vector<std::uint8_t>(commands.front().begin(), commands.front().begin() + 2),
              (std::vector<std::uint8_t>{16, 1}));
}

TEST_F(HidIdentificationTest, AnExchangeNeedsACommandAndARecord) {
    HeadsetWorld world(0);
    const auto headset = world.Plug(HidHeadset());
    world.HidFunction(*headset)->SetCommandAnswer({16, 1}, {2, 16, 1, 2, 0x15});
    ASSERT_TRUE(world.WaitListed(1));
    const auto device = world.Devices().front()->SimpDevice();
    const auto sent = world.HidFunction(*headset)->Commands().size();

    auto& center = platform::NotificationCenter::Default();
    center.Post("ReadHIDDataFromNewInstanceNotification", {{"device", device->DeviceProperties()}});
    center.Post("ReadHIDDataFromNewInstanceNotification", {{"command", std::vector<std::uint8_t>{16, 1}}});
    EXPECT_FALSE(device->SendHIDCommand(std::nullopt));
    EXPECT_FALSE(device->SendHIDCommandForNewInstance(std::nullopt));
    world.RunFor(2s);
    EXPECT_EQ(world.HidFunction(*headset)->Commands().size(), sent);

    // A command without an answer is sent and not waited for.
    EXPECT_TRUE(device->SendHIDCommandForNewInstance(std::vector<std::uint8_t>{9, 9}));
    ASSERT_TRUE(
        world.RunUntil([&] { return world.HidFunction(*headset)->Commands().size() == sent + 1; }, 5s));
    EXPECT_EQ(world.HidFunction(*headset)->Commands().back()[0], 9);
}

TEST_F(HidIdentificationTest, AHidHeadsetThatDoesNotAnswerIsNotListed) {
    HeadsetWorld world(0);
    const auto start = world.Clock().Now();
    EXPECT_FALSE(Identified(world, HidHeadset()));
    // Four tries of 0.5 s and ten polls of 0.25 s each.
    EXPECT_GE(world.Clock().Now() - start, 12s);
}

// Pulled out as its version command awaits an answer, heard of by the application only after the command
// went unanswered: nothing is told.
TEST_F(HidIdentificationTest, AHidHeadsetPulledOutAsItsCommandAwaitsAnAnswerIsToldNothing) {
    HeadsetWorld world(0);
    LogCapture log;
    world.HoldDepartures();
    const auto headset = world.Plug(HidHeadset());
    ASSERT_TRUE(world.RunUntil([&] { return !world.HidFunction(*headset)->Commands().empty(); }));
    world.Unplug(headset);
    ASSERT_TRUE(world.RunUntil([&] {
        return log.Count("stopped answering: told once the bus had") > 0 || !world.Banners().empty();
    }));
    world.TellDepartures();
    world.RunFor(10s);
    EXPECT_THAT(world.Banners(), testing::IsEmpty());
    EXPECT_EQ(log.Count("left while it was identified: nothing is shown"), 1u);
    EXPECT_TRUE(world.Devices().empty());
}

TEST_F(HidIdentificationTest, AShortAnswerIsNoVersion) {
    HeadsetWorld world(0);
    const auto headset = world.Plug(HidHeadset());
    world.HidFunction(*headset)->SetCommandAnswer({16, 1}, {2, 16, 1, 2});
    ASSERT_TRUE(world.RunUntil([&] { return world.Banners().size() >= 2; }, 60s));
    EXPECT_TRUE(world.Devices().empty());
}

}  // namespace
