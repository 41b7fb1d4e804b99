// The latest version of the rows: firmware found by the firmware checker, and the 10 s timer.
#include "device/FirmwareForDownload.h"
#include "model/Firmware.h"
#include "platform/notify/NotificationCenter.h"
#include "tests/ui/MainWindowTest.h"

namespace {

using namespace testsupport;

// Firmware 3 of the fixture catalogue (1.3, for the headsets' core configuration), with or without
// its image loaded.
std::shared_ptr<Firmware> FoundFirmware(std::int64_t id, const std::string& version, bool withImage) {
    auto firmware = std::make_shared<Firmware>();
    firmware->FirmwareId = id;
    firmware->VersionString = version;
    firmware->URLReleaseNote = "https://support.example.com/notes";
    if (withImage) firmware->DFUFile = ByteData(std::vector<std::uint8_t>{1, 2, 3});
    return firmware;
}

void Announce(const std::shared_ptr<Firmware>& firmware,
              const std::vector<std::shared_ptr<ZyrDevice>>& devices) {
    auto entry = std::make_shared<FirmwareForDownload>(firmware, devices.front());
    for (const auto& device : devices)
        entry->AddDevice(device);
    platform::NotificationCenter::Default().Post("Instance_AnyFWVersionDetected", {{"firmware", entry}});
}

using VersionCheckTest = MainWindowTest;

TEST_F(VersionCheckTest, FoundFirmwareBecomesTheLatestVersionAndOffersTheUpdate) {
    Make(2);
    ASSERT_TRUE(WaitRows(2));
    const auto banners = world_->Banners().size();
    const auto firmware = FoundFirmware(3, "1.3", true);
    Announce(firmware, {Rows()[0]->Device, Rows()[1]->Device});
    Settle();

    for (int row = 0; row < 2; ++row)
        EXPECT_EQ(Cell(row, DeviceTableModel::LatestVersionColumn), "1.3");
    EXPECT_EQ(Rows()[1]->Device->SimpDevice()->CurrentFirmware(), firmware);
    // Both headsets share one name: one tooltip for the pass.
    ASSERT_EQ(world_->Banners().size(), banners + 1);
    EXPECT_EQ(world_->Banners().back(), "New firmware is available for Kestrel 52.");
    // The selected row offers the update and the release note.
    EXPECT_TRUE(controller_->btnUpdate()->isEnabled());
    EXPECT_TRUE(controller_->btnReleaseNote()->isVisible());
    EXPECT_FALSE(Rows()[0]->CanViewNote) << "not the selected row";

    // Found again: nothing new to tell.
    Announce(firmware, {Rows()[0]->Device, Rows()[1]->Device});
    Settle();
    EXPECT_EQ(world_->Banners().size(), banners + 1);
}

TEST_F(VersionCheckTest, FirmwareTheHeadsetCannotTakeChangesNothingOrShowsNotAvailable) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    // Not a firmware of its core configuration: the row stays as it was.
    Announce(FoundFirmware(99, "9.9", true), {Rows()[0]->Device});
    Settle();
    EXPECT_EQ(Cell(0, DeviceTableModel::LatestVersionColumn), "N/A");
    EXPECT_EQ(Rows()[0]->Device->SimpDevice()->CurrentFirmware(), nullptr);

    // Its own firmware, but without images and newer than the headset's: no update possible.
    Rows()[0]->SetLatestVersion("1.2");
    Announce(FoundFirmware(1, "1.2", false), {Rows()[0]->Device});
    Settle();
    EXPECT_EQ(Cell(0, DeviceTableModel::LatestVersionColumn), "N/A");
    EXPECT_TRUE(Rows()[0]->IsHiddenViewNote);
    EXPECT_FALSE(controller_->btnUpdate()->isEnabled());
}

TEST_F(VersionCheckTest, TheTimerFillsInALatestVersionThatArrivedMeanwhile) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    ASSERT_TRUE(controller_->IsLatestVersionTimerRunning());
    Rows()[0]->Device->SimpDevice()->SetCurrentFirmware(FoundFirmware(3, "1.3", true));
    world_->RunFor(std::chrono::seconds(11));
    Settle();
    EXPECT_FALSE(controller_->IsLatestVersionTimerRunning()) << "it does not start itself again";
    EXPECT_EQ(Cell(0, DeviceTableModel::LatestVersionColumn), "1.3");
    EXPECT_FALSE(Rows()[0]->IsHiddenViewNote);
}

}  // namespace
