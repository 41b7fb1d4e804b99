#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/DFUEngineAgent.h"
#include "native/DFULoader.h"
#include "native/DeviceManager_objc.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "sim/DfuStateMachine.h"
#include "tests/native/NativeDriverTest.h"
#include "tests/support/DriverHostProcess.h"

namespace nativetest {
namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;
using drivertest::TestImage;

constexpr std::size_t kBlock = 1023;

class DfuUpdateTest : public NativeDriverTest {
  protected:
    bool RunUntilFinished(const std::shared_ptr<AgentThread>& thread) {
        return thread && RunClockUntil([&] { return thread->isFinished(); });
    }

    std::int32_t Download(const std::string& path, const std::vector<std::uint8_t>& file,
                          bool twoStep = false) {
        return WhileClockRuns<std::int32_t>(
            [&] { return DFULoader::StartDownloadingFunc(path, file, twoStep); });
    }

    // A headset as the step of `state` finds it: in run-time mode for the reconfigure, else in DFU mode.
    std::shared_ptr<sim::SimulatedHeadset> PlugFor(DFULoader::UpgradeState state,
                                                   std::vector<std::uint8_t> ports = {}) {
        sim::HeadsetConfig config;
        if (state != DFULoader::kStateReconfigure) config.mode = sim::HeadsetMode::Dfu;
        return Plug(config, std::move(ports));
    }

    // Runs `then` once, on the step's thread, when a step says it started: its look-up has succeeded
    // and its walk comes next. The observer's token, for the test to remove.
    static platform::NotificationCenter::Token OnceStarted(std::function<void()> then) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        return platform::NotificationCenter::Default().AddObserver(
            DFULoader::kUpgradeStatusNotification,
            [done, then = std::move(then)](const platform::Notification& n) {
                if (n.Text("event") == std::to_string(DFULoader::kEventStarted) && !done->exchange(true))
                    then();
            });
    }

    // The step of `state` for the headset at `path` (the download writes `file`), while the clock runs.
    std::int32_t RunStep(DFULoader::UpgradeState state, const std::string& path,
                         const std::vector<std::uint8_t>& file = {}) {
        return WhileClockRuns<std::int32_t>([&]() -> std::int32_t {
            switch (state) {
                case DFULoader::kStateReconfigure:
                    return DFULoader::StartReconfiguringFunc(path, false);
                case DFULoader::kStateDownload:
                    return DFULoader::StartDownloadingFunc(path, file, false);
                default:
                    return DFULoader::StartVerifyingFunc(path);
            }
        });
    }

    // The DFU_DNLOAD requests the headset received: (block number, length).
    static std::vector<std::pair<int, int>> Downloads(const sim::SimulatedHeadset& headset) {
        std::vector<std::pair<int, int>> downloads;
        for (const auto& record : headset.Requests(sim::Operation::DfuDnload))
            downloads.emplace_back(record.setup.wValue, record.setup.wLength);
        return downloads;
    }

    static std::vector<std::pair<int, int>> Blocks(std::size_t payload) {
        std::vector<std::pair<int, int>> blocks;
        int number = 0;
        for (std::size_t offset = 0; offset < payload; offset += kBlock)
            blocks.emplace_back(number++, static_cast<int>(std::min(kBlock, payload - offset)));
        blocks.emplace_back(number, 0);  // the final request
        return blocks;
    }
};

// The steps through the driver host's socket, a case of `Case` each.
template <typename Case>
class SocketStepTest : public DfuUpdateTest, public ::testing::WithParamInterface<Case> {
  protected:
    bool ThroughSocket() const override { return true; }
};

class WholeUpdateTest : public DfuUpdateTest, public ::testing::WithParamInterface<bool> {
  protected:
    bool ThroughSocket() const override { return GetParam(); }
};

TEST_P(WholeUpdateTest, ReplacesTheFirmwareAndReportsEveryStepInOrder) {
    auto headset = Plug();
    const std::string runTimePath = headset->EntryPath();
    // Three progress intervals of payload: a percent every fourth block, 300 blocks.
    const auto payload = TestImage(3 * 102300, 11);
    const auto file = DfuFile(payload);
    DFUEngineAgent agent;

    auto started = Clock().Now();
    agent.StartReconfiguring(runTimePath, false);
    const auto reconfiguring = agent.DFUEngineReconfiguringThread();
    ASSERT_TRUE(RunUntilFinished(reconfiguring));
    EXPECT_TRUE(reconfiguring->isCancelled()) << "the step went as planned";
    EXPECT_GE(Clock().Now() - started, 29 * 50ms + 5s + 5s);
    EXPECT_EQ(Upgrades(), Join({{{0, 0, 0}}, Progress(0, 1, 98), {{0, 2, 99}}}));
    EXPECT_TRUE(DeviceManager_objc::IsForceConnect()) << "the headset's return is an arrival";
    EXPECT_TRUE(Logged("DFULoader StartReconfiguringFunc(): StartReconfiguring rc = 704"));
    EXPECT_TRUE(Logged("DFULoader StartReconfiguringFunc(): Reconfiguring completed"));

    // The headset comes back in DFU mode, under another name.
    Quiet();
    ASSERT_EQ(headset->Mode(), sim::HeadsetMode::Dfu);
    const std::string dfuPath = headset->EntryPath();
    EXPECT_NE(dfuPath, runTimePath);
    DeviceManager_objc::setIsForceConnect(false);  // the listener consumes it
    ClearUpgrades();
    headset->ClearRequests();

    agent.StartDownloading(dfuPath, file, file.size(), {}, 0, false);
    ASSERT_TRUE(RunUntilFinished(agent.DFUEngineDownloadingThread()));
    // 99 as progress: the chip took the whole image (its final request), before the step's completion.
    EXPECT_EQ(Upgrades(),
              Join({{{1, 0, 0}}, Progress(1, 1, 75), Progress(1, 75, 98), {{1, 1, 99}}, {{1, 2, 99}}}));
    EXPECT_EQ(headset->ReceivedImage(), payload);
    EXPECT_EQ(Downloads(*headset), Blocks(payload.size())) << "each block once, then the final request";
    EXPECT_FALSE(agent._dfuFile()) << "the image copy went with the step";
    EXPECT_TRUE(Logged("DFULoader DownloadDFU(): Entering.."));
    EXPECT_TRUE(Logged("DFULoader StartDownloadingFunc(): size - sizeof(dfu_suffix_t) = 306900"));
    EXPECT_TRUE(Logged("DFULoader StartDownloadingFunc(): Download completed!"));
    ClearUpgrades();

    started = Clock().Now();
    agent.StartVerifying(dfuPath);
    ASSERT_TRUE(RunUntilFinished(agent.DFUEngineVerifyingThread()));
    EXPECT_GE(Clock().Now() - started, 29 * 50ms + 3s + 69 * 50ms + 10s);
    EXPECT_EQ(Upgrades(), Join({{{2, 0, 0}}, Progress(2, 1, 98), {{2, 2, 99}}}));
    EXPECT_TRUE(DeviceManager_objc::IsForceConnect());

    Quiet();
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
    EXPECT_EQ(headset->EntryPath(), runTimePath);
    EXPECT_EQ(headset->Firmware(), payload);
    EXPECT_EQ(headset->ManifestedDownloads(), 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, WholeUpdateTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Socket" : "InProcess"; });

// A headset with a full-speed chip's latencies: busy after every block, manifesting for 400 ms,
// away from the bus for 800 ms at each reset. The steps wait what it asks for and nothing in between.
TEST_P(WholeUpdateTest, HeadsetWithRealisticLatenciesIsUpdatedWithoutBeingHurried) {
    auto headset = Plug();
    headset->SetLatencies(sim::Latencies::Realistic());
    const auto payload = TestImage(20 * kBlock + 100, 12);
    const auto file = DfuFile(payload);
    DFUEngineAgent agent;

    agent.StartReconfiguring(headset->EntryPath(), false);
    ASSERT_TRUE(RunUntilFinished(agent.DFUEngineReconfiguringThread()));
    ASSERT_TRUE(RunClockUntil([&] {
        return headset->IsPlugged() && headset->Mode() == sim::HeadsetMode::Dfu &&
               DFULoader::IsDeviceConnected(headset->EntryPath());
    }));
    headset->ClearRequests();
    agent.StartDownloading(headset->EntryPath(), file, file.size(), {}, 0, false);
    ASSERT_TRUE(RunUntilFinished(agent.DFUEngineDownloadingThread()));
    EXPECT_EQ(Upgrades().back(), (Upgrade{1, 2, 99}));
    EXPECT_EQ(Downloads(*headset), Blocks(payload.size()));
    EXPECT_EQ(headset->CountRequests(sim::Operation::DfuClrStatus), 0u);
    for (const auto& record : headset->Requests())
        EXPECT_FALSE(record.early) << record.Describe() << " came before the chip's poll time-out";

    agent.StartVerifying(headset->EntryPath());
    ASSERT_TRUE(RunUntilFinished(agent.DFUEngineVerifyingThread()));
    ASSERT_TRUE(
        RunClockUntil([&] { return headset->IsPlugged() && headset->Mode() == sim::HeadsetMode::RunTime; }));
    EXPECT_EQ(headset->Firmware(), payload);
    EXPECT_EQ(headset->ManifestedDownloads(), 1);
}

// A two-step update: the erase image, then the firmware. A manifestation-tolerant chip (as a BlueCore)
// takes both in one session. One that is not waits for a reset after the erase image and takes no other
// request until then: it is reset, comes back running, is switched to DFU mode again and then takes
// the firmware.
struct TwoStepCase {
    const char* name;
    bool tolerant;
    bool realistic = false;  // a full-speed chip's latencies, 800 ms away at each reset
    friend void PrintTo(const TwoStepCase& c, std::ostream* out) { *out << c.name; }
};

class TwoStepUpdateTest : public DfuUpdateTest, public ::testing::WithParamInterface<TwoStepCase> {};

TEST_P(TwoStepUpdateTest, SendsTheEraseImageFirstUnderTheReconfigureStateThenTheFirmware) {
    const auto& c = GetParam();
    sim::HeadsetConfig config;
    config.manifestationTolerant = c.tolerant;
    auto headset = Plug(config);
    if (c.realistic) headset->SetLatencies(sim::Latencies::Realistic());
    DFUEngineAgent agent;
    agent.StartReconfiguring(headset->EntryPath(), true);
    ASSERT_TRUE(RunUntilFinished(agent.DFUEngineReconfiguringThread()));
    EXPECT_EQ(Upgrades(), Join({{{0, 0, 0}}, Progress(0, 1, 59), {{0, 2, 60}}}));
    ASSERT_TRUE(RunClockUntil([&] {
        return headset->IsPlugged() && headset->Mode() == sim::HeadsetMode::Dfu &&
               DFULoader::IsDeviceConnected(headset->EntryPath());
    }));
    const std::string dfuPath = headset->EntryPath();
    DeviceManager_objc::setIsForceConnect(false);  // the listener consumes it
    ClearUpgrades();
    headset->ClearRequests();

    const auto erase = TestImage(5 * kBlock, 21);
    const auto firmware = TestImage(2000, 22);
    const auto eraseFile = DfuFile(erase);
    const auto firmwareFile = DfuFile(firmware);
    agent.StartDownloading(dfuPath, firmwareFile, firmwareFile.size(), eraseFile, eraseFile.size(), true);
    ASSERT_TRUE(RunUntilFinished(agent.DFUEngineDownloadingThread()));
    // The erase image: a percent per block from 60, ticks to 98, no completion of its own. Then the
    // firmware as a download of its own.
    EXPECT_EQ(Upgrades(), Join({Progress(0, 60, 64),
                                Progress(0, 65, 98),
                                {{1, 0, 0}},
                                Progress(1, 1, 2),
                                Progress(1, 2, 98),
                                {{1, 1, 99}},
                                {{1, 2, 99}}}));
    auto expected = Blocks(erase.size());
    const auto firmwareBlocks = Blocks(firmware.size());
    expected.insert(expected.end(), firmwareBlocks.begin(), firmwareBlocks.end());
    EXPECT_EQ(Downloads(*headset), expected);
    EXPECT_EQ(headset->Firmware(), firmware);
    EXPECT_EQ(headset->ManifestedDownloads(), 2);
    EXPECT_EQ(headset->CountRequests(sim::Operation::Reset), c.tolerant ? 0u : 2u)
        << "the reset the chip waits for, then the switch back to DFU mode";
    EXPECT_EQ(headset->CountRequests(sim::Operation::DfuDetach), c.tolerant ? 0u : 1u);
    for (const auto& record : headset->Requests())
        EXPECT_FALSE(record.early) << record.Describe() << " came before the chip's poll time-out";
    EXPECT_EQ(headset->EntryPath(), dfuPath) << "in DFU mode, where the verify step finds it";
    EXPECT_EQ(DeviceManager_objc::IsForceConnect(), !c.tolerant) << "its returns are arrivals";
    EXPECT_FALSE(Logged("Write error"));
    EXPECT_FALSE(agent._dfuFile());
    EXPECT_FALSE(agent._eraseFile());
}

INSTANTIATE_TEST_SUITE_P(Chips, TwoStepUpdateTest,
                         ::testing::Values(TwoStepCase{"Tolerant", true}, TwoStepCase{"NotTolerant", false},
                                           TwoStepCase{"NotTolerantRealistic", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A chip that is not tolerant, reset after its erase image, and not back within 16 s: the step fails
// under the erase image's state and the firmware never goes out.
TEST_F(DfuUpdateTest, NotTolerantChipNotBackAfterItsEraseImageFailsTheStep) {
    auto headset = PlugFor(DFULoader::kStateDownload);
    auto latencies = sim::Latencies::Zero();
    // Far past the 16 s: this clock runs on while a thread of a busy machine waits for a processor, and
    // a look that comes late would find the chip back.
    latencies.reEnumeration = 5min;
    headset->SetLatencies(latencies);
    const auto erase = TestImage(2 * kBlock, 31);
    const auto eraseFile = DfuFile(erase);
    const auto firmwareFile = DfuFile(TestImage(kBlock, 32));
    DFUEngineAgent agent;
    agent.StartDownloading(headset->EntryPath(), firmwareFile, firmwareFile.size(), eraseFile,
                           eraseFile.size(), true);
    ASSERT_TRUE(RunUntilFinished(agent.DFUEngineDownloadingThread()));
    EXPECT_FALSE(headset->IsPlugged()) << "given up before its return";
    const auto resets = headset->Requests(sim::Operation::Reset);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_GE(Clock().Now() - resets[0].at, 16s) << "its return was waited for";
    EXPECT_EQ(Upgrades(), Join({Progress(0, 60, 61), Progress(0, 62, 98), {{0, 3, 0}}}));
    EXPECT_EQ(Downloads(*headset), Blocks(erase.size())) << "the firmware image never went out";
    EXPECT_TRUE(Logged("DFULoader ResetForNextImage(): the device did not come back after its reset"));
    EXPECT_FALSE(DeviceManager_objc::IsForceConnect()) << "no return to announce";
    Clock().Advance(5min);
    ASSERT_TRUE(RunClockUntil([&] { return headset->IsPlugged(); }));
}

TEST_F(DfuUpdateTest, FailedEraseImageEndsTheStepBeforeTheFirmware) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    auto headset = Plug(config);
    headset->InjectFault({.kind = sim::FaultKind::Stall, .on = sim::Operation::DfuDnload, .skip = 2});
    const auto eraseFile = DfuFile(TestImage(5 * kBlock, 1));
    const auto firmwareFile = DfuFile(TestImage(4 * kBlock, 2));
    DFUEngineAgent agent;
    agent.StartDownloading(headset->EntryPath(), firmwareFile, firmwareFile.size(), eraseFile,
                           eraseFile.size(), true);
    ASSERT_TRUE(RunUntilFinished(agent.DFUEngineDownloadingThread()));
    EXPECT_EQ(Upgrades(), Join({Progress(0, 60, 61), {{0, 3, 0}}}));
    EXPECT_EQ(Downloads(*headset), (std::vector<std::pair<int, int>>{{0, 1023}, {1, 1023}, {2, 1023}}))
        << "the firmware image never went out";
    EXPECT_FALSE(agent._dfuFile()) << "image copies go also when the step failed";
    EXPECT_FALSE(agent._eraseFile());
}

struct BrokenDownloadCase {
    const char* name;
    sim::FaultKind fault;
    sim::Operation on;
    int skip;
    int times = 1;
    friend void PrintTo(const BrokenDownloadCase& c, std::ostream* out) { *out << c.name; }
};

class BrokenDownloadTest : public DfuUpdateTest, public ::testing::WithParamInterface<BrokenDownloadCase> {};

TEST_P(BrokenDownloadTest, EndsWithAFailureReportNotSuccess) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    config.firmware = TestImage(100, 3);
    auto headset = Plug(config);
    headset->InjectFault(
        {.kind = GetParam().fault, .on = GetParam().on, .skip = GetParam().skip, .times = GetParam().times});
    const auto file = DfuFile(TestImage(20 * kBlock, 4));

    EXPECT_EQ(Download(headset->EntryPath(), file), DFULoader::kWriteFailed);
    const auto upgrades = Upgrades();
    ASSERT_FALSE(upgrades.empty());
    EXPECT_EQ(upgrades.front(), (Upgrade{1, 0, 0}));
    EXPECT_EQ(upgrades.back(), (Upgrade{1, 3, 0}));
    EXPECT_TRUE(
        std::none_of(upgrades.begin(), upgrades.end(), [](const Upgrade& u) { return u.event == 2; }));
    EXPECT_TRUE(Logged("DFULoader StartDownloadingFunc(): Write error, rc = 700"));
    const auto downloads = Downloads(*headset);
    EXPECT_TRUE(std::none_of(downloads.begin(), downloads.end(), [](const auto& d) { return d.second == 0; }))
        << "no final request after a lost block";
    EXPECT_EQ(headset->Firmware(), TestImage(100, 3));
    Quiet();
}

// Twenty blocks. Every status request is answered once per block, after one that finds the chip
// idle before the first: the 21st answers the last block.
INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenDownloadTest,
    ::testing::Values(
        BrokenDownloadCase{"StallAtBlockTen", sim::FaultKind::Stall, sim::Operation::DfuDnload, 10},
        BrokenDownloadCase{"UnplugAtBlockTen", sim::FaultKind::Unplug, sim::Operation::DfuDnload, 10},
        // Without an answer of its own a block is not written, the last one included.
        BrokenDownloadCase{"StatusStallsFromTheLastBlockOn", sim::FaultKind::Stall,
                           sim::Operation::DfuGetStatus, 20, -1},
        BrokenDownloadCase{"UnplugAtTheStatusOfBlockThree", sim::FaultKind::Unplug,
                           sim::Operation::DfuGetStatus, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// The chip refuses the image when it manifests (or, unable to answer afterwards, at once): the
// download is a failure, not a completed update, whatever the chip answers after.
struct RefusedImageCase {
    const char* name;
    bool tolerant;
    std::uint8_t status;
    friend void PrintTo(const RefusedImageCase& c, std::ostream* out) { *out << c.name; }
};

class RefusedImageTest : public DfuUpdateTest, public ::testing::WithParamInterface<RefusedImageCase> {};

TEST_P(RefusedImageTest, DownloadFailsAndTheUserIsToldSo) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    config.manifestationTolerant = GetParam().tolerant;
    config.firmware = TestImage(100, 3);
    config.latencies.manifestation = 300ms;
    auto headset = Plug(config);
    headset->InjectFault({.kind = sim::FaultKind::ManifestationError,
                          .on = sim::Operation::DfuDnload,
                          .dfuStatus = GetParam().status});
    const auto file = DfuFile(TestImage(4 * kBlock, 6));

    EXPECT_NE(Download(headset->EntryPath(), file), 0);
    const auto upgrades = Upgrades();
    ASSERT_FALSE(upgrades.empty());
    EXPECT_EQ(upgrades.back(), (Upgrade{1, 3, 0}));
    EXPECT_TRUE(
        std::none_of(upgrades.begin(), upgrades.end(), [](const Upgrade& u) { return u.event == 2; }));
    EXPECT_EQ(headset->DfuState(), sim::dfuERROR) << "the chip's error was not cleared away";
    EXPECT_EQ(headset->DfuStatus(), GetParam().status);
    EXPECT_EQ(headset->ManifestedDownloads(), 0);
}

INSTANTIATE_TEST_SUITE_P(Chips, RefusedImageTest,
                         ::testing::Values(RefusedImageCase{"TolerantVerifyFails", true, sim::errVERIFY},
                                           RefusedImageCase{"TolerantFirmwareRefused", true,
                                                            sim::errFIRMWARE},
                                           RefusedImageCase{"IntolerantNotDone", false, sim::errNOTDONE}),
                         [](const auto& info) { return std::string(info.param.name); });

// A final request whose manifestation the chip did not confirm (its status request stalled, or it never
// left dfuMANIFEST-SYNC) is a failed download, whichever chip it is: the user is told, and the log shows
// the chip's last answer (bState 255: none came).
struct UnconfirmedCase {
    const char* name;
    bool tolerant;
    sim::Fault fault;
    const char* logged;
    friend void PrintTo(const UnconfirmedCase& c, std::ostream* out) { *out << c.name; }
};

class UnconfirmedManifestationTest : public DfuUpdateTest,
                                     public ::testing::WithParamInterface<UnconfirmedCase> {};

TEST_P(UnconfirmedManifestationTest, DownloadFailsWithTheChipsLastAnswerLogged) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    config.manifestationTolerant = GetParam().tolerant;
    config.firmware = TestImage(100, 3);
    config.latencies.manifestation = 300ms;
    auto headset = Plug(config);
    headset->InjectFault(GetParam().fault);

    EXPECT_EQ(Download(headset->EntryPath(), DfuFile(TestImage(4 * kBlock, 6))),
              StatusOf(zyr::kManifestationNotConfirmed));
    const auto upgrades = Upgrades();
    ASSERT_FALSE(upgrades.empty());
    EXPECT_EQ(upgrades.back(), (Upgrade{1, 3, 0}));
    EXPECT_TRUE(
        std::none_of(upgrades.begin(), upgrades.end(), [](const Upgrade& u) { return u.event == 2; }));
    EXPECT_TRUE(Logged(GetParam().logged));
    EXPECT_EQ(headset->ManifestedDownloads(), 0);
    EXPECT_EQ(headset->DfuState(), sim::dfuMANIFEST_SYNC) << "nothing cleared or aborted";
}

INSTANTIATE_TEST_SUITE_P(
    Chips, UnconfirmedManifestationTest,
    ::testing::Values(
        UnconfirmedCase{
            "TolerantStatusStalled",
            true,
            {.kind = sim::FaultKind::Stall, .on = sim::Operation::DfuGetStatus, .afterFinalDownload = true},
            "DFULoader StartDownloadingFunc(): manifestation not confirmed, rc = 749, bState = 255, bStatus "
            "= 0"},
        UnconfirmedCase{
            "IntolerantStatusStalled",
            false,
            {.kind = sim::FaultKind::Stall, .on = sim::Operation::DfuGetStatus, .afterFinalDownload = true},
            "DFULoader StartDownloadingFunc(): manifestation not confirmed, rc = 749, bState = 255, bStatus "
            "= 0"},
        UnconfirmedCase{
            "IntolerantStuckInManifestSync",
            false,
            {.kind = sim::FaultKind::ManifestationStuck,
             .on = sim::Operation::DfuDnload,
             .skip = 4,
             .pollTimeout = 5ms},
            "DFULoader StartDownloadingFunc(): manifestation not confirmed, rc = 749, bState = 6, "
            "bStatus = 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// After the final request a chip that is not manifestation tolerant writes its image and then waits
// in dfuMANIFEST-WAIT-RESET for the reset of the verify step; it takes no other request, and stalls
// one or stays silent. The download is complete (700 for the final request) and asks it nothing more.
class ManifestingChipTest : public DfuUpdateTest,
                            public ::testing::WithParamInterface<sim::ManifestSilence> {};

TEST_P(ManifestingChipTest, IsLeftForItsResetAfterTheFinalRequest) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    config.manifestSilence = GetParam();
    config.latencies.manifestation = 300ms;
    auto headset = Plug(config);
    const auto payload = TestImage(3 * kBlock + 7, 8);

    EXPECT_EQ(Download(headset->EntryPath(), DfuFile(payload)), 0);
    EXPECT_EQ(Upgrades().back(), (Upgrade{1, 2, 99}));
    // After the empty download: the status request that starts the manifestation, and nothing else.
    std::vector<sim::Operation> after;
    bool final = false;
    for (const auto& record : headset->Requests()) {
        if (final && (record.setup.bmRequestType & 0x60) == 0x20) after.push_back(record.operation);
        final = final || (record.operation == sim::Operation::DfuDnload && record.setup.wLength == 0);
    }
    EXPECT_EQ(after, std::vector<sim::Operation>{sim::Operation::DfuGetStatus});
    EXPECT_EQ(headset->DfuState(), sim::dfuMANIFEST_WAIT_RESET);
    EXPECT_EQ(headset->Firmware(), payload);
}

INSTANTIATE_TEST_SUITE_P(Chips, ManifestingChipTest,
                         ::testing::Values(sim::ManifestSilence::Stall, sim::ManifestSilence::Silent),
                         [](const auto& info) {
                             return info.param == sim::ManifestSilence::Stall ? "Stalls" : "StaysSilent";
                         });

struct ProgressCase {
    const char* name;
    std::size_t payload;
    std::vector<Upgrade> upgrades;
    friend void PrintTo(const ProgressCase& c, std::ostream* out) { *out << c.name; }
};

class DownloadProgressTest : public DfuUpdateTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(DownloadProgressTest, BlocksAndPercents) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    auto headset = Plug(config);
    const auto payload = TestImage(GetParam().payload, 5);
    EXPECT_EQ(Download(headset->EntryPath(), DfuFile(payload)) == 0, GetParam().upgrades.back().event == 2);
    EXPECT_EQ(Upgrades(), GetParam().upgrades);
    EXPECT_EQ(Downloads(*headset), Blocks(payload.size()));
    EXPECT_EQ(headset->ReceivedImage(), payload);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, DownloadProgressTest,
    ::testing::Values(
        // Only the suffix: no block, the final request as block 0, which the chip refuses (a
        // zero-length download starts no image): nothing was written, and the step says so.
        ProgressCase{"Empty", 0, Join({{{1, 0, 0}}, Progress(1, 0, 98), {{1, 3, 0}}})},
        // One whole block, then the final request as block 1, which the chip takes.
        ProgressCase{"OneBlock", 1023,
                     Join({{{1, 0, 0}}, {{1, 1, 1}}, Progress(1, 1, 98), {{1, 1, 99}}, {{1, 2, 99}}})},
        // Two intervals of payload: a percent every third block.
        ProgressCase{
            "EveryThirdBlock", 2 * 102300,
            Join({{{1, 0, 0}}, Progress(1, 1, 66), Progress(1, 66, 98), {{1, 1, 99}}, {{1, 2, 99}}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DfuUpdateTest, ImageShorterThanItsSuffixIsRefusedBeforeAnythingIsSent) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    auto headset = Plug(config);
    headset->ClearRequests();
    EXPECT_EQ(Download(headset->EntryPath(), TestImage(15)), DFULoader::kImageTooShort);
    EXPECT_EQ(Upgrades(), (std::vector<Upgrade>{{1, 3, 0}}));
    EXPECT_TRUE(headset->Requests().empty());
}

TEST_F(DfuUpdateTest, WithoutADriverInstanceEveryStepAnswersSixAndFails) {
    const std::string path = "IOService:/UsbBus@1/Zyr Headset@1200000";
    DeviceManager_objc::setIsForceConnect(true);
    EXPECT_EQ(WhileClockRuns<std::int32_t>([&] { return DFULoader::StartReconfiguringFunc(path, false); }),
              DFULoader::kNoDriverInstance);
    EXPECT_FALSE(DeviceManager_objc::IsForceConnect());
    EXPECT_EQ(Upgrades(), Join({{{0, 0, 0}}, Progress(0, 1, 29), {{0, 3, 0}}}));
    EXPECT_TRUE(Logged("DFULoader StartReconfiguringFunc(): bad rc, post error notification"));
    ClearUpgrades();

    EXPECT_EQ(Download(path, DfuFile(TestImage(3000))), DFULoader::kNoDriverInstance);
    EXPECT_EQ(Upgrades(), (std::vector<Upgrade>{{1, 0, 0}, {1, 3, 0}}));
    ClearUpgrades();

    EXPECT_EQ(WhileClockRuns<std::int32_t>([&] { return DFULoader::StartVerifyingFunc(path); }),
              DFULoader::kNoDriverInstance);
    EXPECT_EQ(Upgrades(), Join({{{2, 0, 0}}, Progress(2, 1, 29), {{2, 3, 0}}}));
    EXPECT_FALSE(DFULoader::IsDeviceConnected(path));
}

TEST_F(DfuUpdateTest, FailedLookupEndsEachStepWithAFailureOfAHostThatCannotBeReached) {
    DriverConnection::SetTransport(nullptr);
    const std::string path = "IOService:/UsbBus@1/Zyr Headset@1200000";
    const auto file = DfuFile(TestImage(3000));
    EXPECT_EQ(WhileClockRuns<std::int32_t>([&] { return DFULoader::StartReconfiguringFunc(path, false); }),
              kIOReturnNotAttached);
    EXPECT_EQ(Download(path, file), DFULoader::kLookupFailed);
    EXPECT_EQ(Download(path, file, true), DFULoader::kLookupFailed);
    EXPECT_EQ(WhileClockRuns<std::int32_t>([&] { return DFULoader::StartVerifyingFunc(path); }),
              kIOReturnNotAttached);
    // The erase image of a two-step download fails under the reconfigure state, as its progress runs.
    EXPECT_EQ(Upgrades(), (std::vector<Upgrade>{{0, 3, 0}, {1, 3, 0}, {0, 3, 0}, {2, 3, 0}}));
    EXPECT_EQ(FailureReasons(),
              std::vector<std::optional<std::string>>(4, DFULoader::kReasonDriverHostUnreachable));
    EXPECT_FALSE(DFULoader::IsDeviceConnected(path));
    EXPECT_TRUE(Logged("DFULoader StartDownloadingFunc(): IOServiceGetMatchingServices failed, return -1"));
}

// What comes between a step's look-up of the driver instances and its walk over them, through the
// driver host's socket.
enum class AfterTheLookUp {
    HostStops,      // the host's process ends (a crash, an upgrade)
    HostTurnsAway,  // another client of this user takes the one place the host gives a user
    HeadsetLeaves,  // the host stays; the headset's instance goes with the headset
};

struct AfterTheLookUpCase {
    const char* name;
    DFULoader::UpgradeState state;
    AfterTheLookUp what;
    friend void PrintTo(const AfterTheLookUpCase& c, std::ostream* out) { *out << c.name; }
};

class AfterTheLookUpTest : public SocketStepTest<AfterTheLookUpCase> {
  protected:
    // The headset's instance, opened through the host's socket as another client of this user holds it.
    std::unique_ptr<UserConnection> Hold(const sim::SimulatedHeadset& headset) {
        std::vector<ServiceObject> services;
        if (applicationTransport_->GetMatchingServices(zyr::kDriverClassName, &services) != kIOReturnSuccess)
            return nullptr;
        for (const auto& service : services) {
            if (!DriverConnection::ServesEntryPath(service, headset.EntryPath())) continue;
            std::unique_ptr<UserConnection> connection;
            if (applicationTransport_->Open(service, zyr::kUserClientType, &connection) == kIOReturnSuccess &&
                DriverConnection::MyOpenUserClient(*connection) == kIOReturnSuccess)
                return connection;
        }
        return nullptr;
    }
};

TEST_P(AfterTheLookUpTest, AHostThatCannotBeReachedIsToldApartFromAHeadsetThatLeft) {
    const AfterTheLookUpCase& c = GetParam();
    if (c.what == AfterTheLookUp::HostTurnsAway) {
        server_->Stop();
        server_ = std::make_unique<UserClientServer>(*hostBackend_, Root() + "/ZyrUSBDriver.sock",
                                                     AccessPolicy{}, ServerLimits{.maxClientsPerUser = 1});
        ASSERT_TRUE(server_->Start());
    }
    auto headset = PlugFor(c.state, {1});
    auto other = Plug({}, {2});
    Quiet();
    const std::string path = headset->EntryPath();

    // The step says it started once its look-up succeeded, on its own thread, just before its walk.
    std::unique_ptr<UserConnection> holder;
    bool went = false;
    const auto token = OnceStarted([&] {
        went = true;
        switch (c.what) {
            case AfterTheLookUp::HostStops:
                server_->Stop();
                break;
            case AfterTheLookUp::HostTurnsAway:
                holder = Hold(*other);
                break;
            case AfterTheLookUp::HeadsetLeaves:
                bus_->Unplug(headset);
                Quiet();
                break;
        }
        headset->ClearRequests();
    });
    const std::int32_t rc = RunStep(c.state, path, DfuFile(TestImage(3000)));
    platform::NotificationCenter::Default().RemoveObserver(token);
    if (holder) {
        DriverConnection::MyCloseUserClient(*holder);
        holder->Close();
    }

    ASSERT_TRUE(went) << "the step's look-up succeeded";
    if (c.what == AfterTheLookUp::HostTurnsAway) {
        EXPECT_GT(server_->GetCounts().turnedAway, 0u);
    }
    EXPECT_EQ(rc, DFULoader::kNoDriverInstance);
    ASSERT_FALSE(Upgrades().empty());
    EXPECT_EQ(Upgrades().back(), (Upgrade{c.state, DFULoader::kEventFailed, 0}));
    // Only a host that could not be reached is told as one; a headset without its instance stays the
    // headset's failure.
    const std::optional<std::string> reason =
        c.what == AfterTheLookUp::HeadsetLeaves
            ? std::nullopt
            : std::optional<std::string>(DFULoader::kReasonDriverHostUnreachable);
    EXPECT_EQ(FailureReasons(), std::vector<std::optional<std::string>>{reason});
    EXPECT_TRUE(headset->Requests().empty()) << headset->Requests().front().Describe();
    EXPECT_FALSE(DeviceManager_objc::IsForceConnect());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AfterTheLookUpTest,
    ::testing::Values(
        AfterTheLookUpCase{"ReconfigureHostStops", DFULoader::kStateReconfigure, AfterTheLookUp::HostStops},
        AfterTheLookUpCase{"ReconfigureHostTurnsAway", DFULoader::kStateReconfigure,
                           AfterTheLookUp::HostTurnsAway},
        AfterTheLookUpCase{"ReconfigureHeadsetLeaves", DFULoader::kStateReconfigure,
                           AfterTheLookUp::HeadsetLeaves},
        AfterTheLookUpCase{"DownloadHostStops", DFULoader::kStateDownload, AfterTheLookUp::HostStops},
        AfterTheLookUpCase{"DownloadHostTurnsAway", DFULoader::kStateDownload, AfterTheLookUp::HostTurnsAway},
        AfterTheLookUpCase{"DownloadHeadsetLeaves", DFULoader::kStateDownload, AfterTheLookUp::HeadsetLeaves},
        AfterTheLookUpCase{"VerifyHostStops", DFULoader::kStateVerify, AfterTheLookUp::HostStops},
        AfterTheLookUpCase{"VerifyHostTurnsAway", DFULoader::kStateVerify, AfterTheLookUp::HostTurnsAway},
        AfterTheLookUpCase{"VerifyHeadsetLeaves", DFULoader::kStateVerify, AfterTheLookUp::HeadsetLeaves}),
    [](const auto& info) { return std::string(info.param.name); });

// A host replaced between a step's look-up and its walk, as the unit restarts one that crashed two
// seconds after: the new host numbers its instances afresh, so none the look-up named serves the
// headset. The step goes on with the headset the new host serves; a new host that does not serve it
// (yet) fails the step as the host, never as a headset that did not come back.
struct ReplacedHostCase {
    const char* name;
    DFULoader::UpgradeState state;
    bool servesTheHeadset;
    friend void PrintTo(const ReplacedHostCase& c, std::ostream* out) { *out << c.name; }
};

using HostReplacedAfterTheLookUpTest = SocketStepTest<ReplacedHostCase>;

TEST_P(HostReplacedAfterTheLookUpTest, TheStepGoesOnWithTheNewHostOrFailsAsTheHost) {
    const ReplacedHostCase& c = GetParam();
    auto headset = PlugFor(c.state);
    const auto mode = headset->Mode();
    const std::string path = headset->EntryPath();
    const auto payload = TestImage(5 * kBlock + 300);
    bool replaced = false;
    const auto token = OnceStarted([&] {
        RestartHost(c.servesTheHeadset);
        replaced = true;
    });
    const std::int32_t rc = RunStep(c.state, path, DfuFile(payload));
    platform::NotificationCenter::Default().RemoveObserver(token);
    Quiet();

    ASSERT_TRUE(replaced) << "the step's look-up succeeded";
    ASSERT_FALSE(Upgrades().empty());
    if (!c.servesTheHeadset) {
        EXPECT_EQ(rc, DFULoader::kNoDriverInstance);
        EXPECT_EQ(Upgrades().back(), (Upgrade{c.state, DFULoader::kEventFailed, 0}));
        EXPECT_EQ(FailureReasons(),
                  std::vector<std::optional<std::string>>{DFULoader::kReasonDriverHostUnreachable});
        EXPECT_EQ(headset->Mode(), mode);
        return;
    }
    EXPECT_EQ(Upgrades().back(), (Upgrade{c.state, DFULoader::kEventCompleted, 99})) << "rc = " << rc;
    EXPECT_TRUE(FailureReasons().empty());
    switch (c.state) {
        case DFULoader::kStateReconfigure:
            EXPECT_EQ(headset->Mode(), sim::HeadsetMode::Dfu);
            break;
        case DFULoader::kStateDownload:
            EXPECT_EQ(headset->ReceivedImage(), payload);
            break;
        default:
            EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HostReplacedAfterTheLookUpTest,
    ::testing::Values(ReplacedHostCase{"Reconfigure", DFULoader::kStateReconfigure, true},
                      ReplacedHostCase{"Download", DFULoader::kStateDownload, true},
                      ReplacedHostCase{"Verify", DFULoader::kStateVerify, true},
                      ReplacedHostCase{"ReconfigureNotServed", DFULoader::kStateReconfigure, false},
                      ReplacedHostCase{"DownloadNotServed", DFULoader::kStateDownload, false},
                      ReplacedHostCase{"VerifyNotServed", DFULoader::kStateVerify, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The application's way to the driver, which runs `hook` once just before the `nth` request of code
// `request` (from 0) goes to the host.
class HookedTransport final : public UserClientTransport {
  public:
    HookedTransport(std::shared_ptr<UserClientTransport> inner, std::uint16_t request, int nth,
                    std::function<void()> hook)
        : inner_(std::move(inner)), state_(std::make_shared<State>(request, nth, std::move(hook))) {}

    HostReachability LastReachability() const override { return inner_->LastReachability(); }
    std::uint64_t CurrentHost() const override { return inner_->CurrentHost(); }
    IOReturn GetMatchingServices(std::string_view className, std::vector<ServiceObject>* services) override {
        return inner_->GetMatchingServices(className, services);
    }
    std::optional<std::string> GetPath(const ServiceObject& service, std::string_view plane) override {
        return inner_->GetPath(service, plane);
    }
    std::optional<PropertyValue> GetProperty(const ServiceObject& service, std::string_view key) override {
        return inner_->GetProperty(service, key);
    }
    IOReturn Open(const ServiceObject& service, std::uint32_t type,
                  std::unique_ptr<UserConnection>* connection, const PropertyTable& properties) override {
        std::unique_ptr<UserConnection> inner;
        const IOReturn result = inner_->Open(service, type, &inner, properties);
        if (inner) *connection = std::make_unique<Connection>(std::move(inner), state_);
        return result;
    }

  private:
    struct State {
        State(std::uint16_t request, int nth, std::function<void()> hook)
            : request(request), nth(nth), hook(std::move(hook)) {}
        const std::uint16_t request;
        const int nth;
        std::function<void()> hook;
        std::mutex mutex;
        int seen = 0;
    };

    class Connection final : public UserConnection {
      public:
        Connection(std::unique_ptr<UserConnection> inner, std::shared_ptr<State> state)
            : inner_(std::move(inner)), state_(std::move(state)) {}
        IOReturn CallMethod(std::uint32_t selector, std::span<const std::uint64_t> scalarInput,
                            std::span<const std::uint8_t> structureInput, std::uint64_t* scalarOutput,
                            std::uint32_t* scalarOutputCount, void* structureOutput,
                            std::size_t* structureOutputSize) override {
            zyr::MySampleStruct record{};
            if (selector == zyr::kSelectorStructIStructO && structureInput.size() == sizeof record) {
                std::memcpy(&record, structureInput.data(), sizeof record);
                std::function<void()> hook;
                {
                    std::lock_guard guard(state_->mutex);
                    if (record.request == state_->request && state_->seen++ == state_->nth)
                        hook = std::move(state_->hook);
                }
                if (hook) hook();
            }
            return inner_->CallMethod(selector, scalarInput, structureInput, scalarOutput, scalarOutputCount,
                                      structureOutput, structureOutputSize);
        }
        IOReturn MapMemory(std::uint32_t memoryType, std::unique_ptr<MappedMemory>* mapping) override {
            return inner_->MapMemory(memoryType, mapping);
        }
        IOReturn Close() override { return inner_->Close(); }
        std::uint64_t MemoryGeneration() const override { return inner_->MemoryGeneration(); }
        bool HoldsServiceOpen() const override { return inner_->HoldsServiceOpen(); }
        bool HostLost() const override { return inner_->HostLost(); }

      private:
        std::unique_ptr<UserConnection> inner_;
        std::shared_ptr<State> state_;
    };

    const std::shared_ptr<UserClientTransport> inner_;
    const std::shared_ptr<State> state_;
};

// The host ends while a step works on the headset, its walk having matched: the request that meets
// the ended connection fails, and so does the step, as the host's failure (the user is told of the
// host), never as the headset's. Nothing more reaches the headset.
struct GoneDuringCase {
    const char* name;
    DFULoader::UpgradeState state;
    std::uint16_t request;  // the host ends just before this request goes out
    int nth;
    friend void PrintTo(const GoneDuringCase& c, std::ostream* out) { *out << c.name; }
};

using HostGoneDuringTheStepTest = SocketStepTest<GoneDuringCase>;

TEST_P(HostGoneDuringTheStepTest, FailsAsTheHostNotAsTheHeadset) {
    const GoneDuringCase& c = GetParam();
    auto headset = PlugFor(c.state);
    const auto mode = headset->Mode();
    std::atomic<bool> gone = false;
    DriverConnection::SetTransport(
        std::make_shared<HookedTransport>(applicationTransport_, c.request, c.nth, [&] {
            server_->Stop();
            gone = true;
        }));
    const std::int32_t rc = RunStep(c.state, headset->EntryPath(), DfuFile(TestImage(6 * kBlock)));
    Quiet();

    ASSERT_TRUE(gone) << "the walk matched and the step got to its request";
    EXPECT_NE(rc, 0);
    ASSERT_FALSE(Upgrades().empty());
    EXPECT_EQ(Upgrades().back(), (Upgrade{c.state, DFULoader::kEventFailed, 0}));
    EXPECT_EQ(FailureReasons(),
              std::vector<std::optional<std::string>>{DFULoader::kReasonDriverHostUnreachable});
    EXPECT_EQ(headset->Mode(), mode) << "no reset reached the headset";
    EXPECT_EQ(headset->CountRequests(sim::Operation::DfuDnload),
              c.state == DFULoader::kStateDownload ? 2u : 0u);
    EXPECT_FALSE(DeviceManager_objc::IsForceConnect());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HostGoneDuringTheStepTest,
    ::testing::Values(
        GoneDuringCase{"Reconfigure", DFULoader::kStateReconfigure, zyr::kRequestStartReconfiguring, 0},
        GoneDuringCase{"DownloadAtTheThirdBlock", DFULoader::kStateDownload, zyr::kRequestDFUWrite, 2},
        GoneDuringCase{"Verify", DFULoader::kStateVerify, zyr::kRequestStartVerifying, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The host ends at block 10 of a download and a new one serves, the headset not power-cycled: the chip
// holds that image's first ten blocks, in dfuDNLOAD-IDLE. The download step called again brings it back
// to dfuIDLE before its block 0, as dfu-util aborts a previous incomplete transfer, and the chip takes
// the new image alone, never after those blocks.
class InterruptedDownloadTest : public DfuUpdateTest {
  protected:
    bool ThroughSocket() const override { return true; }
};

TEST_F(InterruptedDownloadTest, TheNextDownloadBeginsItsImageAfreshOnTheChip) {
    auto headset = PlugFor(DFULoader::kStateDownload);
    DriverConnection::SetTransport(std::make_shared<HookedTransport>(
        applicationTransport_, zyr::kRequestDFUWrite, 10, [&] { RestartHost(); }));
    EXPECT_NE(Download(headset->EntryPath(), DfuFile(TestImage(20 * kBlock, 3))), 0);
    Quiet();
    ASSERT_EQ(headset->DfuState(), sim::dfuDNLOAD_IDLE);
    ASSERT_EQ(headset->ReceivedImageSize(), 10 * kBlock);

    DriverConnection::SetTransport(applicationTransport_);
    headset->ClearRequests();
    ClearUpgrades();
    const auto payload = TestImage(12 * kBlock + 5, 4);
    EXPECT_EQ(Download(headset->EntryPath(), DfuFile(payload)), 0);
    EXPECT_EQ(Upgrades().back(), (Upgrade{DFULoader::kStateDownload, DFULoader::kEventCompleted, 99}));
    EXPECT_EQ(headset->ReceivedImage(), payload);
    EXPECT_EQ(headset->CountRequests(sim::Operation::DfuAbort), 1u);
    EXPECT_EQ(Downloads(*headset), Blocks(payload.size()));
}

// The application's way to the driver, counting from a moment on what it asks of the host itself
// (look-ups, paths, properties, opens), each an exchange that waits for the host's answer.
class CountingTransport final : public UserClientTransport {
  public:
    explicit CountingTransport(std::shared_ptr<UserClientTransport> inner) : inner_(std::move(inner)) {}
    void StartCounting() { counting_ = true; }
    int Asked() const { return asked_; }

    HostReachability LastReachability() const override { return inner_->LastReachability(); }
    std::uint64_t CurrentHost() const override { return inner_->CurrentHost(); }
    IOReturn GetMatchingServices(std::string_view className, std::vector<ServiceObject>* services) override {
        Count();
        return inner_->GetMatchingServices(className, services);
    }
    std::optional<std::string> GetPath(const ServiceObject& service, std::string_view plane) override {
        Count();
        return inner_->GetPath(service, plane);
    }
    std::optional<PropertyValue> GetProperty(const ServiceObject& service, std::string_view key) override {
        Count();
        return inner_->GetProperty(service, key);
    }
    IOReturn Open(const ServiceObject& service, std::uint32_t type,
                  std::unique_ptr<UserConnection>* connection, const PropertyTable& properties) override {
        Count();
        return inner_->Open(service, type, connection, properties);
    }

  private:
    void Count() {
        if (counting_) ++asked_;
    }
    const std::shared_ptr<UserClientTransport> inner_;
    std::atomic<bool> counting_ = false;
    std::atomic<int> asked_ = 0;
};

// A driver host of its own process, on a simulated headset of its own, that stops answering (SIGSTOP)
// or is killed while a step uses it. A call that meets a stopped host waits its reply time-out once,
// and the step fails then as the host's failure, asking the host nothing more; a host killed in the
// middle of the download is the host's failure as well.
enum class HostFate { StoppedAfterTheLookUp, StoppedDuringTheDownload, KilledDuringTheDownload };

struct HostFateCase {
    const char* name;
    HostFate fate;
    friend void PrintTo(const HostFateCase& c, std::ostream* out) { *out << c.name; }
};

class HostProcessStepTest : public DfuUpdateTest, public ::testing::WithParamInterface<HostFateCase> {
  protected:
    // Made short: the host's longest answer is seconds; the deployed time-out is minutes.
    static constexpr auto kReplyTimeout = std::chrono::seconds(2);

    void TearDown() override {
        if (host_) ::kill(host_->Pid(), SIGCONT);
        host_.reset();
        DfuUpdateTest::TearDown();
    }

    // The registry path of the device the host's one driver instance serves, once it serves one whose
    // path begins with `name`.
    static std::optional<std::string> ServedDevice(UserClientTransport& transport, const std::string& name) {
        std::optional<std::string> found;
        testsupport::Eventually([&] {
            std::vector<ServiceObject> services;
            if (transport.GetMatchingServices(zyr::kDriverClassName, &services) != kIOReturnSuccess ||
                services.size() != 1)
                return false;
            const auto path = transport.GetPath(services.front(), "IOService");
            if (!path || path->find("/" + name + "@") == std::string::npos) return false;
            found = path->substr(0, path->rfind('/'));
            return true;
        });
        return found;
    }

    std::unique_ptr<testsupport::DriverHostProcess> host_;
};

TEST_P(HostProcessStepTest, IsToldAsTheHostAfterOneReplyTimeOutAtMost) {
    const HostFateCase& c = GetParam();
    testsupport::DriverHostProcess::Launch launch;
    launch.arguments = {"--simulate", "1"};
    host_ = std::make_unique<testsupport::DriverHostProcess>(ZYRUSBDRIVER_SIM_PROGRAM, Root(), launch);
    ASSERT_TRUE(host_->WaitUntilServing()) << host_->Log();
    auto socket = std::make_shared<SocketUserClientTransport>(host_->SocketPath(), kReplyTimeout);
    auto counting = std::make_shared<CountingTransport>(socket);
    DriverConnection::SetTransport(counting);
    auto path = ServedDevice(*socket, "Zyr Headset");
    ASSERT_TRUE(path);
    DFULoader::UpgradeState state = DFULoader::kStateReconfigure;
    if (c.fate != HostFate::StoppedAfterTheLookUp) {
        ASSERT_TRUE(DFULoader::IsAcceptedResetResult(RunStep(DFULoader::kStateReconfigure, *path)));
        path = ServedDevice(*socket, "Zyr Headset DFU");
        ASSERT_TRUE(path);
        state = DFULoader::kStateDownload;
    }
    ClearUpgrades();

    const int signal = c.fate == HostFate::KilledDuringTheDownload ? SIGKILL : SIGSTOP;
    std::atomic<int> progress = 0;
    std::atomic<bool> struck = false;
    const auto token = platform::NotificationCenter::Default().AddObserver(
        DFULoader::kUpgradeStatusNotification, [&](const platform::Notification& n) {
            // After the look-up, or once the third block is written.
            const bool now =
                c.fate == HostFate::StoppedAfterTheLookUp
                    ? n.Text("event") == std::to_string(DFULoader::kEventStarted)
                    : n.Text("event") == std::to_string(DFULoader::kEventProgress) && ++progress == 3;
            if (!now || struck.exchange(true)) return;
            ::kill(host_->Pid(), signal);
            counting->StartCounting();
        });
    const std::int32_t rc = RunStep(state, *path, DfuFile(TestImage(8 * kBlock)));
    platform::NotificationCenter::Default().RemoveObserver(token);

    ASSERT_TRUE(struck);
    EXPECT_NE(rc, 0);
    ASSERT_FALSE(Upgrades().empty());
    EXPECT_EQ(Upgrades().back(), (Upgrade{state, DFULoader::kEventFailed, 0}));
    EXPECT_EQ(FailureReasons(),
              std::vector<std::optional<std::string>>{DFULoader::kReasonDriverHostUnreachable});
    // After the look-up the walk's first call waits for the stopped host; in the middle of the download
    // the block's request does. Nothing is asked of the host after that.
    EXPECT_EQ(counting->Asked(), c.fate == HostFate::StoppedAfterTheLookUp ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fates, HostProcessStepTest,
    ::testing::Values(HostFateCase{"StoppedAfterTheLookUp", HostFate::StoppedAfterTheLookUp},
                      HostFateCase{"StoppedDuringTheDownload", HostFate::StoppedDuringTheDownload},
                      HostFateCase{"KilledDuringTheDownload", HostFate::KilledDuringTheDownload}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DfuUpdateTest, OnlyTheNamedHeadsetReceivesRequests) {
    auto first = Plug({}, {1});
    auto second = Plug({}, {2});
    first->ClearRequests();
    second->ClearRequests();
    EXPECT_TRUE(DFULoader::IsDeviceConnected(second->EntryPath()));
    EXPECT_TRUE(Logged("DFULoader IsDeviceConnected(): rc = true"));
    EXPECT_FALSE(Logged("DFULoader IsDeviceConnected(): entry path not equals"))
        << "the other headset's instance is never opened";

    DFUEngineAgent agent;
    agent.StartReconfiguring(second->EntryPath(), false);
    ASSERT_TRUE(RunUntilFinished(agent.DFUEngineReconfiguringThread()));
    Quiet();
    EXPECT_EQ(second->Mode(), sim::HeadsetMode::Dfu);
    EXPECT_EQ(first->Mode(), sim::HeadsetMode::RunTime);
    EXPECT_TRUE(first->Requests().empty()) << first->Requests().front().Describe();
    EXPECT_FALSE(second->Requests().empty());
}

TEST_F(DfuUpdateTest, StepsRefuseAHeadsetThatIsNotInDfuMode) {
    auto headset = Plug();
    headset->ClearRequests();
    EXPECT_EQ(Download(headset->EntryPath(), DfuFile(TestImage(3000))), DFULoader::kNotInDFUMode);
    EXPECT_EQ(Upgrades().back(), (Upgrade{1, 3, 0}));
    ClearUpgrades();
    DeviceManager_objc::setIsForceConnect(true);
    EXPECT_EQ(
        WhileClockRuns<std::int32_t>([&] { return DFULoader::StartVerifyingFunc(headset->EntryPath()); }),
        DFULoader::kNotInDFUMode);
    EXPECT_EQ(Upgrades().back(), (Upgrade{2, 3, 0}));
    EXPECT_FALSE(DeviceManager_objc::IsForceConnect());
    EXPECT_TRUE(Logged("DFULoader StartVerifyingFunc(): DFU mode error."));
    EXPECT_EQ(headset->CountRequests(sim::Operation::Reset), 0u);
    EXPECT_EQ(headset->CountRequests(sim::Operation::DfuDnload), 0u);
}

TEST_F(DfuUpdateTest, InstanceHeldByAnotherClientIsSkipped) {
    auto headset = Plug();
    auto holder = Open(*headset);
    ASSERT_TRUE(holder);
    EXPECT_EQ(WhileClockRuns<std::int32_t>(
                  [&] { return DFULoader::StartReconfiguringFunc(headset->EntryPath(), false); }),
              DFULoader::kNoDriverInstance);
    EXPECT_TRUE(Logged("DFULoader MyUserClientOpenExample(): MyOpenUserClient bad, returned " +
                       std::to_string(kIOReturnExclusiveAccess)));
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
    Close(*holder);
}

struct IdleCase {
    const char* name;
    std::function<void(sim::SimulatedHeadset&)> fault;
    std::int32_t result;
    std::size_t statusRequests;
    friend void PrintTo(const IdleCase& c, std::ostream* out) { *out << c.name; }
};

class WaitForDFUIdleTest : public DfuUpdateTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(WaitForDFUIdleTest, WaitsOutBusyAnswersAndTrustsNoFailedOne) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    auto headset = Plug(config);
    auto connection = Open(*headset);
    ASSERT_TRUE(connection);
    ASSERT_EQ(DFULoader::Write(*connection->connection, TestImage(kBlock), 0), 0);
    // An answer that reported busy for 20 ms, left in the block for a request that fails to overwrite.
    headset->InjectFault({.kind = sim::FaultKind::CorruptAnswer,
                          .on = sim::Operation::DfuGetStatus,
                          .corrupt = [](auto& answer) { answer[1] = 20, answer[4] = sim::dfuDNBUSY; }});
    ASSERT_TRUE(DFULoader::GetDFUStatus(*connection->connection));
    headset->ClearRequests();

    GetParam().fault(*headset);
    const auto started = Clock().Now();
    EXPECT_EQ(
        WhileClockRuns<std::int32_t>([&] { return DFULoader::WaitForDFUIdle(*connection->connection); }),
        GetParam().result);
    EXPECT_EQ(headset->CountRequests(sim::Operation::DfuGetStatus), GetParam().statusRequests);
    if (GetParam().statusRequests > 1) {
        EXPECT_GE(Clock().Now() - started, 20ms) << "the poll time-out was kept";
    }
    Close(*connection);
}

auto Reports(std::uint8_t state) {
    return [state](sim::SimulatedHeadset& headset) {
        headset.InjectFault({.kind = sim::FaultKind::CorruptAnswer,
                             .on = sim::Operation::DfuGetStatus,
                             .corrupt = [state](auto& answer) { answer[1] = 20, answer[4] = state; }});
    };
}

INSTANTIATE_TEST_SUITE_P(Answers, WaitForDFUIdleTest,
                         ::testing::Values(IdleCase{"Idle", [](sim::SimulatedHeadset&) {}, 0, 1},
                                           IdleCase{"BusyThenIdle", Reports(sim::dfuDNBUSY), 0, 2},
                                           IdleCase{"ManifestingThenIdle", Reports(sim::dfuMANIFEST), 0, 2},
                                           IdleCase{"Error", Reports(sim::dfuERROR), kIOReturnError, 1},
                                           IdleCase{"RequestFails",
                                                    [](sim::SimulatedHeadset& headset) {
                                                        headset.InjectFault(
                                                            {.kind = sim::FaultKind::Stall,
                                                             .on = sim::Operation::DfuGetStatus,
                                                             .times = -1});
                                                    },
                                                    kIOReturnError, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nativetest
