// The driver host's own code needs no capability: started as root without a single capability, as its
// unit starts it, it finds, claims, resets and updates the headset and serves its socket. umockdev
// answers the usbfs calls inside the host's process, so the kernel's own checks on the device nodes
// and their requests are not run here: that the kernel lets such a host at a real headset is not shown.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "native/DFULoader.h"
#include "native/DriverConnection.h"
#include "native/TestEngineAgent.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/DriverHostProcess.h"
#include "tests/support/HostTransport.h"
#include "tests/support/TestEnvironment.h"
#include "tests/umockdev/RealUsbFixture.h"

namespace {

using namespace std::chrono_literals;
using realusb::DfuFile;
using realusb::Pattern;

constexpr const char* kSetPriv = "/usr/bin/setpriv";

// The capability sets of process `pid` that /proc names ("CapEff", "CapBnd" ...), as written there.
std::string Capabilities(pid_t pid, const std::string& set) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(set + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", set.size() + 1));
    return {};
}

class HostCodeWithoutCapabilitiesTest : public realusb::RealUsbTest {
  protected:
    void SetUp() override {
        RealUsbTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "the unit runs the host as root";
        if (::access(kSetPriv, X_OK) != 0) GTEST_SKIP() << "no setpriv here";
    }

    // The headset on the bridge and the host started as the unit starts it: every capability gone
    // from its bounding set, none to inherit, no way to gain one.
    std::shared_ptr<sim::SimulatedHeadset> StartWithoutCapabilities(sim::HeadsetConfig config) {
        auto headset = sim::SimulatedHeadset::Create(std::move(config));
        bus_->Plug(headset, {2});
        EXPECT_TRUE(bridge_->Settle());
        testsupport::DriverHostProcess::Launch launch;
        launch.arguments = {"--usb"};
        launch.launcher = {kSetPriv, "--bounding-set=-all", "--inh-caps=-all", "--ambient-caps=-all",
                           "--nnp"};
        host_ =
            std::make_unique<testsupport::DriverHostProcess>(ZYRUSBDRIVER_PROGRAM, folder_.Path(), launch);
        EXPECT_TRUE(host_->WaitUntilServing()) << HostLog();
        transport_ = testsupport::AnsweringHostTransport(host_->SocketPath());
        DriverConnection::SetTransport(transport_);
        EXPECT_TRUE(Served(headset->EntryPath())) << HostLog();
        return headset;
    }
};

TEST_F(HostCodeWithoutCapabilitiesTest, ItsOwnCodeServesAndUpdatesTheHeadsetWithoutACapability) {
    sim::HeadsetConfig config;
    config.firmware = Pattern(4000, 3);
    auto headset = StartWithoutCapabilities(config);
    ASSERT_TRUE(host_->Running()) << HostLog();
    EXPECT_EQ(Capabilities(host_->Pid(), "CapEff"), "0000000000000000");
    EXPECT_EQ(Capabilities(host_->Pid(), "CapPrm"), "0000000000000000");
    EXPECT_EQ(Capabilities(host_->Pid(), "CapBnd"), "0000000000000000");

    const std::string runTimePath = headset->EntryPath();
    TestEngineAgent agent;
    EXPECT_EQ(agent.GetProductString(runTimePath), "Zyr Headset");
    const std::int32_t reconfigured = DFULoader::StartReconfiguringFunc(runTimePath, false);
    EXPECT_TRUE(DFULoader::IsAcceptedResetResult(reconfigured)) << reconfigured << HostLog();
    ASSERT_TRUE(testsupport::Eventually([&] { return headset->Mode() == sim::HeadsetMode::Dfu; }));
    const std::string dfuPath = headset->EntryPath();
    ASSERT_TRUE(Served(dfuPath)) << HostLog();
    const auto payload = Pattern(20 * 1023 + 5, 4);
    ASSERT_EQ(DFULoader::StartDownloadingFunc(dfuPath, DfuFile(payload), false), 0) << HostLog();
    const std::int32_t verified = DFULoader::StartVerifyingFunc(dfuPath);
    EXPECT_TRUE(DFULoader::IsAcceptedResetResult(verified)) << verified << HostLog();
    ASSERT_TRUE(testsupport::Eventually([&] { return headset->Mode() == sim::HeadsetMode::RunTime; }));
    EXPECT_EQ(headset->Firmware(), payload);
}

}  // namespace
