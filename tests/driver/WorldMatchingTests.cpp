// The driver as the host loads it, on the headset test world: it serves the headsets the catalogue
// names at whatever ids, by their interfaces, and a BlueCore's DFU 1.0 run-time interface as well as
// today's, through the driver host's socket; a headset keeps the name the application finds it by.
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

    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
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

// The application finds a headset by a path that holds its product string. A headset that does not
// answer the host's first string request when it comes back in DFU mode (a busy bus) is asked again
// and keeps its name: its update goes on there instead of failing for want of the driver instance.
TEST(NamingWorldTest, AHeadsetWhoseFirstStringReadFailsIsUpdatedAllTheSame) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    const auto headset = world.Headset(0);
    const auto entry = world.Devices().front();
    const Bytes file = HeadsetWorld::FirmwareImage(6 * 1023 + 17, 9);
    entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));  // 1.3
    headset->ClearRequests();
    world.Fault(headset, {.kind = sim::FaultKind::Stall, .on = sim::Operation::GetStringDescriptor});

    UpdateWatch watch(world, entry);
    watch.Session()->Start();
    ASSERT_EQ(watch.Run(), UpdateOutcome::Succeeded) << watch.Trail();

    std::vector<sim::RequestRecord> struck;
    for (const auto& request : headset->Requests(sim::Operation::GetDescriptor))
        if (request.faulted) struck.push_back(request);
    ASSERT_EQ(struck.size(), 1u);
    EXPECT_EQ(struck.front().mode, sim::HeadsetMode::Dfu) << "the read as it came back in DFU mode";
    EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
    EXPECT_EQ(entry->SimpDevice()->FWVersion()->ToString(), "1.3");
}

}  // namespace
