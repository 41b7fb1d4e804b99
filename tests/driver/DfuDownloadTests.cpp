#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sim/DfuStateMachine.h"
#include "tests/driver/DriverTestSupport.h"

namespace drivertest {
namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;

class DfuDownloadTest : public DriverTest {
  protected:
    // A headset already in DFU mode, and a connection to its instance.
    void StartInDfuMode(sim::HeadsetConfig config = {}) {
        config.mode = sim::HeadsetMode::Dfu;
        headset_ = Plug(config);
        auto connection = Open(*headset_);
        ASSERT_TRUE(connection);
        connection_ = std::move(*connection);
    }

    void TearDown() override {
        Close(connection_);
        DriverTest::TearDown();
    }

    Answer WriteBlock(const std::vector<std::uint8_t>& image, std::uint16_t block) {
        const std::size_t offset = std::size_t{block} * zyr::DFU_XFER_SIZE;
        const std::size_t count = std::min(zyr::DFU_XFER_SIZE, image.size() - offset);
        std::memcpy(connection_.block->data, image.data() + offset, count);
        connection_.block->size = static_cast<std::uint16_t>(count);
        connection_.block->block = block;
        return Request(connection_, zyr::kRequestDFUWrite);
    }

    static std::uint16_t Blocks(const std::vector<std::uint8_t>& image) {
        return static_cast<std::uint16_t>((image.size() + zyr::DFU_XFER_SIZE - 1) / zyr::DFU_XFER_SIZE);
    }

    std::size_t DownloadsOf(std::uint16_t block) const {
        const auto downloads = headset_->Requests(sim::Operation::DfuDnload);
        return static_cast<std::size_t>(std::count_if(
            downloads.begin(), downloads.end(),
            [&](const auto& record) { return record.setup.wValue == block && record.setup.wLength > 0; }));
    }

    std::vector<std::uint8_t> DownloadedThreeBlocks(bool tolerant, sim::ManifestSilence silence);

    bool ChipEverInError() const {
        const auto records = headset_->Requests();
        return std::any_of(records.begin(), records.end(),
                           [](const auto& record) { return record.dfuStateAfter == sim::dfuERROR; });
    }

    std::shared_ptr<sim::SimulatedHeadset> headset_;
    Connection connection_;
};

// The headset's layouts: today's (DFU 1.1 numbering, a chip that waits for a reset after its image)
// and a BlueCore's (DFU 1.0 numbering and functional descriptor, manifestation tolerant: back in
// dfuIDLE after the image, so the final request answers 0).
struct LayoutCase {
    const char* name;
    sim::HeadsetConfig config;
    std::uint16_t finalStatus;
};

class WholeImageTest : public DfuDownloadTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(WholeImageTest, WholeImageReachesTheHeadsetByteForByte) {
    headset_ = Plug(GetParam().config);
    const auto image = TestImage(300 * 1024);

    // Reconfigure: the headset leaves the bus and comes back in DFU mode, as another device.
    const Answer reconfigure = RequestTo(*headset_, zyr::kRequestStartReconfiguring);
    EXPECT_EQ(reconfigure.call, kIOReturnSuccess);
    EXPECT_EQ(reconfigure.status, StatusOf(kIOReturnNoDevice));
    Quiet();
    ASSERT_EQ(headset_->Mode(), sim::HeadsetMode::Dfu);
    ASSERT_EQ(Instances().size(), 1u);

    auto connection = Open(*headset_);
    ASSERT_TRUE(connection);
    connection_ = std::move(*connection);
    EXPECT_EQ(Request(connection_, zyr::kRequestIsInDFUMode).status, 0);
    for (std::uint16_t block = 0; block < Blocks(image); ++block) {
        const Answer written = WriteBlock(image, block);
        ASSERT_EQ(written.call, kIOReturnSuccess);
        ASSERT_EQ(written.status, 0) << "block " << block;
    }
    connection_.block->size = 0;
    connection_.block->block = Blocks(image);
    EXPECT_EQ(RequestWhileClockRuns(connection_, zyr::kRequestDFUWrite).status, GetParam().finalStatus);
    const auto downloads = headset_->Requests(sim::Operation::DfuDnload);
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads.back().setup.wLength, 0);
    EXPECT_EQ(downloads.back().setup.wValue, Blocks(image));
    Close(connection_);

    const Answer verify = RequestTo(*headset_, zyr::kRequestStartVerifying);
    EXPECT_EQ(verify.status, StatusOf(kIOReturnNoDevice));
    Quiet();
    EXPECT_EQ(headset_->Mode(), sim::HeadsetMode::RunTime);
    EXPECT_EQ(headset_->ReceivedImage(), image);
    EXPECT_EQ(headset_->Firmware(), image);
    EXPECT_EQ(headset_->ManifestedDownloads(), 1);
    for (std::uint16_t block = 0; block < Blocks(image); ++block)
        ASSERT_EQ(DownloadsOf(block), 1u) << "block " << block;
}

INSTANTIATE_TEST_SUITE_P(Layouts, WholeImageTest,
                         ::testing::Values(LayoutCase{"DfuOneOne", {}, StatusOf(kIOReturnError)},
                                           LayoutCase{"BlueCore", sim::HeadsetConfig{}.WithBlueCoreDfu(), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the chip's functional descriptor says is kept: DFU_DETACH asks for no longer a wait than its
// wDetachTimeOut, and no block goes out longer than its wTransferSize.
TEST_F(DfuDownloadTest, DetachTimeoutAndTransferSizeOfTheChipAreKept) {
    sim::HeadsetConfig config;
    config.detachTimeoutMs = 1000;
    config.dfuTransferSize = 512;
    headset_ = Plug(config);
    EXPECT_EQ(RequestTo(*headset_, zyr::kRequestStartReconfiguring).status, StatusOf(kIOReturnNoDevice));
    const auto detach = headset_->Requests(sim::Operation::DfuDetach);
    ASSERT_EQ(detach.size(), 1u);
    EXPECT_EQ(detach[0].setup.wValue, 1000);
    Quiet();

    auto connection = Open(*headset_);
    ASSERT_TRUE(connection);
    connection_ = std::move(*connection);
    const auto image = TestImage(2 * zyr::DFU_XFER_SIZE, 4);
    EXPECT_EQ(WriteBlock(image, 0).status, StatusOf(kIOReturnBadArgument));
    EXPECT_EQ(headset_->CountRequests(sim::Operation::DfuDnload), 0u) << "a refused block is not sent";
    std::memcpy(connection_.block->data, image.data(), 512);
    connection_.block->size = 512;
    connection_.block->block = 0;
    EXPECT_EQ(Request(connection_, zyr::kRequestDFUWrite).status, 0);
    EXPECT_EQ(headset_->ReceivedImage(), std::vector<std::uint8_t>(image.begin(), image.begin() + 512));
}

TEST_F(DfuDownloadTest, ReconfigureOfARunTimeHeadsetDetachesAndResets) {
    headset_ = Plug();
    headset_->ClearRequests();
    EXPECT_EQ(RequestTo(*headset_, zyr::kRequestStartReconfiguring).status, StatusOf(kIOReturnNoDevice));

    // bmRequestType, bRequest, wValue, wIndex, wLength of the DFU requests, in order.
    const StandardUSB::DeviceRequest kExpected[] = {
        {0xA1, 3, 0, 2, 6},     // DFU_GETSTATUS: appIDLE
        {0x21, 0, 5000, 2, 0},  // DFU_DETACH, wDetachTimeout 5000 ms, to the DFU interface (2)
        {0xA1, 3, 0, 2, 6},     // DFU_GETSTATUS: appDETACH
    };
    std::vector<StandardUSB::DeviceRequest> sent;
    for (const auto& record : headset_->Requests())
        if (record.operation == sim::Operation::DfuGetStatus || record.operation == sim::Operation::DfuDetach)
            sent.push_back(record.setup);
    ASSERT_EQ(sent.size(), std::size(kExpected));
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(std::memcmp(&sent[i], &kExpected[i], sizeof kExpected[i]), 0) << "request " << i;
    EXPECT_EQ(headset_->CountRequests(sim::Operation::Reset), 1u);
    EXPECT_TRUE(KernelLog::Shared().Contains("ZyrUSBDriver :: SwitchDeviceToDFU(): good detach!"));
    EXPECT_TRUE(KernelLog::Shared().Contains("ZyrUSBDriver :: SwitchDeviceToDFU(): reset - rc = e00002c0"));
}

TEST_F(DfuDownloadTest, HeadsetThatStaysInAppIdleAfterDetachGives700WithoutReset) {
    headset_ = Plug();
    headset_->InjectFault({.kind = sim::FaultKind::WrongStatus,
                           .on = sim::Operation::DfuGetStatus,
                           .skip = 1,
                           .dfuState = sim::appIDLE});
    EXPECT_EQ(RequestTo(*headset_, zyr::kRequestStartReconfiguring).status, StatusOf(kIOReturnError));
    EXPECT_EQ(headset_->CountRequests(sim::Operation::Reset), 0u);
    EXPECT_TRUE(KernelLog::Shared().Contains(
        "ZyrUSBDriver :: SwitchDeviceToDFU(): bad detach! return kIOReturnError"));
    EXPECT_EQ(headset_->Mode(), sim::HeadsetMode::RunTime);
}

TEST_F(DfuDownloadTest, ReconfigureOfAnIdleDfuHeadsetAbortsClearsAndAnswersZeroWithoutReset) {
    StartInDfuMode();
    headset_->ClearRequests();
    EXPECT_EQ(Request(connection_, zyr::kRequestStartReconfiguring).status, 0);
    for (auto operation :
         {sim::Operation::DfuAbort, sim::Operation::DfuClrStatus, sim::Operation::DfuGetStatus})
        EXPECT_GE(headset_->CountRequests(operation), 1u) << sim::OperationName(operation);
    std::vector<sim::Operation> dfu;
    for (const auto& record : headset_->Requests())
        if (record.setup.wIndex == 0 && (record.setup.bmRequestType & 0x60) == 0x20)
            dfu.push_back(record.operation);
    ASSERT_FALSE(dfu.empty());
    EXPECT_EQ(dfu[0], sim::Operation::DfuAbort);
    EXPECT_EQ(headset_->CountRequests(sim::Operation::Reset), 0u);
    EXPECT_EQ(headset_->DfuState(), sim::dfuIDLE);
    EXPECT_TRUE(KernelLog::Shared().Contains(
        "ZyrUSBDriver :: SwitchDeviceToDFU(): Device in DFU mode, return kIOReturnSuccess(0x0)"));
}

struct WriteSizeCase {
    const char* name;
    std::uint16_t size;
    IOReturn call;
    std::uint16_t status;
    int downloadsSent;
};

class DfuWriteSizeTest : public DfuDownloadTest, public ::testing::WithParamInterface<WriteSizeCase> {};

TEST_P(DfuWriteSizeTest, SizeDecidesWhatGoesOut) {
    StartInDfuMode();
    const auto image = TestImage(zyr::DFU_XFER_SIZE + 1);
    std::memcpy(connection_.block->data, image.data(), zyr::kSharedDataSize);
    connection_.block->size = GetParam().size;
    connection_.block->block = 0;
    const Answer answer = RequestWhileClockRuns(connection_, zyr::kRequestDFUWrite);
    EXPECT_EQ(answer.call, GetParam().call);
    EXPECT_EQ(answer.status, GetParam().status);
    const auto downloads = headset_->Requests(sim::Operation::DfuDnload);
    ASSERT_EQ(downloads.size(), static_cast<std::size_t>(GetParam().downloadsSent));
    if (!downloads.empty()) {
        EXPECT_EQ(downloads[0].setup.wLength, GetParam().size);
        EXPECT_EQ(downloads[0].dataOut,
                  std::vector<std::uint8_t>(image.begin(), image.begin() + GetParam().size));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DfuWriteSizeTest,
                         ::testing::Values(WriteSizeCase{"FullBlock", 1023, kIOReturnSuccess, 0, 1},
                                           // Larger than a block: the call fails and nothing is sent.
                                           WriteSizeCase{"OverBlock", 1024, kIOReturnError, 0, 0},
                                           WriteSizeCase{"Largest", 0xFFFF, kIOReturnError, 0, 0},
                                           // The final request: a zero-length download, which an idle chip
                                           // refuses (it stalls), never the 700 of a chip that manifests.
                                           WriteSizeCase{"Final", 0, kIOReturnSuccess,
                                                         StatusOf(kIOUSBPipeStalled), 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DfuDownloadTest, BusyChipIsPolledAndEveryBlockGoesOutOnce) {
    // dfuDNBUSY after each block, idle at the next status request: the block is in.
    StartInDfuMode();
    headset_->InjectFault({.kind = sim::FaultKind::Busy, .on = sim::Operation::DfuDnload, .times = -1});
    const auto image = TestImage(20 * zyr::DFU_XFER_SIZE + 100, 7);
    for (std::uint16_t block = 0; block < Blocks(image); ++block)
        ASSERT_EQ(WriteBlock(image, block).status, 0) << "block " << block;
    EXPECT_EQ(headset_->ReceivedImage(), image);
    for (std::uint16_t block = 0; block < Blocks(image); ++block)
        EXPECT_EQ(DownloadsOf(block), 1u) << "block " << block;
    EXPECT_FALSE(ChipEverInError());
}

TEST_F(DfuDownloadTest, ChipBusyForItsPollTimeoutIsLeftAloneThatLong) {
    sim::HeadsetConfig config;
    config.latencies.blockProgramming = 20ms;
    StartInDfuMode(config);
    const auto image = TestImage(6 * zyr::DFU_XFER_SIZE, 3);
    const bool allWritten = WithClockRunning<bool>([&] {
        for (std::uint16_t block = 0; block < Blocks(image); ++block)
            if (WriteBlock(image, block).status != 0) return false;
        return true;
    });
    ASSERT_TRUE(allWritten);
    EXPECT_EQ(headset_->ReceivedImage(), image);
    EXPECT_FALSE(ChipEverInError()) << "a status request came before the chip's poll time-out";

    // Every status request that found the block written came at least 20 ms after the block.
    const auto records = headset_->Requests();
    platform::TimePoint sentAt{};
    for (const auto& record : records) {
        if (record.operation == sim::Operation::DfuDnload) sentAt = record.at;
        if (record.operation == sim::Operation::DfuGetStatus && record.dataIn.size() == 6 &&
            record.dataIn[4] == sim::dfuDNLOAD_IDLE) {
            EXPECT_GE(record.at - sentAt, 20ms);
        }
    }
}

TEST_F(DfuDownloadTest, UsbErrorOnADownloadEndsTheBlockAt700AtOnce) {
    StartInDfuMode();
    const auto image = TestImage(5 * zyr::DFU_XFER_SIZE);
    headset_->InjectFault({.kind = sim::FaultKind::Stall, .on = sim::Operation::DfuDnload, .skip = 3});
    for (std::uint16_t block = 0; block < 3; ++block)
        ASSERT_EQ(WriteBlock(image, block).status, 0);
    const Answer failed = WithClockRunning<Answer>([&] { return WriteBlock(image, 3); });
    EXPECT_EQ(failed.call, kIOReturnSuccess);
    EXPECT_EQ(failed.status, StatusOf(kIOReturnError));
    EXPECT_EQ(headset_->Requests(sim::Operation::DfuDnload).size(), 4u) << "no second try after a USB error";
    EXPECT_TRUE(
        KernelLog::Shared().Contains("ZyrUSBDriver :: DFUDownload(): Failure! return kIOReturnError(0x2bc)"));
}

TEST_F(DfuDownloadTest, ErrorStatusMidDownloadDoesNotStartANewImageWithTheBlock) {
    StartInDfuMode();
    const auto image = TestImage(10 * zyr::DFU_XFER_SIZE, 5);
    for (std::uint16_t block = 0; block < 5; ++block)
        ASSERT_EQ(WriteBlock(image, block).status, 0);
    // The chip fails to write block 5; clearing the error returns it to dfuIDLE, download gone.
    headset_->InjectFault({.kind = sim::FaultKind::WrongStatus,
                           .on = sim::Operation::DfuGetStatus,
                           .dfuStatus = sim::errWRITE,
                           .dfuState = sim::dfuERROR});
    EXPECT_EQ(WithClockRunning<Answer>([&] { return WriteBlock(image, 5); }).status,
              StatusOf(kIOReturnError));
    EXPECT_EQ(DownloadsOf(5), 1u);
    const std::vector<std::uint8_t> sixBlocks(image.begin(), image.begin() + 6 * zyr::DFU_XFER_SIZE);
    EXPECT_EQ(headset_->ReceivedImage(), sixBlocks) << "a resent block began a new image";

    // An application that went on regardless: the driver sends nothing into a lost download.
    EXPECT_EQ(WithClockRunning<Answer>([&] { return WriteBlock(image, 6); }).status,
              StatusOf(kIOReturnError));
    EXPECT_EQ(DownloadsOf(6), 0u);
    EXPECT_TRUE(headset_->Firmware().empty());
}

TEST_F(DfuDownloadTest, StatusAnswerLostAfterABlockDoesNotSendItTwice) {
    StartInDfuMode();
    const auto image = TestImage(6 * zyr::DFU_XFER_SIZE, 9);
    for (std::uint16_t block = 0; block < Blocks(image); ++block) {
        if (block == 3)
            headset_->InjectFault(
                {.kind = sim::FaultKind::CorruptAnswer, .on = sim::Operation::DfuGetStatus});
        ASSERT_EQ(WithClockRunning<Answer>([&] { return WriteBlock(image, block); }).status, 0) << block;
    }
    EXPECT_EQ(headset_->ReceivedImage(), image);
    EXPECT_EQ(DownloadsOf(3), 1u);
}

TEST_F(DfuDownloadTest, HeadsetUnpluggedAtBlockTenComesBackInDfuMode) {
    StartInDfuMode();
    const auto image = TestImage(20 * zyr::DFU_XFER_SIZE);
    headset_->InjectFault({.kind = sim::FaultKind::Unplug, .on = sim::Operation::DfuDnload, .skip = 10});
    for (std::uint16_t block = 0; block < 10; ++block)
        ASSERT_EQ(WriteBlock(image, block).status, 0);
    EXPECT_EQ(WithClockRunning<Answer>([&] { return WriteBlock(image, 10); }).status,
              StatusOf(kIOReturnError));
    Close(connection_);
    Quiet();
    EXPECT_FALSE(headset_->IsPlugged());
    EXPECT_TRUE(Instances().empty());

    // The flash holds no valid image now: plugged in again, the chip stays in its loader.
    bus_->Plug(headset_, {1});
    Quiet();
    EXPECT_EQ(headset_->Mode(), sim::HeadsetMode::Dfu);
    auto instance = InstanceFor(*headset_);
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->Record()->fpInterface->getInterfaceDescriptor()->bInterfaceProtocol, 2);
}

TEST_F(DfuDownloadTest, SilentHeadsetEndsTheRequestAfterItsTimeOut) {
    StartInDfuMode();
    const auto image = TestImage(zyr::DFU_XFER_SIZE);
    headset_->InjectFault({.kind = sim::FaultKind::Timeout, .on = sim::Operation::DfuDnload});
    const auto started = Clock().Now();
    const Answer answer = WithClockRunning<Answer>([&] { return WriteBlock(image, 0); });
    EXPECT_EQ(answer.status, StatusOf(kIOReturnError));
    EXPECT_GE(Clock().Now() - started, 5s);
    EXPECT_TRUE(KernelLog::Shared().Contains("SendRequestDevice(): Bad Request device.. Return = e0004051"));
}

TEST_F(DfuDownloadTest, DfuStatusRequestCopiesTheAnswerIntoTheBlock) {
    StartInDfuMode();
    const auto image = TestImage(zyr::DFU_XFER_SIZE);
    ASSERT_EQ(WriteBlock(image, 0).status, 0);
    std::memset(&connection_.block->bStatus, 0xEE, 6);
    EXPECT_EQ(Request(connection_, zyr::kRequestGetDFUStatus).status, 0);
    // bStatus, bwPollTimeout (3 bytes), bState, iString
    const std::uint8_t kExpected[] = {0x00, 0x00, 0x00, 0x00, sim::dfuDNLOAD_IDLE, 0x00};
    EXPECT_EQ(std::memcmp(&connection_.block->bStatus, kExpected, sizeof kExpected), 0);

    // A failed status request leaves the bytes as they were.
    headset_->InjectFault({.kind = sim::FaultKind::Stall, .on = sim::Operation::DfuGetStatus});
    std::memset(&connection_.block->bStatus, 0xEE, 6);
    EXPECT_EQ(Request(connection_, zyr::kRequestGetDFUStatus).status, StatusOf(kIOUSBPipeStalled));
    EXPECT_EQ(connection_.block->bState, 0xEE);

    // So does a short one: three bytes of six are no status.
    headset_->InjectFault({.kind = sim::FaultKind::CorruptAnswer,
                           .on = sim::Operation::DfuGetStatus,
                           .corrupt = [](auto& answer) { answer.resize(3); }});
    EXPECT_EQ(Request(connection_, zyr::kRequestGetDFUStatus).status, StatusOf(kIOReturnUnderrun));
    EXPECT_EQ(connection_.block->bState, 0xEE);
}

// Only a status answer received for a block confirms it; the state left in the record by the
// previous block's answer says nothing about this one.
struct UnconfirmedBlockCase {
    const char* name;
    sim::FaultKind fault;
    int times;
};

class UnconfirmedBlockTest : public DfuDownloadTest,
                             public ::testing::WithParamInterface<UnconfirmedBlockCase> {};

TEST_P(UnconfirmedBlockTest, BlockWithoutAStatusAnswerOfItsOwnIsAFailure) {
    StartInDfuMode();
    const auto image = TestImage(6 * zyr::DFU_XFER_SIZE, 13);
    for (std::uint16_t block = 0; block < 4; ++block)
        ASSERT_EQ(WriteBlock(image, block).status, 0);
    headset_->InjectFault(
        {.kind = GetParam().fault, .on = sim::Operation::DfuGetStatus, .times = GetParam().times});
    EXPECT_EQ(WithClockRunning<Answer>([&] { return WriteBlock(image, 4); }).status,
              StatusOf(kIOReturnError));
    EXPECT_EQ(DownloadsOf(4), 1u) << "not sent again";
}

INSTANTIATE_TEST_SUITE_P(
    StatusAfterBlockFour, UnconfirmedBlockTest,
    ::testing::Values(UnconfirmedBlockCase{"EveryStatusStalls", sim::FaultKind::Stall, -1},
                      UnconfirmedBlockCase{"HeadsetUnplugged", sim::FaultKind::Unplug, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A status answer lost while the chip is busy: the chip is asked again only once the longest wait the
// driver honours is over (the lost answer may have asked for that), and never cleared (which would
// abort the image). A block may take longer than any before it.
struct LostAnswerCase {
    const char* name;
    sim::FaultKind fault;
    std::uint16_t block;
    platform::Duration busy;
    // How long the lost block itself keeps the chip busy, when longer than the others.
    platform::Duration slower{};
};

class LostBusyAnswerTest : public DfuDownloadTest, public ::testing::WithParamInterface<LostAnswerCase> {};

TEST_P(LostBusyAnswerTest, ChipIsAskedAgainAfterTheLongestWaitAndNeverCleared) {
    const LostAnswerCase& lost = GetParam();
    sim::HeadsetConfig config;
    config.latencies.blockProgramming = lost.busy;
    StartInDfuMode(config);
    const auto image = TestImage(6 * zyr::DFU_XFER_SIZE, 17);
    const bool allWritten = WithClockRunning<bool>(
        [&] {
            for (std::uint16_t block = 0; block < Blocks(image); ++block) {
                if (block == lost.block) {
                    if (lost.slower != platform::Duration{})
                        headset_->InjectFault({.kind = sim::FaultKind::Busy,
                                               .on = sim::Operation::DfuDnload,
                                               .pollTimeout = lost.slower});
                    // The status answer after the block goes astray, not one the driver asks for
                    // before it to find the chip idle.
                    headset_->InjectFault(
                        {.kind = lost.fault, .on = sim::Operation::DfuGetStatus, .afterBlock = lost.block});
                }
                if (WriteBlock(image, block).status != 0) return false;
            }
            return true;
        },
        5ms);
    ASSERT_TRUE(allWritten);
    EXPECT_EQ(headset_->ReceivedImage(), image);
    EXPECT_EQ(DownloadsOf(lost.block), 1u);
    EXPECT_EQ(headset_->CountRequests(sim::Operation::DfuClrStatus), 0u);
    EXPECT_FALSE(ChipEverInError());

    // The status requests after the block: the one whose answer went astray, then the next, which
    // waited out the chip's busy time.
    platform::TimePoint sentAt{};
    std::vector<platform::TimePoint> asked;
    for (const auto& record : headset_->Requests()) {
        if (record.operation == sim::Operation::DfuDnload && record.setup.wValue == lost.block)
            sentAt = record.at;
        if (record.operation == sim::Operation::DfuDnload && record.setup.wValue == lost.block + 1) break;
        if (record.operation == sim::Operation::DfuGetStatus && sentAt != platform::TimePoint{})
            asked.push_back(record.at);
    }
    ASSERT_GE(asked.size(), 2u);
    EXPECT_GE(asked[1] - sentAt, std::max(lost.busy, lost.slower));
    // Every wait the chip asked for was kept, the one in the lost answer too.
    for (const auto& record : headset_->Requests())
        EXPECT_FALSE(record.early) << record.Describe() << " came before the chip's poll time-out";
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, LostBusyAnswerTest,
    ::testing::Values(LostAnswerCase{"StalledAtBlockThree", sim::FaultKind::Stall, 3, 20ms},
                      LostAnswerCase{"GarbledAtBlockThree", sim::FaultKind::CorruptAnswer, 3, 20ms},
                      LostAnswerCase{"GarbledAtASlowerBlockThree", sim::FaultKind::CorruptAnswer, 3, 20ms,
                                     300ms},
                      LostAnswerCase{"StalledAtTheFirstBlock", sim::FaultKind::Stall, 0, 300ms},
                      LostAnswerCase{"GarbledAtTheFirstBlock", sim::FaultKind::CorruptAnswer, 0, 300ms}),
    [](const auto& info) { return std::string(info.param.name); });

// The final request: the empty download goes out once, and the driver waits through the
// manifestation as long as the chip asks (bwPollTimeout), asking nothing in between.
struct ManifestationCase {
    const char* name;
    bool tolerant;
    sim::ManifestSilence silence;
    std::uint16_t status;
};

class ManifestationTest : public DfuDownloadTest, public ::testing::WithParamInterface<ManifestationCase> {
  protected:
    std::vector<std::uint8_t> Downloaded() {
        return DownloadedThreeBlocks(GetParam().tolerant, GetParam().silence);
    }
};

// A headset in DFU mode that manifests for 400 ms, with three blocks written, and the final request
// set up in the block.
std::vector<std::uint8_t> DfuDownloadTest::DownloadedThreeBlocks(bool tolerant,
                                                                 sim::ManifestSilence silence) {
    {
        sim::HeadsetConfig config;
        config.manifestationTolerant = tolerant;
        config.manifestSilence = silence;
        config.latencies.blockProgramming = 4ms;
        config.latencies.manifestation = 400ms;
        StartInDfuMode(config);
        auto image = TestImage(3 * zyr::DFU_XFER_SIZE, 19);
        EXPECT_TRUE(WithClockRunning<bool>([&] {
            for (std::uint16_t block = 0; block < 3; ++block)
                if (WriteBlock(image, block).status != 0) return false;
            return true;
        }));
        headset_->ClearRequests();
        connection_.block->size = 0;
        connection_.block->block = 3;
        return image;
    }
}

TEST_P(ManifestationTest, FinalRequestWaitsWhatTheChipAsksAndSendsTheEmptyDownloadOnce) {
    const auto image = Downloaded();
    const auto started = Clock().Now();
    EXPECT_EQ(RequestWhileClockRuns(connection_, zyr::kRequestDFUWrite).status, GetParam().status);
    EXPECT_GE(Clock().Now() - started, 400ms);
    EXPECT_EQ(headset_->CountRequests(sim::Operation::DfuDnload), 1u);
    EXPECT_EQ(headset_->CountRequests(sim::Operation::DfuClrStatus), 0u);
    for (const auto& record : headset_->Requests())
        EXPECT_FALSE(record.early) << record.Describe() << " came before the chip's poll time-out";
    EXPECT_EQ(headset_->Firmware(), image);
    EXPECT_EQ(headset_->ManifestedDownloads(), 1);
}

// A chip that refuses the image says so in the status that follows the final download, or when its
// manifestation ends: a failure, never the 700 of a chip that manifests, and the error is left for
// the application to read.
TEST_P(ManifestationTest, ImageTheChipRefusesIsAFailureAndItsErrorStays) {
    const auto image = Downloaded();
    headset_->InjectFault({.kind = sim::FaultKind::ManifestationError, .dfuStatus = sim::errVERIFY});
    EXPECT_EQ(RequestWhileClockRuns(connection_, zyr::kRequestDFUWrite).status, StatusOf(kIOReturnIOError));
    EXPECT_EQ(headset_->CountRequests(sim::Operation::DfuClrStatus), 0u);
    EXPECT_EQ(headset_->DfuState(), sim::dfuERROR);
    EXPECT_EQ(headset_->DfuStatus(), sim::errVERIFY);
    EXPECT_EQ(Request(connection_, zyr::kRequestGetDFUStatus).status, 0);
    EXPECT_EQ(connection_.block->bStatus, sim::errVERIFY);
    EXPECT_EQ(headset_->ManifestedDownloads(), 0);
    EXPECT_TRUE(headset_->Firmware().empty());
}

// After the final download, only an answer of the chip tells how its manifestation went. An answer
// that does not come is asked for again once the longest wait the driver honours is over; lasting
// silence, a stall or a chip that never ends its manifestation is a failure of its own code, never the
// 700 of a chip that manifests, and the request answers the chip's last status answer (bState 0xFF:
// none came). Nothing is cleared on the chip.
struct ManifestationFaultCase {
    const char* name;
    bool tolerant;
    std::vector<sim::Fault> faults;
    IOReturn status;
    std::uint8_t lastState;  // bState the final request answers
    std::uint8_t chipState;  // where the chip is left
    int manifested;
};

class ManifestationFaultTest : public DfuDownloadTest,
                               public ::testing::WithParamInterface<ManifestationFaultCase> {};

TEST_P(ManifestationFaultTest, OnlyAManifestationTheChipConfirmsIsSuccess) {
    const ManifestationFaultCase& c = GetParam();
    const auto image = DownloadedThreeBlocks(c.tolerant, sim::ManifestSilence::Stall);
    for (const auto& fault : c.faults)
        headset_->InjectFault(fault);
    std::memset(&connection_.block->bStatus, 0xEE, 6);
    const Answer answer =
        WithClockRunning<Answer>([&] { return Request(connection_, zyr::kRequestDFUWrite); }, 20ms);
    EXPECT_EQ(answer.call, kIOReturnSuccess);
    EXPECT_EQ(answer.status, StatusOf(c.status)) << IOReturnText(c.status);
    if (c.status != kIOReturnSuccess && c.status != kIOReturnError) {
        EXPECT_EQ(connection_.block->bState, c.lastState);
    }
    EXPECT_EQ(headset_->DfuState(), c.chipState);
    EXPECT_EQ(headset_->ManifestedDownloads(), c.manifested);
    EXPECT_EQ(headset_->Firmware().empty(), c.manifested == 0);
    EXPECT_EQ(headset_->CountRequests(sim::Operation::DfuDnload), 1u);
    EXPECT_EQ(headset_->CountRequests(sim::Operation::DfuClrStatus), 0u);
    EXPECT_EQ(headset_->CountRequests(sim::Operation::DfuAbort), 0u);
    for (const auto& record : headset_->Requests())
        EXPECT_FALSE(record.early) << record.Describe() << " came before the chip's poll time-out";
}

const sim::Fault kStatusLostOnce{
    .kind = sim::FaultKind::Timeout, .on = sim::Operation::DfuGetStatus, .afterFinalDownload = true};
const sim::Fault kStatusLostForGood{.kind = sim::FaultKind::Timeout,
                                    .on = sim::Operation::DfuGetStatus,
                                    .times = -1,
                                    .afterFinalDownload = true};
// The chip answered that it manifests; every answer after that goes astray.
const sim::Fault kStatusLostOnceManifesting{.kind = sim::FaultKind::CorruptAnswer,
                                            .on = sim::Operation::DfuGetStatus,
                                            .skip = 1,
                                            .times = -1,
                                            .afterFinalDownload = true};
const sim::Fault kStatusStalled{
    .kind = sim::FaultKind::Stall, .on = sim::Operation::DfuGetStatus, .afterFinalDownload = true};
const sim::Fault kRefused{.kind = sim::FaultKind::ManifestationError, .dfuStatus = sim::errVERIFY};
const sim::Fault kStuck{.kind = sim::FaultKind::ManifestationStuck, .pollTimeout = 10ms};

INSTANTIATE_TEST_SUITE_P(
    Faults, ManifestationFaultTest,
    ::testing::Values(
        // Asked again, it answers: the manifestation goes on as without the fault.
        ManifestationFaultCase{
            "TolerantStatusLostOnce", true, {kStatusLostOnce}, kIOReturnSuccess, 0, sim::dfuIDLE, 1},
        ManifestationFaultCase{"IntolerantStatusLostOnce",
                               false,
                               {kStatusLostOnce},
                               kIOReturnError,
                               0,
                               sim::dfuMANIFEST_WAIT_RESET,
                               1},
        ManifestationFaultCase{"TolerantStatusLostForGood",
                               true,
                               {kStatusLostForGood},
                               zyr::kManifestationNotConfirmed,
                               0xFF,
                               sim::dfuMANIFEST_SYNC,
                               0},
        ManifestationFaultCase{"IntolerantStatusLostForGood",
                               false,
                               {kStatusLostForGood},
                               zyr::kManifestationNotConfirmed,
                               0xFF,
                               sim::dfuMANIFEST_SYNC,
                               0},
        ManifestationFaultCase{"TolerantStatusLostWhileManifesting",
                               true,
                               {kStatusLostOnceManifesting},
                               zyr::kManifestationNotConfirmed,
                               sim::dfuMANIFEST,
                               sim::dfuIDLE,
                               1},
        // The chip refused the image, and its answer saying so never came.
        ManifestationFaultCase{"TolerantRefusalLost",
                               true,
                               {kRefused, kStatusLostOnceManifesting},
                               zyr::kManifestationNotConfirmed,
                               sim::dfuMANIFEST,
                               sim::dfuERROR,
                               0},
        ManifestationFaultCase{"TolerantStatusStalled",
                               true,
                               {kStatusStalled},
                               zyr::kManifestationNotConfirmed,
                               0xFF,
                               sim::dfuMANIFEST_SYNC,
                               0},
        ManifestationFaultCase{"IntolerantStatusStalled",
                               false,
                               {kStatusStalled},
                               zyr::kManifestationNotConfirmed,
                               0xFF,
                               sim::dfuMANIFEST_SYNC,
                               0},
        ManifestationFaultCase{
            "TolerantRefusal", true, {kRefused}, kIOReturnIOError, sim::dfuERROR, sim::dfuERROR, 0},
        ManifestationFaultCase{
            "IntolerantRefusal", false, {kRefused}, kIOReturnIOError, sim::dfuERROR, sim::dfuERROR, 0},
        ManifestationFaultCase{"TolerantStuckInManifestSync",
                               true,
                               {kStuck},
                               zyr::kManifestationNotConfirmed,
                               sim::dfuMANIFEST_SYNC,
                               sim::dfuMANIFEST_SYNC,
                               0},
        ManifestationFaultCase{"IntolerantStuckInManifestSync",
                               false,
                               {kStuck},
                               zyr::kManifestationNotConfirmed,
                               sim::dfuMANIFEST_SYNC,
                               sim::dfuMANIFEST_SYNC,
                               0}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Chips, ManifestationTest,
    ::testing::Values(
        ManifestationCase{"Tolerant", true, sim::ManifestSilence::Stall, 0},
        // It answers nothing more until it is reset: the final request reports 700 (kIOReturnError),
        // which the download step takes for a chip that has begun to manifest.
        ManifestationCase{"StallsUntilReset", false, sim::ManifestSilence::Stall, StatusOf(kIOReturnError)},
        ManifestationCase{"SilentUntilReset", false, sim::ManifestSilence::Silent, StatusOf(kIOReturnError)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drivertest
