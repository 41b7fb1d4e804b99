// Whole firmware updates through the device core on the headset test world.
#include <gtest/gtest.h>

#include "device/Backup.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "model/Firmware.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/UpdateRunner.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Outcome = UpdateRunner::Outcome;

Bytes PayloadOf(const Bytes& file) { return Bytes(file.begin(), file.end() - 16); }

// The steps' reports other than progress, as the notification's "state" and "event" ("1/2": the
// download completed).
std::vector<std::string> Milestones(const std::vector<DfuStatus>& statuses) {
    const auto number = [](DfuState state) {
        switch (state) {
            case DfuState::Reconfiguring:
                return "0";
            case DfuState::Downloading:
                return "1";
            case DfuState::Verifying:
                return "2";
            case DfuState::ReconfiguringExternalFlash:
                return "3";
            case DfuState::DownloadingExternalFlash:
                return "4";
            case DfuState::VerifyingExternalFlash:
                return "5";
            default:
                return "?";
        }
    };
    std::vector<std::string> milestones;
    for (const auto& status : statuses)
        if (status.Event != DfuEventType::Progress)
            milestones.push_back(std::string(number(status.State)) + "/" +
                                 std::to_string(status.Event.rawValue()));
    return milestones;
}

class WholeUpdateTest : public ::testing::TestWithParam<bool> {};

TEST_P(WholeUpdateTest, ReconfigureDownloadVerifyAndTheNewFirmwareRuns) {
    HeadsetWorld world(1, GetParam() ? WorldOptions().ThroughSocket() : WorldOptions());
    ASSERT_TRUE(world.WaitListed(1));
    const auto headset = world.Headset(0);
    const auto entry = world.Devices().front();
    const auto file = HeadsetWorld::FirmwareImage(20 * 1023 + 100, 7);
    const auto firmware = world.LoadFirmware(3, file);  // 1.3, one step
    ASSERT_TRUE(firmware);
    entry->SimpDevice()->SetCurrentFirmware(firmware);
    const std::string runTimePath = headset->EntryPath();

    UpdateRunner runner(world);
    ASSERT_EQ(runner.Start(entry), DFUResult::Success);
    ASSERT_EQ(runner.Run(), Outcome::Succeeded);

    EXPECT_EQ(Milestones(runner.Statuses()),
              (std::vector<std::string>{"0/0", "0/2", "1/0", "1/2", "2/0", "2/2"}));
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
    EXPECT_EQ(headset->EntryPath(), runTimePath);
    EXPECT_EQ(headset->Firmware(), PayloadOf(file));
    EXPECT_EQ(headset->ManifestedDownloads(), 1);
    // The headset was identified again on its return: the new version, read from the headset.
    ASSERT_EQ(world.Devices().size(), 1u);
    EXPECT_EQ(world.Devices().front(), entry);
    const auto device = entry->SimpDevice();
    EXPECT_EQ(device->FWVersion()->ToString(), "1.3");
    EXPECT_EQ(device->CurrentState(), GlobalState::Idle);
    EXPECT_EQ(device->Mode(), ModeType::USB_8670);
}

INSTANTIATE_TEST_SUITE_P(Transports, WholeUpdateTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Socket" : "InProcess"; });

}  // namespace
