// The latest version of the rows: firmware found by the firmware checker, and the 10 s timer.
#include "device/FirmwareForDownload.h"
#include "model/Firmware.h"
#include "platform/notify/NotificationCenter.h"
#include "sim/BccmdResponder.h"
#include "sim/HeadsetConfig.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/FirmwareImages.h"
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

class VersionCheckTest : public MainWindowTest {
  protected:
    // The window asks the world's scripted firmware checker, which records what it is asked.
    void UseWorldChecks() {
        controller_->SetFirmwareChecks(
            std::shared_ptr<FirmwareChecks>(std::shared_ptr<void>(), &world_->Checks()));
    }
    std::size_t ComparedFor(const std::shared_ptr<ZyrDevice>& device) const {
        std::size_t count = 0;
        for (const auto& [entry, isDisplayErrorIfFail] : world_->Checks().Compared())
            if (entry == device && isDisplayErrorIfFail) ++count;
        return count;
    }
};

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

TEST_F(VersionCheckTest, CheckCurrentVersionReadsTheHeadsetAgainAndAsksForItsLatestFirmware) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    UseWorldChecks();
    const auto device = Rows()[0]->Device;
    ASSERT_EQ(Cell(0, DeviceTableModel::VersionColumn), "1.1");
    const auto asked = world_->Checks().Compared().size();  // the device core's own, at the arrival
    // The headset now reports another version than the one listed.
    world_->Headset(0)->SetPsKey(sim::kPsKeyDeviceName, sim::NameWords("Kestrel 52 FW 1.4"));
    Settle();
    EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), "1.1") << "nothing reads it on its own";

    controller_->btnCheckCurrentVersion()->click();
    ASSERT_TRUE(RunUntil([&] {
        return Cell(0, DeviceTableModel::VersionColumn) == "1.4" &&
               world_->Checks().Compared().size() == asked + 1;
    }));
    Settle();
    EXPECT_EQ(device->SimpDevice()->FWVersion()->ToString(), "1.4");
    EXPECT_EQ(Rows()[0]->Device, device) << "the same row and headset";
    EXPECT_EQ(world_->Checks().Compared().back().first, device);
    EXPECT_TRUE(world_->Checks().Compared().back().second) << "failures are shown";

    // What the checker finds for it becomes its latest version.
    Announce(FoundFirmware(3, "1.3", true), {device});
    Settle();
    EXPECT_EQ(Cell(0, DeviceTableModel::LatestVersionColumn), "1.3");
}

TEST_F(VersionCheckTest, CheckLatestVersionAsksOncePerNameWithinTenSecondsAndOnlyOnline) {
    Make(2);
    ASSERT_TRUE(WaitRows(2));
    UseWorldChecks();
    controller_->SelectRow(0);
    Settle();
    const auto first = Rows()[0]->Device;
    const auto second = Rows()[1]->Device;
    const auto asked = world_->Checks().Compared().size();  // the device core's own, at the arrival
    const auto askedFirst = ComparedFor(first);
    const auto askedSecond = ComparedFor(second);

    controller_->btnCheckLatestVersion()->click();
    EXPECT_EQ(ComparedFor(first), askedFirst + 1);
    EXPECT_TRUE(first->IsCheckLatestVersionTimerValid());
    Announce(FoundFirmware(3, "1.3", true), {first});
    Settle();
    EXPECT_EQ(Cell(0, DeviceTableModel::LatestVersionColumn), "1.3");

    // Within the cool-down: ignored for this headset, and for the other one of the same name.
    world_->RunFor(std::chrono::seconds(5));
    controller_->btnCheckLatestVersion()->click();
    controller_->SelectRow(1);
    Settle();
    controller_->btnCheckLatestVersion()->click();
    EXPECT_EQ(world_->Checks().Compared().size(), asked + 1);

    // After it: asked again.
    world_->RunFor(std::chrono::seconds(6));
    EXPECT_FALSE(first->IsCheckLatestVersionTimerValid());
    controller_->btnCheckLatestVersion()->click();
    EXPECT_EQ(ComparedFor(second), askedSecond + 1);
    EXPECT_EQ(world_->Checks().Compared().size(), asked + 2);

    // The offline edition has no latest version to ask for.
    world_->RunFor(std::chrono::seconds(11));
    GlobalInfo::SharedInstance().SetProductVersionType(ProductVersionTypes::Zyr_Updater_Mac_Offline);
    controller_->btnCheckLatestVersion()->click();
    EXPECT_EQ(world_->Checks().Compared().size(), asked + 2);
    EXPECT_FALSE(second->IsCheckLatestVersionTimerValid());
}

// The headset's firmware file, fetched as it is listed, fails its check (its CRC broken, or made for another
// device than the firmware's headsets): the firmware was told as new before the file came, and the failure is
// told after it, as for a download that never came; the row offers nothing to install, and nothing tells the
// firmware as available afterwards.
TEST_F(VersionCheckTest, AFirmwareFileThatFailsItsCheckIsToldAsADownloadThatFailed) {
    auto broken = HeadsetWorld::FirmwareImage(600, 3);
    broken[100] ^= 0xFF;
    const struct {
        const char* name;
        std::vector<std::uint8_t> file;
    } cases[] = {
        {"its CRC broken", broken},
        {"made for another device", MakeDfuImage(600, 0x1234, 0xBEEF, 3)},
        {"made for another product of the maker", MakeDfuImage(600, world::kVendorId, 0x2222, 3)},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        if (controller_) controller_->window()->hide();
        controller_.reset();
        world_.reset();
        Make(0, WorldOptions().NoMainWindow().FirmwareChecksOf(
                    [](const std::shared_ptr<FWServerData>& service) { return FWChecker::Create(service); }));
        world_->ServeFirmware(3, each.file);
        const auto headset = world_->Plug();
        ASSERT_TRUE(WaitRows(1));
        const std::string failed = MainOf(MessageType::FirmwareFileDownloadFail);
        const auto position = [&](const std::string& text) {
            const auto banners = world_->Banners();
            return std::find(banners.begin(), banners.end(), text) - banners.begin();
        };
        const auto shown = [&](const std::string& text) {
            return position(text) < static_cast<std::ptrdiff_t>(world_->Banners().size());
        };
        ASSERT_TRUE(RunUntil([&] { return shown(failed) && world_->PassEnded(); }));
        // The latest-version timer looks again meanwhile.
        world_->RunFor(std::chrono::seconds(11));
        Settle();

        const std::string told = "New firmware for Kestrel 52: version 1.3.";
        ASSERT_TRUE(shown(told));
        EXPECT_LT(position(told), position(failed)) << "the failure comes after the news";
        EXPECT_FALSE(shown("New firmware is available for Kestrel 52."));
        EXPECT_EQ(Cell(0, DeviceTableModel::LatestVersionColumn), "N/A");
        EXPECT_FALSE(controller_->btnUpdate()->isEnabled());
        const auto firmware = Rows()[0]->Device->SimpDevice()->CurrentFirmware();
        EXPECT_TRUE(!firmware || !firmware->DFUFile.IsPresent()) << "nothing of the file is kept";
        EXPECT_EQ(headset->ManifestedDownloads(), 0);
    }
}

// A firmware whose message offers it to the headset's version: the message opens once the firmware's file
// came and passed its check, and never for a file that fails it (the firmware cannot be installed).
TEST_F(VersionCheckTest, AFirmwaresMessageOffersItOnlyOnceItsFileCameWhole) {
    auto broken = HeadsetWorld::FirmwareImage(600, 3);
    broken[100] ^= 0xFF;
    const struct {
        const char* name;
        std::vector<std::uint8_t> file;
        bool installable;
    } cases[] = {
        {"a file that fails its check", broken, false},
        {"a file made for another device", MakeDfuImage(600, 0x1234, 0xBEEF, 3), false},
        {"a whole file", HeadsetWorld::FirmwareImage(600, 3), true},
    };
    // Firmware 1.3, with a message for the versions it updates.
    const std::string withMessage = HeadsetWorld::ChangedFixture(
        "GetFirmwareBasedOnClientTypeDto", R"("FirmwareId": 3,)",
        R"("FirmwareId": 3, "MessageHelpDocumentConnect": [123, 125],)"
        R"( "NameMessageHelpDocumentConnect": "K52-1.3.rtf",)"
        R"( "MessageVersionIntervalsString": "[{\"MinInterval\": {\"StringVersion\": \"1.0\"}, )"
        R"(\"MaxInterval\": {\"StringVersion\": \"1.2\"}}]",)");
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        if (controller_) controller_->window()->hide();
        controller_.reset();
        world_.reset();
        Make(0, WorldOptions().CatalogueLater().NoMainWindow().FirmwareChecksOf(
                    [](const std::shared_ptr<FWServerData>& service) { return FWChecker::Create(service); }));
        world_->Server().Route(std::string(world::kServicePrefix) + "GetFirmwareBasedOnClientTypeDto",
                               {200, withMessage});
        world_->ServeFirmware(3, each.file);
        ASSERT_TRUE(world_->ReadCatalogue());
        ASSERT_TRUE(world_->CatalogueFirmware(3)->MessageHelpDocumentConnect.IsPresent());
        world_->Plug();
        ASSERT_TRUE(WaitRows(1));
        const std::string failed = MainOf(MessageType::FirmwareFileDownloadFail);
        const std::string available = "New firmware is available for Kestrel 52.";
        const auto shown = [&](const std::string& text) {
            const auto banners = world_->Banners();
            return std::find(banners.begin(), banners.end(), text) != banners.end();
        };
        ASSERT_TRUE(RunUntil([&] { return (shown(failed) || shown(available)) && world_->PassEnded(); }));
        world_->RunFor(std::chrono::seconds(5));
        Settle();
        const auto opened = world_->Windows().Opened();
        EXPECT_EQ(controller_->btnUpdate()->isEnabled(), each.installable);
        if (each.installable) {
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened.front()->Kind(), "FirmwareMessage");
            EXPECT_EQ(opened.front()->currentFirmware(), world_->CatalogueFirmware(3));
        } else {
            EXPECT_TRUE(opened.empty()) << "the message of a firmware that cannot be installed opened";
        }
    }
}

}  // namespace
