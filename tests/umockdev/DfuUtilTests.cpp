// dfu-util, a DFU host everyone else uses, downloads the same images to the same simulated headset
// through the bridge: what it sends must arrive as whole as what the driver sends.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace
