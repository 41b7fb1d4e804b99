// A USB headset that arrives without its driver; the headset's events while its driver gate waits for a
// look at the driver host, and the look that answers it; and the device list under concurrent readers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"
#include "native/DriverConnection.h"
#include "platform/dispatch/Queue.h"
#include "platform/notify/NotificationCenter.h"
#include "sim/SimulatedHeadset.h"
#include "tests/device/RecordingReloader.h"
#include "tests/device/SteeredLooks.h"
#include "tests/support/HeadsetWorld.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// A headset of the catalogue's HID model plugged without its HID and DFU interfaces: a USB device
// that the driver does not serve.
HeadsetSpec WithoutDriver() {
    return HeadsetSpec().Edit([](sim::HeadsetConfig& config) {
        config.vendorId = 1133;
        config.runTimeProductId = 2;
        config.editRunTimeLayout = [withoutHid = config.editRunTimeLayout](sim::DeviceLayout& layout) {
            if (withoutHid) withoutHid(layout);
            std::erase_if(layout.interfaces, [](const sim::InterfaceLayout& interface) {
                return interface.function == sim::InterfaceFunction::Dfu;
            });
        };
    });
}

TEST(DriverGateTest, TheFirstHeadsetWithoutItsDriverHasItReloadedLaterOnesHaveItInstalled) {
    HeadsetWorld world(0);
    const auto reloader = std::make_shared<RecordingReloader>(false);
    world.Manager().SetDriverReloader(reloader);
    EXPECT_TRUE(world.Manager().IsDriverRefreash());
    const auto headset = world.Plug(WithoutDriver());
    ASSERT_TRUE(world.RunUntil([&] { return reloader->installs == 1; }, 30s));
    EXPECT_EQ(reloader->reloads, 1) << "the failed reload is followed by the installation";
    EXPECT_FALSE(world.Manager().IsDriverRefreash());

    world.Unplug(headset);
    world.RunFor(5s);
    world.Replug(headset);
    ASSERT_TRUE(world.RunUntil([&] { return reloader->installs == 2; }, 30s));
    EXPECT_EQ(reloader->reloads, 1) << "reloaded once per run";
    EXPECT_TRUE(world.Devices().empty());
    EXPECT_TRUE(world.Banners().empty());
}

TEST(DriverGateTest, AReloadedDriverEndsTheHandling) {
    HeadsetWorld world(0);
    const auto reloader = std::make_shared<RecordingReloader>(true);
    world.Manager().SetDriverReloader(reloader);
    world.Plug(WithoutDriver());
    ASSERT_TRUE(world.RunUntil([&] { return reloader->reloads == 1; }, 30s));
    world.RunFor(5s);
    EXPECT_EQ(reloader->installs, 0);
    EXPECT_TRUE(world.Devices().empty()) << "listed when it is announced again with its driver";
}

// Four headsets without their driver arriving together, three of one kind and one of another: one
// decision for them, one reload, and one driver check for each kind (one driver serves all of its kind).
TEST(DriverGateTest, HeadsetsArrivingTogetherHaveOneDriverCheckForEachKind) {
    HeadsetWorld world(0);
    const auto reloader = std::make_shared<RecordingReloader>(false);
    world.Manager().SetDriverReloader(reloader);
    for (int i = 0; i < 3; ++i)
        world.Plug(WithoutDriver());
    world.Plug(HeadsetSpec().Edit([](sim::HeadsetConfig& config) {
        config.editRunTimeLayout = [before = config.editRunTimeLayout](sim::DeviceLayout& layout) {
            if (before) before(layout);
            std::erase_if(layout.interfaces, [](const sim::InterfaceLayout& interface) {
                return interface.function == sim::InterfaceFunction::Dfu;
            });
        };
    }));
    ASSERT_TRUE(world.RunUntil([&] { return reloader->installs >= 2 && world.PassEnded(); }, 60s));
    world.RunFor(20s);
    EXPECT_EQ(reloader->reloads, 1);
    EXPECT_EQ(reloader->InstallsOf(),
              (std::map<std::pair<std::int64_t, std::int64_t>, int>{
                  {{1133, 2}, 1}, {{world::kVendorId, world::kRunTimeProductId}, 1}}));
    EXPECT_TRUE(world.Devices().empty());
}

// A host that answers but takes a just-plugged headset only later, as a busy host does while it probes it
// (it was seen taking up to 4.5 s from the plug): the headset is looked for again meanwhile, listed
// without a re-plug, and nothing is decided or told for it. A headset the host never serves has its
// driver decided once, when the host has had the time a probe takes.
TEST(DriverGateTest, AHeadsetTheHostServesLateIsListedAndOneItNeverServesIsDecidedOnceAfterTheProbesTime) {
    struct Case {
        const char* name;
        std::optional<platform::Duration> served;  // after the plug
    };
    const Case cases[] = {
        {"served 4.5 s after the plug", 4500ms},
        {"served 11 s after the plug", 11s},
        {"never served", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadsetWorld world(0);
        const auto reloader = std::make_shared<RecordingReloader>(false);
        world.Manager().SetDriverReloader(reloader);
        std::atomic<std::int64_t> decidedAfter{-1};  // ms from the plug
        SteeredWorld steered;
        const platform::TimePoint plugged = platform::Now();
        steered.Looks().HideWhile([&] { return !c.served || platform::Now() < plugged + *c.served; });
        const auto headset = world.Plug();
        if (c.served) {
            ASSERT_TRUE(world.RunUntil([&] { return world.DeviceOf(*headset) && world.PassEnded(); }, 30s));
            world.RunFor(20s);
            EXPECT_EQ(reloader->reloads + reloader->installs, 0) << "nothing decided";
            EXPECT_TRUE(world.Banners().empty());
            EXPECT_EQ(world.Devices().size(), 1u);
            continue;
        }
        ASSERT_TRUE(world.RunUntil(
            [&] {
                if (reloader->reloads > 0 && decidedAfter < 0)
                    decidedAfter =
                        std::chrono::duration_cast<std::chrono::milliseconds>(platform::Now() - plugged)
                            .count();
                return reloader->installs > 0 && world.PassEnded();
            },
            60s));
        EXPECT_GE(decidedAfter, std::chrono::milliseconds(DriverGate::kProbeTime).count())
            << "decided before the host had the time to probe the headset";
        world.RunFor(30s);
        EXPECT_EQ(reloader->reloads, 1) << "decided once";
        EXPECT_EQ(reloader->installs, 1) << "decided once";
        EXPECT_TRUE(world.Devices().empty());
    }
}

std::size_t ListedAt(HeadsetWorld& world, const sim::SimulatedHeadset& headset) {
    std::size_t listed = 0;
    for (const auto& entry : world.Devices())
        if (entry->SimpDevice()->LocationId() == static_cast<std::int32_t>(headset.LocationId())) ++listed;
    return listed;
}

// A main window slow to take a headset that left off the list: it does so (on the main queue) only once
// the device core has told it the next thing, or when the test says.
class SlowWindow {
  public:
    explicit SlowWindow(DeviceManager& manager) {
        manager.SetVCDeviceChangedFunc([this](ReturnCode code, const std::shared_ptr<ZyrDevice>& entry) {
            std::lock_guard guard(mutex_);
            calls_.emplace_back(code, entry);
            if (code == ReturnCode::Disconnect || code == ReturnCode::ForceDisconnect) {
                left_.push_back(entry);
            } else {
                TakeOffLocked();
            }
        });
    }
    std::vector<std::pair<ReturnCode, std::shared_ptr<ZyrDevice>>> Calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    std::vector<ReturnCode> Codes() const {
        std::vector<ReturnCode> codes;
        for (const auto& call : Calls())
            codes.push_back(call.first);
        return codes;
    }
    void TakeOffTheLeft() {
        std::lock_guard guard(mutex_);
        TakeOffLocked();
    }

  private:
    void TakeOffLocked() {
        for (const auto& entry : left_)
            platform::MainQueue().Async([entry] { DeviceManager::SharedInstance().RemoveZyrDevice(entry); });
        left_.clear();
    }
    mutable std::mutex mutex_;
    std::vector<std::pair<ReturnCode, std::shared_ptr<ZyrDevice>>> calls_;
    std::vector<std::shared_ptr<ZyrDevice>> left_;
};

// A headset plugged in, unplugged and plugged in again while one look at the driver host is under way:
// its three events wait for the look and are then handled in the order they came. The main window is slow
// to take a headset that left off the list: the re-arrival is an arrival all the same, and the headset is
// listed, once.
TEST(DriverGateTest, EventsThatWaitedForALookAreHandledInTheirOrderAndAReplugIsListedOnce) {
    HeadsetWorld world(0);
    const auto reloader = std::make_shared<RecordingReloader>(false);
    world.Manager().SetDriverReloader(reloader);
    SlowWindow window(world.Manager());
    SteeredWorld steered;

    steered.Looks().Hold();
    const auto headset = world.Plug();
    // Announced after the listener's 2 s, handled by the pass a second later: its look waits.
    world.RunFor(4s);
    ASSERT_GE(steered.Looks().Waiting(), 1);
    world.Unplug(headset);
    world.RunFor(4s);
    world.Replug(headset);
    world.RunFor(4s);
    EXPECT_TRUE(window.Calls().empty()) << "every event waited for the look";
    EXPECT_TRUE(world.Devices().empty());

    steered.Looks().Release();
    ASSERT_TRUE(world.RunUntil([&] { return window.Calls().size() >= 3 && world.PassEnded(); }, 30s))
        << window.Calls().size() << " told";
    EXPECT_EQ(window.Codes(),
              (std::vector<ReturnCode>{ReturnCode::Connect, ReturnCode::Disconnect, ReturnCode::Connect}));
    ASSERT_TRUE(world.RunUntil([&] { return world.Devices().size() == 1; }, 10s))
        << world.Devices().size() << " listed";
    EXPECT_EQ(ListedAt(world, *headset), 1u);
    const auto calls = window.Calls();
    EXPECT_NE(calls.back().second, calls.front().second) << "the headset back is a new entry";
    EXPECT_EQ(world.Devices().front(), calls.back().second);
    EXPECT_EQ(world.Devices().front()->SimpDevice()->Name(), world::kModelName);
    EXPECT_EQ(reloader->reloads + reloader->installs, 0) << "the headset had its driver all along";
}

// A listed headset that leaves its port and comes back before the main window took it off the list, once
// or twice, a pass after its removal or several: each return is an arrival, a new entry listed once.
TEST(DriverGateTest, AHeadsetBackAtItsPortBeforeTheWindowTookItOffTheListIsListedAgain) {
    struct Case {
        const char* name;
        int returns;
        platform::Duration away;  // from the unplug to the plug
    };
    const Case cases[] = {
        {"back a pass after its removal", 1, 3s},
        {"back several passes later", 1, 8s},
        {"back twice", 2, 4s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadsetWorld world(1);
        ASSERT_TRUE(world.WaitListed(1));
        const auto headset = world.Headset(0);
        const auto first = world.Devices().front();
        SlowWindow window(world.Manager());
        for (int round = 0; round < c.returns; ++round) {
            world.Unplug(headset);
            world.RunFor(c.away);
            world.Replug(headset);
            ASSERT_TRUE(world.RunUntil(
                [&] {
                    return window.Calls().size() == 2 * static_cast<std::size_t>(round + 1) &&
                           world.PassEnded();
                },
                30s));
        }
        window.TakeOffTheLeft();
        ASSERT_TRUE(world.RunUntil([&] { return world.Devices().size() == 1 && world.PassEnded(); }, 30s))
            << world.Devices().size() << " listed";
        EXPECT_EQ(ListedAt(world, *headset), 1u);
        EXPECT_NE(world.Devices().front(), first);
        for (const auto& [code, entry] : window.Calls())
            EXPECT_NE(code, ReturnCode::Reboot) << "a return after a removal is no reboot";
    }
}

// A look that ended after the headset was announced answers its gate only when it found the host
// unreachable: one that reached the host may have looked before the host attached the headset's
// instance. Here the host attaches it only after its first look, which the announcement asked for and
// which ends before the arrival is handled (the event is handled by hand, once that look is over); the
// arrival is listed, and no driver is reloaded or installed for it.
TEST(DriverGateTest, ALookThatReachedTheHostBeforeItServedTheHeadsetDoesNotAnswerItsArrival) {
    HeadsetWorld world(0);
    const auto reloader = std::make_shared<RecordingReloader>(false);
    world.Manager().SetDriverReloader(reloader);
    // The test announces the headset and hands its event to the device core itself.
    DeviceManager_objc::StopListening();
    world.Manager().Events().Stop();
    SteeredWorld steered(1);
    const auto headset = world.Plug();
    const auto record = std::make_shared<DevicePropertiesClass>(
        headset->VendorId(), headset->ProductId(), headset->ProductString(), headset->EntryPath(),
        kDeviceTypeUsb, nullptr, static_cast<std::int32_t>(headset->LocationId()), std::nullopt);
    platform::NotificationCenter::Default().Post("DeviceArrivalNotification", {{"device", record}});
    ASSERT_TRUE(world.RunUntil(
        [&] { return world.Manager().Events().EventList().size() == 1 && world.PassEnded(); }));
    ASSERT_EQ(steered.Looks().Begun(), 1) << "the announcement's look has ended";

    world.Manager().OnDeviceChanged(world.Manager().Events().EventList().front());
    ASSERT_TRUE(world.RunUntil([&] { return world.DeviceOf(*headset) && world.PassEnded(); }, 30s));
    EXPECT_EQ(steered.Looks().Begun(), 2) << "a look of its own";
    EXPECT_EQ(reloader->reloads + reloader->installs, 0);
}

TEST(DeviceListTest, ReadersSeeWholeSnapshotsWhileHeadsetsComeAndGo) {
    HeadsetWorld world(4);
    ASSERT_TRUE(world.WaitListed(4));
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                for (const auto& entry : world.Manager().ZyrDevices())
                    EXPECT_TRUE(entry->SimpDevice());
                ++reads;
            }
        });
    }
    // The main window removes the headsets that leave (on the main queue) while the pass lists
    // those that come back.
    for (int round = 0; round < 2; ++round) {
        for (const auto& headset : world.Headsets())
            world.Unplug(headset);
        ASSERT_TRUE(world.WaitListed(0));
        for (const auto& headset : world.Headsets())
            world.Replug(headset);
        ASSERT_TRUE(world.WaitListed(4));
    }
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_GT(reads, 0);
}

TEST(DeviceListTest, TheWorldRunsThroughTheDriverHostsSocketToo) {
    HeadsetWorld world(1, WorldOptions().ThroughSocket());
    ASSERT_TRUE(world.WaitListed(1));
    const auto device = world.Devices().front()->SimpDevice();
    EXPECT_EQ(device->Name(), world::kModelName);
    EXPECT_EQ(device->MultipointOption(), UserYesNoChoice::Yes);
    EXPECT_EQ(device->DeviceIdString(), "13398 18 91 2");
}

}  // namespace
