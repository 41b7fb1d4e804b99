// Firmware the checker announces, assigned to the headsets it is for; the clean-up of the images no
// listed headset needs; the settings-reset test.
#include <gtest/gtest.h>

#include "device/FirmwareForDownload.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "model/ApplicationSettings.h"
#include "model/Firmware.h"
#include "platform/notify/NotificationCenter.h"
#include "service/FWServerData.h"
#include "tests/support/HeadsetWorld.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Drives the device core by posting the notification that announces a firmware, then looks at
// which firmware the listed headset holds. The assignment tests read the headset straight after
// the post without running the world, so they rely on the announcement being handled before Post
// returns. The clean-up test instead moves the world's clock past the timer's due times, and the
// last test sets device states directly. They share a fixture with one headset already listed.
void Announce(const std::shared_ptr<Firmware>& firmware, const std::shared_ptr<ZyrDevice>& entry) {
    platform::NotificationCenter::Default().Post(
        "Instance_AnyFWVersionDetected",
        {{"firmware", std::make_shared<FirmwareForDownload>(firmware, entry)}});
}

class FirmwareFoundTest : public ::testing::Test {
  protected:
    // The wait must come first: front() on a list that is still empty would be undefined. A failed
    // assertion here also keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(world_.WaitListed(1));
        entry_ = world_.Devices().front();
        device_ = entry_->SimpDevice();
    }
    // The option lives in a process-wide singleton, so a value left at true would reach later
    // tests.
    void TearDown() override { GlobalInfo::SharedInstance().SetMultipleOption(false); }

    // Declared first and so destroyed last: the entry and the device are released while the world
    // still exists.
    HeadsetWorld world_{1};
    std::shared_ptr<ZyrDevice> entry_;
    std::shared_ptr<SimpleDevice> device_;
};

TEST_F(FirmwareFoundTest, ADownloadedFirmwareGoesToTheHeadsetAtTheSameLocation) {
    const auto firmware = world_.LoadFirmware(3, HeadsetWorld::FirmwareImage(1000));
    // Another entry object for the same headset: the location decides, not the object.
    Announce(firmware, ZyrDevice::initWithDv(device_));
    EXPECT_EQ(device_->CurrentFirmware(), firmware);
}

// Version 1.1 is the one the headset runs. It is assigned with the multiple option off and refused
// with it on, while 1.3 is refused even with the option off.
TEST_F(FirmwareFoundTest, AFirmwareWithoutImagesOnlyForTheVersionTheHeadsetRuns) {
    struct Case {
        const char* name;
        const char* version;
        bool multiple;
        bool assigned;
    };
    const Case cases[] = {
        {"its own version", "1.1", false, true},
        {"its own version, installed again by choice", "1.1", true, false},
        {"another version", "1.3", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row leaves a firmware assigned; without this reset it could be taken for the
        // result of a later row.
        device_->SetCurrentFirmware(nullptr);
        GlobalInfo::SharedInstance().SetMultipleOption(c.multiple);
        auto firmware = world_.CatalogueFirmware(3);
        firmware->DFUFile.Clear();
        firmware->VersionString = c.version;
        Announce(firmware, entry_);
        // Comparing with the flag checks both outcomes, so a row expecting no assignment fails if
        // the firmware is taken.
        EXPECT_EQ(device_->CurrentFirmware() == firmware, c.assigned);
    }
}

TEST_F(FirmwareFoundTest, AFirmwareOfAnotherConfigurationIsNotAssigned) {
    // It carries an image, so a missing download cannot be the reason it is refused.
    auto foreign = std::make_shared<Firmware>();
    foreign->FirmwareId = 99;
    foreign->DFUFile.Set(HeadsetWorld::FirmwareImage(1000));
    Announce(foreign, entry_);
    EXPECT_FALSE(device_->CurrentFirmware());
    platform::NotificationCenter::Default().Post("Instance_AnyFWVersionDetected", {});
    EXPECT_FALSE(device_->CurrentFirmware()) << "no value: nothing happens";
}

TEST_F(FirmwareFoundTest, TheCleanUpDropsTheImagesNoListedHeadsetNeeds) {
    const auto assigned = world_.LoadFirmware(3, HeadsetWorld::FirmwareImage(1000, 1));
    // Loaded with two images and assigned to no headset, so the run has to clear both.
    const auto other =
        world_.LoadFirmware(1, HeadsetWorld::FirmwareImage(1000, 2), HeadsetWorld::FirmwareImage(500, 3));
    device_->SetCurrentFirmware(assigned);
    EXPECT_TRUE(world_.Manager().HasDeleteNewFWTimer());

    // The first run comes 20 s after the device manager was made.
    world_.RunFor(21s);
    EXPECT_TRUE(assigned->DFUFile.IsPresent());
    EXPECT_FALSE(other->DFUFile.IsPresent());
    EXPECT_FALSE(other->EraseFile.IsPresent());
    // From then on the service's interval, in thousands of seconds.
    const auto settings = world_.Service().CurrentApplicationSettings();
    ASSERT_TRUE(settings);
    // A setting of 2, for example, has to give a timeout of 2000 seconds.
    EXPECT_EQ(GlobalInfo::SharedInstance().DeleteFirmwaresTimeout(), settings->DeleteFirmwaresTimeout * 1000);
    EXPECT_TRUE(world_.Manager().HasDeleteNewFWTimer());

    // Once the headset is off the list, the next run drops its firmware's images too.
    world_.Unplug(world_.Headset(0));
    // The list has to be empty before the clock moves, or the next run could still count the
    // headset as needing its firmware.
    ASSERT_TRUE(world_.WaitListed(0));
    world_.Clock().Advance(std::chrono::seconds(settings->DeleteFirmwaresTimeout * 1000));
    // Runs the world past the due time so that the timer's work gets done.
    world_.RunFor(1s);
    EXPECT_FALSE(assigned->DFUFile.IsPresent());
}

TEST_F(FirmwareFoundTest, ASettingsChangeUnderWayIsTold) {
    world_.Plug();
    ASSERT_TRUE(world_.WaitListed(2));
    auto& manager = world_.Manager();
    device_->SetDeviceState(GlobalState::Downloading);
    EXPECT_FALSE(manager.IsChangeSettingsReset()) << "an update is no settings change";
    // The first headset stays in Downloading, so one listed headset applying changes is enough for
    // the answer to turn true.
    world_.DeviceOf(*world_.Headset(1))->SimpDevice()->SetDeviceState(GlobalState::ApplyChanges);
    EXPECT_TRUE(manager.IsChangeSettingsReset());
}

}  // namespace
