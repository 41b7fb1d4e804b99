// dfu-util, a DFU host everyone else uses, downloads the same images to the same simulated headset
// through the bridge: what it sends must arrive as whole as what the driver sends.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "native/DFULoader.h"
#include "sim/DfuStateMachine.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/DriverHostProcess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/UmockdevBridge.h"
#include "tests/umockdev/ImageSizes.h"
#include "tests/umockdev/RealUsbFixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class DfuUtilTest : public ::testing::TestWithParam<std::size_t> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::UmockdevBridge::PreloadActive())
            << "run under tests/umockdev/under-umockdev";
        bus_ = sim::SimulatedBus::Create(1);
        bridge_ = std::make_unique<testsupport::UmockdevBridge>(bus_);
    }
    void TearDown() override {
        bridge_.reset();
        bus_.reset();
    }

    // Runs dfu-util with `arguments`; its exit status, its output in `output`.
    int DfuUtil(std::vector<std::string> arguments, std::string& output) {
        const std::string log = folder_.Path() + "/dfu-util.log";
        arguments.insert(arguments.begin(), DFU_UTIL_PROGRAM);
        const int status = testsupport::RunProgram(arguments, log);
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        output = text.str();
        return status;
    }

    testsupport::TemporaryFolder folder_;
    std::shared_ptr<sim::SimulatedBus> bus_;
    std::unique_ptr<testsupport::UmockdevBridge> bridge_;
};

TEST_P(DfuUtilTest, DownloadsTheImageWhole) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    config.firmware = realusb::Pattern(4000, 3);
    // dfu-util reads the status after manifestation and takes a chip that stalls there (waiting for
    // its reset) as a failure, though the image arrived: a tolerant chip answers.
    config.manifestationTolerant = true;
    auto headset = bus_->Plug(config, {2});
    ASSERT_TRUE(bridge_->Settle());
    const Bytes payload = realusb::Pattern(GetParam(), static_cast<std::uint32_t>(GetParam()));
    const Bytes file = realusb::DfuFile(payload);
    const std::string path = folder_.Path() + "/image.dfu";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

    std::string output;
    const int status = DfuUtil({"-d", "0a12:ffff", "-D", path}, output);
    if (payload.empty()) {
        // The chip refuses an empty download; dfu-util says so, and the flash keeps what it had.
        EXPECT_NE(status, 0) << output;
        EXPECT_EQ(headset->Firmware(), realusb::Pattern(4000, 3));
        return;
    }
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(headset->ReceivedImage(), payload) << output;
    EXPECT_EQ(headset->CountRequests(sim::Operation::DfuDnload), (payload.size() + 1022) / 1023 + 1);
    EXPECT_TRUE(testsupport::Eventually([&] { return headset->Firmware() == payload; }));
}

INSTANTIATE_TEST_SUITE_P(BlockEdges, DfuUtilTest, ::testing::ValuesIn(realusb::kImageSizes),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

// A manifestation-tolerant chip and what goes wrong after the final download: the application's download
// through the driver host and dfu-util, each on a headset of its own with the same fault, agree on the
// outcome (where dfu-util leaves the chip's error status to its reader, it shows it). Only a
// manifestation the chip confirms is a success.
struct ManifestationCase {
    const char* name;
    std::optional<sim::Fault> fault;
    bool succeeds;
    // dfu-util shows the chip's answer but exits 0 whatever its status: then what it shows instead.
    const char* dfuUtilShows = nullptr;
    friend void PrintTo(const ManifestationCase& c, std::ostream* out) { *out << c.name; }
};

class ManifestationBesideDfuUtilTest : public realusb::RealUsbTest,
                                       public ::testing::WithParamInterface<ManifestationCase> {
  protected:
    static sim::HeadsetConfig Chip() {
        sim::HeadsetConfig config;
        config.mode = sim::HeadsetMode::Dfu;
        config.firmware = realusb::Pattern(4000, 3);
        config.manifestationTolerant = true;
        return config;
    }
};

TEST_P(ManifestationBesideDfuUtilTest, DfuUtilAndTheDriverAgree) {
    const Bytes payload = realusb::Pattern(5 * 1023 + 11, 21);
    const Bytes file = realusb::DfuFile(payload);

    // dfu-util first, alone on the bus (the driver host would hold the chip's interface).
    auto theirs = bus_->Plug(Chip(), {3});
    ASSERT_TRUE(bridge_->Settle());
    if (GetParam().fault) theirs->InjectFault(*GetParam().fault);
    const std::string path = folder_.Path() + "/image.dfu";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    const std::string log = folder_.Path() + "/dfu-util.log";
    // A chip that never ends its manifestation keeps dfu-util asking: it is stopped after 10 s.
    const int status = testsupport::RunProgram(
        {"/usr/bin/timeout", "10", DFU_UTIL_PROGRAM, "-d", "0a12:ffff", "-D", path}, log);
    std::stringstream output;
    output << std::ifstream(log).rdbuf();
    if (GetParam().dfuUtilShows)
        EXPECT_NE(output.str().find(GetParam().dfuUtilShows), std::string::npos) << output.str();
    else
        EXPECT_EQ(status == 0, GetParam().succeeds) << "dfu-util exited " << status << "\n" << output.str();
    // Each side's fault is met in the download, never before it: the whole image went down.
    const std::size_t downloads = (payload.size() + 1022) / 1023 + 1;
    EXPECT_EQ(theirs->CountRequests(sim::Operation::DfuDnload), downloads) << output.str();
    bus_->Unplug(theirs);
    ASSERT_TRUE(bridge_->Settle());

    auto ours = Start(Chip());
    if (GetParam().fault) ours->InjectFault(*GetParam().fault);
    const std::int32_t rc = DFULoader::StartDownloadingFunc(ours->EntryPath(), file, false);
    EXPECT_EQ(rc == 0, GetParam().succeeds) << rc << HostLog();
    EXPECT_EQ(ours->CountRequests(sim::Operation::DfuDnload), downloads) << HostLog();
    EXPECT_EQ(ours->ManifestedDownloads() == 1, GetParam().succeeds);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ManifestationBesideDfuUtilTest,
    ::testing::Values(ManifestationCase{"GoodChip", std::nullopt, true},
                      ManifestationCase{"StatusStalled",
                                        sim::Fault{.kind = sim::FaultKind::Stall,
                                                   .on = sim::Operation::DfuGetStatus,
                                                   .afterFinalDownload = true},
                                        false},
                      ManifestationCase{"ImageRefused",
                                        sim::Fault{.kind = sim::FaultKind::ManifestationError,
                                                   .on = sim::Operation::DfuDnload,
                                                   .dfuStatus = sim::errVERIFY},
                                        false, "state(10) = dfuERROR, status(7)"},
                      ManifestationCase{"StuckInManifestSync",
                                        sim::Fault{.kind = sim::FaultKind::ManifestationStuck,
                                                   .on = sim::Operation::DfuDnload,
                                                   .skip = 6,
                                                   .pollTimeout = std::chrono::milliseconds(5)},
                                        false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
