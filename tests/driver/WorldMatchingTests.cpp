// The driver as the host loads it, on the headset test world: it serves the headsets the catalogue
// names at whatever ids, by their interfaces, and a BlueCore's DFU 1.0 run-time interface as well as
// today's, through the driver host's socket.
#include <gtest/gtest.h>

#include <string>

#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "model/Firmware.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/UpdateWatch.h"

namespace {

using namespace testsupport;
using Bytes = std::vector<std::uint8_t>;

// Ids of the maker's own, neither the BlueCore's generic run-time id (0x0001) nor its DFU-mode one
// (0xFFFF).
constexpr std::uint16_t kOwnRunTimeId = 0x4A10;
constexpr std::uint16_t kOwnDfuModeId = 0x4A11;

// The fixture catalogue with model 1's two core configurations at the maker's own ids.
std::string CoreConfigurationsAtOwnIds() {
    std::string text = HeadsetWorld::ChangedFixture("GetCoreConfigurationsDto", "\"ProductId\": 4097",
                                                    "\"ProductId\": " + std::to_string(kOwnRunTimeId));
    const std::string dfuMode = "\"ProductId\": 65535";
    const auto at = text.find(dfuMode);
    if (at != std::string::npos)
        text.replace(at, dfuMode.size(), "\"ProductId\": " + std::to_string(kOwnDfuModeId));
    return text;
}

struct LayoutCase {
    const char* name;
    bool blueCore;
};

class OwnIdsWorldTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(OwnIdsWorldTest, AHeadsetAtTheIdsItsModelNamesIsIdentifiedAndUpdatedThroughTheHostSocket) {
    HeadsetWorld world(0, WorldOptions().ThroughSocket().CatalogueLater());
    world.Server().Route(std::string(world::kServicePrefix) + "GetCoreConfigurationsDto",
                         {200, CoreConfigurationsAtOwnIds()});
    ASSERT_TRUE(world.ReadCatalogue());
    const bool blueCore = GetParam().blueCore;
    const auto headset = world.Plug(HeadsetSpec().Edit([blueCore](sim::HeadsetConfig& config) {
        config.runTimeProductId = kOwnRunTimeId;
        config.dfuProductId = kOwnDfuModeId;
        if (blueCore) config.WithBlueCoreDfu();
    }));

    ASSERT_TRUE(world.WaitListed(1));
    const auto entry = world.DeviceOf(*headset);
    ASSERT_TRUE(entry);
    const auto device = entry->SimpDevice();
    EXPECT_EQ(device->Name(), world::kModelName);
    EXPECT_EQ(device->Mode(), ModeType::USB_8670);
    ASSERT_TRUE(device->FWVersion());
    EXPECT_EQ(device->FWVersion()->ToString(), "1.1");
    EXPECT_FALSE(world.DriverCalls().Opened().empty()) << "identified through the driver";

    const Bytes file = HeadsetWorld::FirmwareImage(12 * 1023 + 40, 5);
    device->SetCurrentFirmware(world.LoadFirmware(3, file));  // 1.3
    UpdateWatch watch(world, entry);
    watch.Session()->Start();
    ASSERT_EQ(watch.Run(), UpdateOutcome::Succeeded) << watch.Trail();

    EXPECT_EQ(headset->Firmware(), Bytes(file.begin(), file.end() - 16));
    EXPECT_EQ(headset->ManifestedDownloads(), 1);
    // The blocks went to the headset in its DFU mode, at the DFU-mode id of its model.
    const auto downloads = headset->Requests(sim::Operation::DfuDnload);
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads.front().mode, sim::HeadsetMode::Dfu);
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
    EXPECT_EQ(headset->ProductId(), kOwnRunTimeId);
    ASSERT_EQ(world.Devices().size(), 1u);
    EXPECT_EQ(world.Devices().front(), entry);
    const auto updated = entry->SimpDevice();
    ASSERT_TRUE(updated->FWVersion());
    EXPECT_EQ(updated->FWVersion()->ToString(), "1.3") << "identified again with the new firmware";
    EXPECT_EQ(updated->CurrentState(), GlobalState::Idle);
}

INSTANTIATE_TEST_SUITE_P(Layouts, OwnIdsWorldTest,
                         ::testing::Values(LayoutCase{"DfuOneOne", false}, LayoutCase{"BlueCore", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
