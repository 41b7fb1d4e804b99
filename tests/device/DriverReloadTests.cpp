// The reload of the driver host when a USB headset arrives without its driver: through the fixed
// privileged helper, once per run, and the driver search after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/system/PrivilegedRunner.h"
#include "service/FWServerData.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"
#include "updates/CheckerDeviceHooks.h"
#include "updates/DriverChecker.h"
#include "updates/helper/DriverFolder.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// A headset of the catalogue's HID model plugged without its HID and DFU interfaces: a USB device that no
// driver instance serves.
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

class DriverReloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::system::SetPrivilegedRunner(runner_);
        checker_ = DriverChecker::Create(world_.Service().shared_from_this());
        // The packaged driver host, installed below the world's folder.
        const std::filesystem::path host = world_.Root() + DriverFolder::kPackagedHost;
        std::filesystem::create_directories(host.parent_path());
        std::ofstream(host) << "host";
        std::filesystem::permissions(host, std::filesystem::perms::owner_all);
        checker_->SetSystemRoot(world_.Root());
        world_.Manager().SetDriverReloader(std::make_shared<DriverReloadHooks>(checker_));
    }
    void TearDown() override {
        world_.Manager().SetDriverReloader(nullptr);
        platform::system::SetPrivilegedRunner(nullptr);
    }

    HeadsetWorld world_{0};
    std::shared_ptr<platform::system::FakePrivilegedRunner> runner_ =
        std::make_shared<platform::system::FakePrivilegedRunner>();
    std::shared_ptr<DriverChecker> checker_;
};

TEST_F(DriverReloadTest, TheHostIsRestartedThroughTheFixedHelperWithArgumentsOnly) {
    world_.Plug(WithoutDriver());
    ASSERT_TRUE(world_.RunUntil([&] { return runner_->Calls().size() == 1 && world_.PassEnded(); }, 30s));
    const auto call = runner_->Calls().front();
    EXPECT_EQ(call.program, DriverFolder::kHelperProgram);
    EXPECT_EQ(call.arguments, std::vector<std::string>{"restart"});
    EXPECT_FALSE(world_.Manager().IsDriverRefreash());
    // The reload ends the handling of the arrival: the headset is listed when its driver announces it.
    EXPECT_TRUE(world_.Devices().empty());
    EXPECT_EQ(world_.Banners(),
              (std::vector<std::string>{"The driver was installed.",
                                        "Restart the computer to finish the installation."}));
}

TEST_F(DriverReloadTest, AFailedReloadIsFollowedByTheDriverSearchAndNeverRepeated) {
    runner_->AnswerWith({false, 1, {{"message", "Not authorized"}}});
    const auto headset = world_.Plug(WithoutDriver());
    ASSERT_TRUE(world_.RunUntil([&] { return runner_->Calls().size() == 1 && world_.PassEnded(); }, 30s));
    world_.RunFor(5s);
    world_.Unplug(headset);
    world_.RunFor(5s);
    world_.Replug(headset);
    world_.RunFor(10s);
    EXPECT_EQ(runner_->Calls().size(), 1u) << "one reload per run";
    EXPECT_TRUE(world_.Devices().empty());
    // Each arrival searched for a driver; the catalogue has none for these ids.
    const auto banners = world_.Banners();
    EXPECT_EQ(std::count(banners.begin(), banners.end(), "Corvane Updater cannot find its headset driver."),
              2);
    EXPECT_EQ(std::count(banners.begin(), banners.end(), "Restart the computer to finish the installation."),
              0);
}

}  // namespace
