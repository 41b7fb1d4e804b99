// Headsets arriving and leaving, end to end: simulated bus, listener, event queue, identification.
#include <gtest/gtest.h>

#include <future>

#include "device/DeviceInfoData.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "model/Adk.h"
#include "model/CoreConfiguration.h"
#include "model/DeviceModel.h"
#include "model/DeviceOption.h"
#include "model/DeviceSettings.h"
#include "model/TalvoButton.h"
#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"
#include "native/VendorProduct.h"
#include "sim/HeadsetHidFunction.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Gives the two banner texts a failed detection is expected to show, in order: the main text with
// the product name filled in, then the second part as it stands. Both come from the message table,
// so a reworded message does not break the tests. Without a product name the gap is filled with an
// empty string.
std::vector<std::string> DetectFailedNotices() {
    const auto& message = Language::Instance().GetMessage(MessageType::DetectFailed);
    return {Message::Format(message.Main, {GlobalInfo::SharedInstance().ProductName().value_or("")}),
            message.MainPart};
}

TEST(ArrivalTest, AnArrivingHeadsetIsIdentifiedWithItsModelVersionsAddressAndOptions) {
    HeadsetWorld world(1);
    // ASSERT, not EXPECT: the next line takes the front of the list, which is undefined when the
    // list is empty. The ASSERTs before a dereference further down are there for the same reason.
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    const auto device = entry->SimpDevice();
    const auto headset = world.Headset(0);

    EXPECT_EQ(device->Name(), world::kModelName);
    EXPECT_EQ(device->FriendlyName(), world::kFriendlyName);
    ASSERT_TRUE(device->FWVersion());
    EXPECT_EQ(device->FWVersion()->ToString(), "1.1");
    EXPECT_EQ(device->Mode(), ModeType::USB_8670);
    ASSERT_TRUE(device->CurrentDeviceModel());
    EXPECT_EQ(device->CurrentDeviceModel()->DeviceModelId, 1);
    ASSERT_TRUE(device->CurrentCoreConfiguration());
    EXPECT_EQ(device->CurrentCoreConfiguration()->CoreConfigurationId, 1);
    ASSERT_TRUE(device->CurrentDeviceSettings());
    EXPECT_EQ(device->CurrentDeviceSettings()->DeviceSettingsId, 1);
    ASSERT_TRUE(device->CurrentADK());
    EXPECT_EQ(device->CurrentADK()->AdkId, 1);
    // The id is four words printed in decimal with a blank between them: 0x3456 is 12288 + 1024 +
    // 80 + 6 = 13398, then 0x12 is 18, 0x5B is 91 and 2 stays 2.
    EXPECT_EQ(device->DeviceIdString(), "13398 18 91 2");  // 0x3456 0x0012 0x005B 0x0002

    EXPECT_EQ(device->MultipointOption(), UserYesNoChoice::Yes);
    EXPECT_EQ(device->A2DPOption(), UserYesNoChoice::No);
    ASSERT_TRUE(device->CurrentTalvoButton());
    EXPECT_EQ(device->CurrentTalvoButton()->Name, "Redial");
    const auto options = device->DeviceOptions();
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0]->Name, "Voice prompts");
    ASSERT_TRUE(options[0]->StateSubOptionSelected);
    EXPECT_EQ(options[0]->StateSubOptionSelected->Name, "On");
    // The index counts the option's states from 0: "On" is 0 here, and "Off" is 1 in the next
    // test.
    EXPECT_EQ(options[0]->StateSubOptionSelectedIndex, 0);

    // The catalogue model's name is the USB product string from now on.
    EXPECT_EQ(headset->PsKey(world::kProductKey), PSKeyText::Pack(world::kModelFullName));
    // The whole list of codes is compared, so a second Connect for the same headset would fail
    // here too.
    EXPECT_EQ(world.MainWindow().Codes(), std::vector<ReturnCode>{ReturnCode::Connect});
    EXPECT_EQ(world.MainWindow().Calls().front().entry, entry);
    EXPECT_EQ(GlobalInfo::SharedInstance().UserHeadsets(), std::vector<std::string>{world::kModelName});
    EXPECT_TRUE(VendorProduct::IsVendorProductMatches(world::kVendorId, world::kRunTimeProductId));
    EXPECT_EQ(device->DeviceProperties()->DevicePath(), headset->EntryPath());
    EXPECT_EQ(device->CurrentState(), GlobalState::Idle);
}

TEST(ArrivalTest, OptionStatesFollowTheHeadsetsKeys) {
    HeadsetWorld world(0);
    // Each of these words selects the opposite of what the default headset reports: multipoint
    // off, A2DP on, "Mute" for "Redial", "Off" for "On". A2DP is 0x0003, where bit 1 is set
    // besides bit 0, and it must still read as on.
    world.Plug(HeadsetSpec()
                   .Key(world::kMultipointKey, {0x0000})
                   .Key(world::kA2dpKey, {0x0003})
                   .Key(world::kButtonKey, {0x0001})
                   .Key(world::kVoicePromptsKey, {0x0000}));
    // Three ways to be undecided: 0x0007 and 0x0009 are present but match no choice, and the voice
    // prompts key is missing altogether. A2DP keeps the default and is not checked below.
    world.Plug(HeadsetSpec()
                   .Key(world::kMultipointKey, {0x0007})
                   .Key(world::kButtonKey, {0x0009})
                   .Erase(world::kVoicePromptsKey));
    ASSERT_TRUE(world.WaitListed(2));

    // Looked up by headset and not by position, so the test does not depend on the order in which
    // the two are listed.
    const auto first = world.DeviceOf(*world.Headset(0))->SimpDevice();
    EXPECT_EQ(first->MultipointOption(), UserYesNoChoice::No);
    EXPECT_EQ(first->A2DPOption(), UserYesNoChoice::Yes);
    ASSERT_TRUE(first->CurrentTalvoButton());
    EXPECT_EQ(first->CurrentTalvoButton()->Name, "Mute");
    ASSERT_TRUE(first->DeviceOptions().front()->StateSubOptionSelected);
    EXPECT_EQ(first->DeviceOptions().front()->StateSubOptionSelected->Name, "Off");
    EXPECT_EQ(first->DeviceOptions().front()->StateSubOptionSelectedIndex, 1);

    // Values no rule knows leave the settings undecided.
    const auto second = world.DeviceOf(*world.Headset(1))->SimpDevice();
    EXPECT_EQ(second->MultipointOption(), UserYesNoChoice::Undefined);
    EXPECT_FALSE(second->CurrentTalvoButton());
    EXPECT_FALSE(second->DeviceOptions().front()->StateSubOptionSelected);
    // The option itself stays in the list when none of its states matches; -1 is the index that
    // goes with an empty selection.
    EXPECT_EQ(second->DeviceOptions().front()->StateSubOptionSelectedIndex, -1);
}

TEST(ArrivalTest, AHeadsetThatLeavesWhileIdleIsTakenOffTheList) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    // Taken before the unplugging, because the list is empty afterwards and the Disconnect call
    // must be shown to carry this same entry.
    const auto entry = world.Devices().front();
    world.Unplug(world.Headset(0));
    ASSERT_TRUE(world.WaitListed(0));
    EXPECT_EQ(world.MainWindow().Codes(),
              (std::vector<ReturnCode>{ReturnCode::Connect, ReturnCode::Disconnect}));
    EXPECT_EQ(world.MainWindow().Calls().back().entry, entry);
    EXPECT_TRUE(entry->SimpDevice()->IsDisconnectLastReceived());
}

TEST(ArrivalTest, WithoutAMainWindowTheManagerTakesALeavingHeadsetOffItself) {
    // With no window there are no codes to look at, so the list and the banners are what this test
    // can check.
    HeadsetWorld world(1, WorldOptions().NoMainWindow());
    ASSERT_TRUE(world.WaitListed(1));
    world.Unplug(world.Headset(0));
    EXPECT_TRUE(world.WaitListed(0));
    EXPECT_TRUE(world.Banners().empty()) << "a headset in run-time mode leaves without a notice";
}

TEST(ArrivalTest, TwoHeadsetsOfOneModelAreListedApart) {
    HeadsetWorld world(2);
    ASSERT_TRUE(world.WaitListed(2));
    const auto first = world.DeviceOf(*world.Headset(0));
    const auto second = world.DeviceOf(*world.Headset(1));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->SimpDevice()->Name(), world::kModelName);
    EXPECT_EQ(second->SimpDevice()->Name(), world::kModelName);
    EXPECT_EQ(first->SimpDevice()->DeviceIdString(), "13398 18 91 2");
    // The two ids differ in the first word alone, 0x3456 against 0x3457, which is what tells
    // headsets of one model apart.
    EXPECT_EQ(second->SimpDevice()->DeviceIdString(), "13399 18 91 2");
    // The user's headsets are kept by model name, so two of one model leave a single name.
    EXPECT_EQ(GlobalInfo::SharedInstance().UserHeadsets(), std::vector<std::string>{world::kModelName});

    // One leaves; the other stays as it was.
    world.Unplug(world.Headset(0));
    ASSERT_TRUE(world.WaitListed(1));
    // Compared as the same entry, not by name: a headset dropped and listed anew would have the
    // same name and still be wrong.
    EXPECT_EQ(world.Devices().front(), second);
}

TEST(ArrivalTest, AnUnknownHeadsetIsReportedAndNotListed) {
    HeadsetWorld world(0);
    // No friendly name matches, the product name matches nothing, and two models share the ids.
    world.Plug(HeadsetSpec().Named("Mystery Headset"));
    ASSERT_TRUE(world.RunUntil([&] { return world.Banners().size() >= 2; }, 30s));
    EXPECT_EQ(world.Banners(), DetectFailedNotices());
    // Time goes on after the notices so that a late listing, or a late call to the main window,
    // would show up in the checks below.
    world.RunFor(5s);
    EXPECT_TRUE(world.Devices().empty());
    EXPECT_TRUE(world.MainWindow().Calls().empty());
    EXPECT_TRUE(GlobalInfo::SharedInstance().UserHeadsets().empty());
}

TEST(ArrivalTest, AHeadsetPluggedBeforeTheCatalogueIsReadIsIdentifiedOnceItIs) {
    HeadsetWorld world(1, WorldOptions().CatalogueLater());
    world.RunFor(10s);
    EXPECT_TRUE(world.Devices().empty()) << "nothing is detected before the catalogue is read";
    ASSERT_TRUE(world.ReadCatalogue());
    ASSERT_TRUE(world.WaitListed(1));
    EXPECT_EQ(world.Devices().front()->SimpDevice()->Name(), world::kModelName);
}

// A headset of model 3: HID only, its version read by HID command {16, 1}, which it answers 2.15.
std::shared_ptr<sim::SimulatedHeadset> PlugHidHeadset(HeadsetWorld& world) {
    const auto headset = world.Plug(HeadsetSpec().WithHid().Edit([](sim::HeadsetConfig& config) {
        config.vendorId = 1133;
        config.runTimeProductId = 2;
        config.product = "Kestrel 52 HID";
    }));
    // The answer repeats 16 and 1 and ends with the version: 2, then 0x15, whose hexadecimal
    // digits are read as they stand, giving 2.15 and not 2.21. It is set before the caller waits
    // for the listing, since identification asks for it.
    world.HidFunction(*headset)->SetCommandAnswer({16, 1}, {2, 16, 1, 2, 0x15});
    return headset;
}

// A catalogue read again before any model was known scans again: the service client starts the listener's
// scan once more, on a thread of the pool, as it started the first.
void ScanAgain() {
    // The scan runs on another thread, so it may not have begun when this returns. Callers run the
    // world afterwards to let it happen.
    GlobalDefinitions::RunInBackground(0.0, [] { DeviceManager_objc().detectUSB(); });
}

// What the listener settles as a second scan starts goes on to its end, what comes just after is heard as
// ever, and what it told already is not told again: a headset pulled out is taken off the list, one plugged
// in is listed once, a listed one (a HID one too) is neither read again nor told of again.
TEST(ArrivalTest, ASecondScanLosesNothingTheListenerSettlesAndTellsNothingTwice) {
    enum class Event { Removal, Arrival, None };
    const struct {
        const char* name;
        Event event;
        bool afterTheScan;  // the event comes once the second scan has started, not before
        bool hid;
    } cases[] = {
        {"a removal settling", Event::Removal, false, false},
        {"a removal once the scan started", Event::Removal, true, false},
        {"an arrival settling", Event::Arrival, false, false},
        {"an arrival once the scan started", Event::Arrival, true, false},
        {"nothing settling", Event::None, false, false},
        {"nothing settling, a HID headset", Event::None, false, true},
    };
    // Each case gets a world of its own, so codes and requests counted in one cannot come from
    // another.
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        HeadsetWorld world(0);
        std::shared_ptr<sim::SimulatedHeadset> headset;
        const auto plug = [&] { headset = each.hid ? PlugHidHeadset(world) : world.Plug(); };
        // A removal and the quiet cases need a headset that is already listed. In the arrival
        // cases the plugging is the event itself, so the world stays empty until then.
        if (each.event != Event::Arrival) {
            plug();
            ASSERT_TRUE(world.WaitListed(1));
            // Forgets the requests of the first identification, so that the count below holds just
            // what the second scan causes.
            headset->ClearRequests();
        }
        const auto event = [&] {
            if (each.event == Event::Removal) world.Unplug(headset);
            if (each.event == Event::Arrival) plug();
        };
        if (!each.afterTheScan && each.event != Event::None) {
            event();
            // Half a second leaves the event under way and not finished. The check after it proves
            // that: the removal is still settling, or the new headset's properties are already
            // known by its location. Without it the case could pass while testing nothing.
            world.RunFor(500ms);
            ASSERT_TRUE(each.event == Event::Removal
                            ? world.UnplugSettling(*headset)
                            : DeviceManager_objc::FindDevicePropertiesByLocationId(
                                  static_cast<std::int32_t>(headset->LocationId())) != nullptr)
                << "the listener settles nothing there";
        }
        ScanAgain();
        if (each.afterTheScan) {
            // Waits for the scan's pass to end before the event, so the headset comes or goes
            // after the scan has looked at what is attached.
            ASSERT_TRUE(world.ServeUntil([&] { return world.PassEnded(); }));
            event();
        }
        world.RunFor(10s);
        const auto told = world.MainWindow().Codes();
        // Connect comes from the first listing and Disconnect from the unplugging, once each. The
        // loop moves on here because the checks below need a listed headset.
        if (each.event == Event::Removal) {
            EXPECT_EQ(told, (std::vector<ReturnCode>{ReturnCode::Connect, ReturnCode::Disconnect}));
            EXPECT_TRUE(world.Devices().empty()) << "still listed";
            continue;
        }
        EXPECT_EQ(told, std::vector<ReturnCode>{ReturnCode::Connect});
        ASSERT_EQ(world.Devices().size(), 1u);
        // Not checked for an arrival, whose identification has to read the headset.
        if (each.event == Event::None) {
            EXPECT_EQ(headset->CountRequests(sim::Operation::HciCommand), 0u) << "read again";
        }
        if (each.hid) {
            const auto device = world.Devices().front()->SimpDevice();
            // The command is sent from a second thread because this one must keep the world
            // running for the answer to come. The future is declared after the device it uses and
            // its destructor waits for the thread, so the device outlives the call.
            auto answer = std::async(std::launch::async, [&] {
                return device->SendHIDCommand(std::vector<std::uint8_t>{16, 1});
            });
            ASSERT_TRUE(world.RunUntil(
                [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
            EXPECT_TRUE(answer.get()) << "its HID commands are not answered any more";
        }
    }
}

// A scan that started while the supported ids named no headset heard the headsets attached and let them be:
// the scan the catalogue's read starts then hears them, the HID way too, and each is listed once.
TEST(ArrivalTest, AHeadsetAnEarlierScanLetBeIsHeardByTheNextScan) {
    for (const bool hid : {false, true}) {
        SCOPED_TRACE(hid ? "a HID headset" : "a USB headset");
        HeadsetWorld world(0, WorldOptions().CatalogueLater());
        if (hid) {
            PlugHidHeadset(world);
        } else {
            world.Plug();
        }
        // The catalogue has not been read yet, so this scan meets the headset while no supported
        // id names it.
        ScanAgain();
        world.RunFor(5s);
        ASSERT_TRUE(world.Devices().empty());
        ASSERT_TRUE(world.ReadCatalogue());
        ASSERT_TRUE(world.WaitListed(1));
        // The list already holds the headset; the extra time would let a second Connect appear if
        // both scans told of it.
        world.RunFor(5s);
        EXPECT_EQ(world.MainWindow().Codes(), std::vector<ReturnCode>{ReturnCode::Connect});
        const auto device = world.Devices().front()->SimpDevice();
        // Type and mode show which way the headset was heard, so a HID headset taken for a USB one
        // would fail here.
        EXPECT_EQ(device->DeviceProperties()->Type(), hid ? kDeviceTypeHid : kDeviceTypeUsb);
        EXPECT_EQ(device->Mode(), hid ? ModeType::HID_8670 : ModeType::USB_8670);
        EXPECT_TRUE(world.Banners().empty());
    }
}

}  // namespace
