// The DFU prompt and the firmware message: when they open, and through what.
#include <gtest/gtest.h>

#include <thread>

#include "device/FirmwareForDownload.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "model/Firmware.h"
#include "platform/dispatch/Queue.h"
#include "platform/notify/NotificationCenter.h"
#include "tests/support/HeadsetWorld.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// A firmware whose messages are meant for the installed versions in [from, to].
std::shared_ptr<Firmware> FirmwareWithMessages(const char* version, const char* from, const char* to,
                                               bool connect = true, bool afterUpdate = true) {
    auto firmware = std::make_shared<Firmware>();
    firmware->FirmwareId = 3;
    firmware->VersionString = version;
    if (connect) firmware->MessageHelpDocumentConnect.Set(Bytes{'{', '}'});
    if (afterUpdate) firmware->MessageHelpDocumentAfterUpdate.Set(Bytes{'{', '}'});
    firmware->MessageVersionIntervalsString = std::string(R"([{"MinInterval": {"StringVersion": ")") + from +
                                              R"("}, "MaxInterval": {"StringVersion": ")" + to + R"("}}])";
    return firmware;
}

TEST(PromptTest, TheDfuPromptIsShownUnlessTheUserSaidNoForThatName) {
    HeadsetWorld world(0);
    auto& manager = world.Manager();
    EXPECT_TRUE(manager.IsShowDFUPromptFunc("Kestrel 52"));
    EXPECT_TRUE(manager.IsShowDFUPromptFunc(std::nullopt));
    GlobalInfo::SharedInstance().SetIsShowDFUPrompt(std::map<std::string, bool>{{"Meridian", false}});
    EXPECT_TRUE(manager.IsShowDFUPromptFunc("Kestrel 52"));
    EXPECT_FALSE(manager.IsShowDFUPromptFunc("Meridian"));
    EXPECT_TRUE(manager.IsShowDFUPromptFunc("meridian")) << "names compare exactly";
}

TEST(PromptTest, AFirmwaresMessagesApplyToTheVersionsTheyName) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    auto& manager = world.Manager();
    const auto device = world.Devices().front()->SimpDevice();  // version 1.1

    EXPECT_TRUE(manager.IsShowButtonWithPromptFunc(device, FirmwareWithMessages("1.2", "1.0", "1.1")));
    EXPECT_TRUE(manager.IsShowMessageConnectPromptFunc(device, FirmwareWithMessages("1.2", "1.0", "1.1")));
    EXPECT_FALSE(manager.IsShowMessageConnectPromptFunc(device, FirmwareWithMessages("1.2", "1.2", "1.3")));
    EXPECT_FALSE(manager.IsShowButtonWithPromptFunc(device, FirmwareWithMessages("1.2", "1.2", "1.3")));
    EXPECT_FALSE(
        manager.IsShowMessageConnectPromptFunc(device, FirmwareWithMessages("1.2", "1.0", "1.1", false)));
    EXPECT_FALSE(
        manager.IsShowButtonWithPromptFunc(device, FirmwareWithMessages("1.2", "1.0", "1.1", true, false)));
    EXPECT_FALSE(manager.IsShowMessageConnectPromptFunc(nullptr, FirmwareWithMessages("1.2", "1.0", "1.1")));

    GlobalInfo::SharedInstance().SetIsShowMessagePromptConnect(
        GlobalInfo::PromptMap{{"1.2", {{world::kModelName, false}}}});
    EXPECT_FALSE(manager.IsShowMessageConnectPromptFunc(device, FirmwareWithMessages("1.2", "1.0", "1.1")));
    EXPECT_TRUE(manager.IsShowMessageConnectPromptFunc(device, FirmwareWithMessages("1.3", "1.0", "1.1")));
    auto noVersion = FirmwareWithMessages("1.2", "1.0", "1.1");
    noVersion->VersionString.reset();
    EXPECT_TRUE(manager.IsShowMessageConnectPromptFunc(device, noVersion)) << "no choice can be found for it";
}

TEST(PromptTest, AFoundFirmwaresMessageOpensForAnArrivingHeadset) {
    HeadsetWorld world(0);
    // Its images are in hand: it can be installed.
    const auto firmware = FirmwareWithMessages("1.2", "1.0", "1.1");
    firmware->DFUFile.Set(HeadsetWorld::FirmwareImage(64));
    world.Checks().SetFirmware(firmware);
    world.Plug();
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    EXPECT_TRUE(entry->isShowMessage());
    ASSERT_TRUE(world.RunUntil([&] { return !world.Windows().Opened().empty(); }, 10s));
    const auto window = world.Windows().Opened().front();
    EXPECT_EQ(window->Kind(), "FirmwareMessage");
    EXPECT_EQ(window->currentDevice(), entry->SimpDevice());
    EXPECT_EQ(window->currentFirmware(), firmware);
    EXPECT_EQ(world.Manager().FirmwareMessageController(), window);
    const auto compared = world.Checks().Compared();
    ASSERT_EQ(compared.size(), 1u);
    EXPECT_EQ(compared[0].first, entry);
    EXPECT_TRUE(compared[0].second);
}

// The message offers its firmware: found for an arriving headset before its images are downloaded, it waits
// for them, and opens once the firmware checker hands the firmware over with them, once. A download that
// fails hands nothing over, and nothing opens.
TEST(PromptTest, AFirmwaresMessageWaitsUntilItsImagesCameAndOpensOnce) {
    HeadsetWorld world(0);
    const auto firmware = FirmwareWithMessages("1.2", "1.0", "1.1");
    world.Checks().SetFirmware(firmware);
    world.Plug();
    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.Devices().front();
    world.RunFor(5s);
    EXPECT_TRUE(world.Windows().Opened().empty()) << "no images yet: nothing to install";

    const auto handOver = [&] {
        platform::NotificationCenter::Default().Post(
            "Instance_AnyFWVersionDetected",
            {{"firmware", std::make_shared<FirmwareForDownload>(firmware, entry)}});
    };
    firmware->DFUFile.Set(HeadsetWorld::FirmwareImage(64));
    handOver();
    ASSERT_TRUE(world.RunUntil([&] { return !world.Windows().Opened().empty(); }, 10s));
    const auto window = world.Windows().Opened().front();
    EXPECT_EQ(window->Kind(), "FirmwareMessage");
    EXPECT_EQ(window->currentFirmware(), firmware);
    EXPECT_EQ(entry->SimpDevice()->CurrentFirmware(), firmware);

    // Handed over again (the next check finds its images loaded): the message was shown for this listing.
    world.Manager().SetFirmwareMessageController(nullptr);
    handOver();
    world.RunFor(3s);
    EXPECT_EQ(world.Windows().Opened().size(), 1u);
}

TEST(PromptTest, OneDfuPromptAtATime) {
    HeadsetWorld world(2);
    ASSERT_TRUE(world.WaitListed(2));
    auto& manager = world.Manager();
    const auto first = world.DeviceOf(*world.Headset(0))->SimpDevice();
    const auto second = world.DeviceOf(*world.Headset(1))->SimpDevice();

    std::thread([&] { manager.ShowDFUPromptWindow(first); }).join();
    ASSERT_TRUE(world.ServeUntil([&] { return world.Windows().Opened().size() == 1; }));
    // The same model again: dropped while its prompt is open.
    std::thread([&] { manager.ShowDFUPromptWindow(second); }).join();
    world.RunFor(3s);
    EXPECT_EQ(world.Windows().Opened().size(), 1u);

    // Once the prompt is closed, the next one opens. The waiting call runs on a queue the world's clock
    // knows of, so no simulated second passes while it is at work between its polls.
    platform::GlobalQueue().Async([&manager] { manager.ShowDFUPromptWindow(nullptr); });
    world.RunFor(3s);
    EXPECT_EQ(world.Windows().Opened().size(), 1u) << "waits while the prompt is open";
    manager.SetDFUPromptController(nullptr);
    EXPECT_TRUE(world.RunUntil([&] { return world.Windows().Opened().size() == 2; }, 5s));
}

TEST(PromptTest, WithoutDialogsNothingOpens) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    world.Manager().SetWindows(nullptr);
    std::thread([&] { world.Manager().ShowDFUPromptWindow(world.Devices().front()->SimpDevice()); }).join();
    world.RunFor(2s);
    EXPECT_FALSE(world.Manager().DFUPromptController());
    EXPECT_TRUE(world.Windows().Opened().empty());
}

}  // namespace
