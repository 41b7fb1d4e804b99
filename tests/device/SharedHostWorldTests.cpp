// The device core beside another application (another user's program) at the same driver host: the
// other's requests never make this one's identification, reads or update fail, and an update keeps the
// other's requests from its headset until it has ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "device/DeviceManager.h"
#include "device/DriverGate.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/Message.h"
#include "platform/kernel/UsbRegistryNames.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"
#include "sim/SimulatedHeadset.h"
#include "tests/device/OtherApplication.h"
#include "tests/device/RecordingReloader.h"
#include "tests/model/LogCapture.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/UpdateWatch.h"

namespace {

using namespace testsupport;
using namespace platform::kernel;
using namespace std::chrono_literals;

// A world through the driver host's socket, the driver decisions of its device core recorded, and one
// headset plugged that the device core has not heard of yet (the clock has not moved).
struct PluggedWorld {
    static std::shared_ptr<RecordingReloader> Recording(HeadsetWorld& world) {
        auto reloader = std::make_shared<RecordingReloader>(false);
        world.Manager().SetDriverReloader(reloader);
        return reloader;
    }
    int Decided() const { return reloader->reloads + reloader->installs; }
    // Once the other application lets go: listed as itself, nothing told and nothing decided.
    void ExpectListedAsItselfOnceFree() {
        ASSERT_TRUE(world.WaitListed(1));
        EXPECT_EQ(world.Devices().front()->SimpDevice()->Name(), world::kModelName);
        EXPECT_EQ(Decided(), 0);
        EXPECT_THAT(world.Banners(), testing::IsEmpty());
    }

    HeadsetWorld world{0, WorldOptions().ThroughSocket()};
    const std::shared_ptr<RecordingReloader> reloader = Recording(world);
    const std::shared_ptr<sim::SimulatedHeadset> headset = world.Plug();
};

TEST(SharedHostWorldTest, AnUpdateIsUpdatedWhileAnotherApplicationKeepsReadingItsHeadset) {
    HeadsetWorld world(1, WorldOptions().ThroughSocket());
    ASSERT_TRUE(world.WaitListed(1));
    const auto headset = world.Headset(0);
    const auto entry = world.Devices().front();
    const std::string runTime = headset->EntryPath();
    const auto file = HeadsetWorld::FirmwareImage(20 * 1023 + 100, 7);
    entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));  // 1.3, one step

    OtherApplication other(world.DriverSocketPath(), headset->LocationId());
    other.KeepReading();
    UpdateWatch watch(world, entry);
    watch.Session()->Start();
    const auto outcome = watch.Run();
    other.Stop();

    ASSERT_EQ(outcome, UpdateOutcome::Succeeded) << watch.Trail();
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(entry->SimpDevice()->FWVersion()->ToString(), "1.3");
    // Nothing of the other reached the headset in its update mode: every open there was turned away.
    const auto opens = other.Opens();
    int inUpdateMode = 0;
    for (const auto& [device, answers] : opens) {
        if (device == runTime) continue;
        for (const auto& [answer, count] : answers) {
            // Listed just before the headset restarted from its update mode, gone by the open: not reached
            // either.
            if (answer == kIOReturnNotFound) continue;
            EXPECT_EQ(answer, kIOReturnHeldElsewhere) << device;
            inUpdateMode += count;
        }
    }
    EXPECT_GT(inUpdateMode, 0) << "the other application never met the headset in its update mode";

    // The update let the headset's port go as it ended (its session lives on here): the other's reads are
    // served again.
    ASSERT_TRUE(Eventually([&] { return world.HeldPorts() == 0; })) << "the hold outlived the update";
    EXPECT_EQ(other.OpenOnce(), kIOReturnSuccess);
}

TEST(SharedHostWorldTest, UpdatePressedWhileAnotherApplicationUpdatesTheHeadsetIsRefusedAndWritesNothing) {
    HeadsetWorld world(1, WorldOptions().ThroughSocket());
    ASSERT_TRUE(world.WaitListed(1));
    const auto headset = world.Headset(0);
    const auto entry = world.Devices().front();
    const auto firmwareBefore = headset->Firmware();
    const auto file = HeadsetWorld::FirmwareImage(4 * 1023, 9);
    entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));

    OtherApplication other(world.DriverSocketPath(), headset->LocationId());
    auto othersUpdate = other.Updates();
    headset->ClearRequests();
    {
        UpdateWatch watch(world, entry);
        watch.Session()->Start();
        ASSERT_EQ(watch.Run(), UpdateOutcome::HeldElsewhere) << watch.Trail();
        EXPECT_TRUE(headset->Requests().empty()) << "nothing was sent to the headset";
        EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
        EXPECT_EQ(headset->Firmware(), firmwareBefore);
        EXPECT_EQ(entry->SimpDevice()->CurrentState(), GlobalState::Idle);
        EXPECT_EQ(world.Devices().size(), 1u) << "still listed";
    }

    // Once the other's update has ended, Update updates.
    othersUpdate.reset();
    OtherApplication third(world.DriverSocketPath(), headset->LocationId());
    ASSERT_TRUE(world.RunUntil([&] { return third.OpenOnce() == kIOReturnSuccess; }));
    UpdateWatch again(world, entry);
    again.Session()->Start();
    ASSERT_EQ(again.Run(), UpdateOutcome::Succeeded) << again.Trail();
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
}

// A headset plugged in while another application holds its port for that one's update (in the world, the
// other's hold is taken as the headset arrives) is not said to be unidentified, nothing is decided about its
// driver, and it is listed once that update has ended.
TEST(SharedHostWorldTest, AHeadsetPluggedWhileAnotherApplicationUpdatesItIsListedOnceThatUpdateHasEnded) {
    PluggedWorld plugged;
    auto& world = plugged.world;
    const auto& headset = plugged.headset;
    OtherApplication other(world.DriverSocketPath(), headset->LocationId());
    auto othersUpdate = other.Updates();

    world.RunFor(60s);
    EXPECT_TRUE(world.Devices().empty());
    EXPECT_THAT(world.Banners(), testing::IsEmpty()) << "neither unidentified nor a missing driver";
    EXPECT_EQ(plugged.Decided(), 0) << "nothing decided about its driver";
    EXPECT_TRUE(world.PsKeysWritten(*headset).empty());

    othersUpdate.reset();
    plugged.ExpectListedAsItselfOnceFree();
}

// While it waits, the headset is restarted into its update mode by the other application and later comes
// back: the arrivals it comes back with are looked at as they are, and nothing is decided for the driver of
// what it was before.
TEST(SharedHostWorldTest, AHeadsetThatComesBackInAnotherModeWhileItWaitsIsLookedAtAsItIsNow) {
    PluggedWorld plugged;
    auto& world = plugged.world;
    const auto& headset = plugged.headset;
    OtherApplication other(world.DriverSocketPath(), headset->LocationId());
    auto othersUpdate = other.Updates();
    world.RunFor(5s);

    other.Send(zyr::kRequestStartReconfiguring);  // the chip leaves the bus as it answers
    ASSERT_TRUE(
        world.RunUntil([&] { return headset->Mode() == sim::HeadsetMode::Dfu && headset->IsPlugged(); }));
    world.RunFor(30s);
    EXPECT_EQ(plugged.Decided(), 0) << "decided for the driver of what it was";
    EXPECT_THAT(world.Banners(), testing::IsEmpty());

    other.Send(zyr::kRequestStartVerifying);
    ASSERT_TRUE(
        world.RunUntil([&] { return headset->Mode() == sim::HeadsetMode::RunTime && headset->IsPlugged(); }));
    othersUpdate.reset();
    plugged.ExpectListedAsItselfOnceFree();
}

// The other application has the headset's driver open as it arrives (its request may take long), or keeps
// reading it meanwhile: its arrival is neither a missing driver nor a headset that cannot be identified.
TEST(SharedHostWorldTest, AHeadsetTheOtherApplicationHasOpenOrKeepsReadingIsListedAndNothingIsDecided) {
    PluggedWorld plugged;
    auto& world = plugged.world;
    const auto& first = plugged.headset;
    OtherApplication other(world.DriverSocketPath(), first->LocationId());
    std::vector<ServiceObject> services;
    ASSERT_EQ(other.Way().GetMatchingServices(zyr::kDriverClassName, &services), kIOReturnSuccess);
    ASSERT_EQ(services.size(), 1u);
    std::unique_ptr<UserConnection> held;
    ASSERT_EQ(other.Way().Open(services[0], zyr::kUserClientType, &held), kIOReturnSuccess);
    ASSERT_EQ(held->CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnSuccess);
    world.RunFor(20s);
    EXPECT_TRUE(world.Devices().empty()) << "identified through the other's open";
    held->CallScalarMethod(zyr::kSelectorCloseUserClient);
    held->Close();
    ASSERT_TRUE(world.WaitListed(1));

    OtherApplication reading(world.DriverSocketPath(), UsbLocationId(1, std::vector<std::uint8_t>{1, 2}));
    reading.KeepReading();
    const auto second = world.Plug();
    ASSERT_EQ(second->LocationId(), UsbLocationId(1, std::vector<std::uint8_t>{1, 2}));
    ASSERT_TRUE(world.WaitListed(2));
    reading.Stop();
    for (const auto& entry : world.Devices()) {
        EXPECT_EQ(entry->SimpDevice()->Name(), world::kModelName);
        EXPECT_FALSE(entry->SimpDevice()->DeviceIdString().empty());
    }
    EXPECT_THAT(world.Banners(), testing::IsEmpty()) << "neither unidentified nor a missing driver";
    EXPECT_EQ(plugged.Decided(), 0) << "nothing decided about its driver";
    int opened = 0;
    for (const auto& [device, answers] : reading.Opens())
        for (const auto& [result, count] : answers)
            if (result == kIOReturnSuccess) opened += count;
    std::string answers;
    for (const auto& [device, results] : reading.Opens())
        for (const auto& [result, count] : results)
            answers += device + ": " + std::to_string(result) + " x" + std::to_string(count) + "; ";
    EXPECT_GT(opened, 0) << "the other application never read the headset; its opens were answered "
                         << answers;
}

// A listed headset that comes back in another application's hands (that one's update began) is read once,
// refused, taken off the list, and looked at again on the gate's pace, never at once.
TEST(SharedHostWorldTest, AHeadsetBackInAnotherApplicationsHandsIsLookedAtAgainOnTheGatesPace) {
    HeadsetWorld world(1, WorldOptions().ThroughSocket());
    ASSERT_TRUE(world.WaitListed(1));
    const auto headset = world.Headset(0);
    OtherApplication other(world.DriverSocketPath(), headset->LocationId());
    auto othersUpdate = other.Updates();
    world.ReEnumerate(headset);
    ASSERT_TRUE(world.RunUntil([&] { return world.Devices().empty(); }));
    world.RunFor(DriverGate::kLookAgainEvery - 100ms);
    EXPECT_EQ(world.OpensHeldAway(), 2u)
        << "one look at its return and one read, then nothing until the next look";
    world.RunFor(200ms);
    EXPECT_EQ(world.OpensHeldAway(), 3u) << "the next look";
    othersUpdate.reset();
    ASSERT_TRUE(world.WaitListed(1));
    EXPECT_THAT(world.Banners(), testing::IsEmpty());
}

// While the other application has a headset's driver open (a request that may take long) as it arrives or
// comes back, this one waits for it without holding what other headsets' events need: another headset
// plugged in meanwhile is listed at once, and its removal is handled at once too.
TEST(SharedHostWorldTest, AWaitForTheOtherApplicationsOpenHoldsUpNoOtherHeadset) {
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "it comes back while the other has it open"
                            : "it arrives while the other has it open");
        HeadsetWorld world(listed ? 1 : 0, WorldOptions().ThroughSocket());
        const auto reloader = PluggedWorld::Recording(world);
        const auto first = listed ? world.Headset(0) : world.Plug();
        OtherApplication other(world.DriverSocketPath(), first->LocationId());
        if (listed) {
            ASSERT_TRUE(world.WaitListed(1));
            world.ReEnumerate(first);  // its new instance is there, the device core has not heard of it yet
        }
        auto held = other.KeepOpen();
        ASSERT_TRUE(held);
        world.RunFor(5s);  // its arrival or return was looked at: it waits for the other's open

        // The listener takes 2 s to settle what it saw; the rest is the device core's.
        const auto second = world.Plug();
        ASSERT_TRUE(world.RunUntil([&] { return world.DeviceOf(*second) != nullptr; }, 3s))
            << "another headset's arrival waited for the other application's open";
        world.Unplug(second);
        ASSERT_TRUE(world.RunUntil([&] { return !world.DeviceOf(*second); }, 3s))
            << "another headset's removal waited for the other application's open";
        EXPECT_FALSE(world.DeviceOf(*first)) << "identified through the other's open";

        OtherApplication::Close(*held);
        ASSERT_TRUE(world.RunUntil([&] { return world.DeviceOf(*first) != nullptr; }));
        EXPECT_EQ(world.DeviceOf(*first)->SimpDevice()->Name(), world::kModelName);
        EXPECT_THAT(world.Banners(), testing::IsEmpty()) << "neither unidentified nor a missing driver";
        EXPECT_EQ(reloader->reloads + reloader->installs, 0) << "nothing decided about its driver";
    }
}

// The other application's two-step update, with its headset's brief return in its usual mode between the
// steps, of a headset listed here or plugged in as that update holds it, ended once the headset is back or
// cut short in the update mode (its application gone): this application looks at the held headset on the
// gate's pace only, says once that another application has it and once that it was let go, tells its user
// nothing, decides nothing about its driver, and lists it once that update has ended.
TEST(SharedHostWorldTest, ATwoStepUpdateOfTheOtherApplicationIsWaitedForQuietlyOnTheGatesPace) {
    const struct {
        const char* name;
        bool pluggedHeld;  // plugged in as the other application holds it: never listed here before
        bool cutShort;     // the other application ends in the second step
    } cases[] = {
        {"listed, the update ends", false, false},
        {"listed, the other application ends in the second step", false, true},
        {"plugged as the update holds it", true, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        HeadsetWorld world(each.pluggedHeld ? 0 : 1, WorldOptions().ThroughSocket());
        const auto reloader = PluggedWorld::Recording(world);
        const auto headset = each.pluggedHeld ? world.Plug() : world.Headset(0);
        if (!each.pluggedHeld) {
            ASSERT_TRUE(world.WaitListed(1));
        }
        LogCapture log;
        const auto lines = [&](const std::string& part) {
            const auto texts = log.Texts();
            return std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
                return text.find(part) != std::string::npos;
            });
        };
        const auto inMode = [&](sim::HeadsetMode mode) {
            return world.RunUntil([&] { return headset->Mode() == mode && headset->IsPlugged(); });
        };

        auto other = std::make_unique<OtherApplication>(world.DriverSocketPath(), headset->LocationId());
        auto othersUpdate = other->Updates();
        const auto heldAt = world.Clock().Now();
        if (each.pluggedHeld) world.RunFor(3s);
        other->Send(zyr::kRequestStartReconfiguring);
        ASSERT_TRUE(inMode(sim::HeadsetMode::Dfu));
        world.RunFor(5s);  // the first step's image
        other->Send(zyr::kRequestStartVerifying);
        ASSERT_TRUE(inMode(sim::HeadsetMode::RunTime));  // back briefly between the steps
        world.RunFor(1s);
        other->Send(zyr::kRequestStartReconfiguring);
        ASSERT_TRUE(inMode(sim::HeadsetMode::Dfu));
        world.RunFor(30s);  // the second step's image
        if (!each.cutShort) {
            other->Send(zyr::kRequestStartVerifying);
            ASSERT_TRUE(inMode(sim::HeadsetMode::RunTime));
            world.RunFor(2s);
        }
        const auto held = world.Clock().Now() - heldAt;
        const auto refused = world.OpensHeldAway();
        EXPECT_TRUE(world.Devices().empty());
        othersUpdate.reset();
        other.reset();

        ASSERT_TRUE(world.WaitListed(1));
        EXPECT_EQ(world.Devices().front()->SimpDevice()->Name(), world::kModelName);
        EXPECT_THAT(world.Banners(), testing::IsEmpty()) << "neither unidentified nor a missing driver";
        EXPECT_EQ(reloader->reloads + reloader->installs, 0) << "nothing decided about its driver";
        // A look at the held headset on the gate's pace, and the reads of its arrivals, no more.
        const auto paced = static_cast<std::size_t>(held / DriverGate::kLookAgainEvery);
        EXPECT_LE(refused, paced + 12) << "held for " << held.count() << " ns";
        EXPECT_EQ(lines("another application is updating the headset") +
                      lines("another application has the headset"),
                  1);
        EXPECT_EQ(lines("another application has let the headset"), 1);
    }
}

}  // namespace
