#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "native/BCCMD_PDU.h"
#include "sim/BccmdResponder.h"
#include "tests/driver/DriverTestSupport.h"

namespace drivertest {
namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;

std::vector<std::uint16_t> Words(std::size_t count, std::uint16_t seed) {
    std::vector<std::uint16_t> words(count);
    for (std::size_t i = 0; i < count; ++i)
        words[i] = static_cast<std::uint16_t>(seed * 0x0101 + i * 0x0F13);
    return words;
}

// Sets one 16-bit word of the BCCMD message inside an HCI event (after its 3-byte header).
void SetEventWord(std::vector<std::uint8_t>& event, std::size_t word, std::uint16_t value) {
    event[3 + 2 * word] = static_cast<std::uint8_t>(value & 0xFF);
    event[4 + 2 * word] = static_cast<std::uint8_t>(value >> 8);
}

// PS write of the words 0x1234 and 0x0001 to key 2, built as the application builds it; `stores`
// names where the chip is to keep it.
std::vector<std::uint8_t> PsWrite(std::uint8_t stores = 0x01) {
    return {
        0x00,   0xFC,  // HCI opcode 0xFC00
        0x15,          // parameter length 21
        0xC2,          // payload descriptor: first and last fragment, channel 2
        0x02,   0x00,  // type: set request
        0x0A,   0x00,  // length: 10 words
        0x01,   0x00,  // sequence number
        0x03,   0x70,  // variable 0x7003, PS
        0x00,   0x00,  // status
        0x02,   0x00,  // PS key 2
        0x02,   0x00,  // 2 words
        stores, 0x00,  // stores
        0x34,   0x12,  // 0x1234
        0x01,   0x00,  // 0x0001
    };
}

// PS clear of key 0x0108 from `stores`.
std::vector<std::uint8_t> PsClear(std::uint8_t stores = 0x01) {
    return {
        0x00,   0xFC,  // HCI opcode 0xFC00
        0x13,          // parameter length 19
        0xC2,          // payload descriptor
        0x02,   0x00,  // type: set request
        0x09,   0x00,  // length: 9 words
        0x01,   0x00,  // sequence number
        0x0C,   0x50,  // variable 0x500C, PS clear
        0x00,   0x00,  // status
        0x08,   0x01,  // PS key 0x0108
        stores, 0x00,  // stores
        0x00,   0x00,  //
        0x00,   0x00,  //
    };
}

class PSKeyTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        headset_ = Plug();
    }

    // A PS read through a fresh connection; the block is filled with 0xAA before the request.
    Answer Read(std::uint32_t key, zyr::ClientSharedBlock* copy = nullptr) {
        auto connection = Open(*headset_);
        EXPECT_TRUE(connection);
        if (!connection) return {};
        std::memset(connection->block->psData, 0xAA, sizeof connection->block->psData);
        connection->block->psCount = 0xAAAA;
        connection->block->psKey = key;
        const Answer answer = Request(*connection, zyr::kRequestPSRead);
        if (copy) std::memcpy(copy, connection->block, sizeof *copy);
        Close(*connection);
        return answer;
    }

    Answer ReadWhileClockRuns(std::uint32_t key, zyr::ClientSharedBlock* copy) {
        return WithClockRunning<Answer>([&] { return Read(key, copy); });
    }

    // The command in the block's data, its length in its size unless `size` says otherwise.
    Answer Forward(std::uint16_t request, std::vector<std::uint8_t> command,
                   std::optional<std::uint16_t> size = std::nullopt) {
        return RequestTo(*headset_, request, [&](zyr::ClientSharedBlock& block) {
            if (!command.empty())
                std::memcpy(block.data, command.data(), std::min(command.size(), sizeof block.data));
            block.size = size.value_or(static_cast<std::uint16_t>(command.size()));
        });
    }

    std::vector<std::vector<std::uint8_t>> HciCommandsSent() const {
        std::vector<std::vector<std::uint8_t>> commands;
        for (const auto& record : headset_->Requests(sim::Operation::HciCommand))
            commands.push_back(record.dataOut);
        return commands;
    }

    std::shared_ptr<sim::SimulatedHeadset> headset_;
    zyr::ClientSharedBlock block_{};
};

class PSKeyLengthTest : public PSKeyTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PSKeyLengthTest, KeyIsReadWhole) {
    const std::size_t count = GetParam();
    const auto words = Words(count, static_cast<std::uint16_t>(count));
    headset_->SetPsKey(0x0100, words);
    const Answer answer = Read(0x0100, &block_);
    ASSERT_EQ(answer.status, 0);
    ASSERT_EQ(block_.psCount, count);
    EXPECT_EQ(std::vector<std::uint16_t>(block_.psData, block_.psData + count), words);
    EXPECT_EQ(block_.psData[count], 0xAAAA) << "written past the key";
}

// 54 words fit one 128-byte read; 55 and more need several; from 120 on, neither the request nor
// the answer fits one HCI packet and both travel in fragments.
INSTANTIATE_TEST_SUITE_P(Words, PSKeyLengthTest, ::testing::Values(1, 54, 55, 60, 100, 119, 120, 128));

TEST_F(PSKeyTest, SizeAndReadRequestsGoOutByteForByte) {
    headset_->SetPsKey(512, {0x1111, 0x2222, 0x3333});
    headset_->ClearRequests();
    ASSERT_EQ(Read(512, &block_).status, 0);

    const std::vector<std::uint8_t> kPsSize = {
        0x00, 0xFC,  // HCI opcode 0xFC00
        0x13,        // parameter length 19
        0xC2,        // payload descriptor: first and last fragment, channel 2 (BCCMD)
        0x00, 0x00,  // type: get request
        0x09, 0x00,  // length: 9 words
        0x01, 0x00,  // sequence number
        0x06, 0x30,  // variable 0x3006, PS size
        0x00, 0x00,  // status
        0x00, 0x02,  // PS key 512
        0x00, 0x00,  // size
        0x01, 0x00,  // stores
        0x00, 0x00,
    };
    const std::vector<std::uint8_t> kPsRead = {
        0x00, 0xFC,  // HCI opcode 0xFC00
        0x17,        // parameter length 17 + 2n, n = 3
        0xC2,        // payload descriptor
        0x00, 0x00,  // type: get request
        0x0B, 0x00,  // length: 8 + n words
        0x01, 0x00,  // sequence number
        0x03, 0x70,  // variable 0x7003, PS
        0x00, 0x00,  // status
        0x00, 0x02,  // PS key 512
        0x03, 0x00,  // n
        0x01, 0x00,  // stores
        0x00, 0x00,  // n zero words
        0x00, 0x00,  //
        0x00, 0x00,  //
    };
    EXPECT_EQ(HciCommandsSent(), (std::vector<std::vector<std::uint8_t>>{kPsSize, kPsRead}));
    for (const auto& record : headset_->Requests(sim::Operation::HciCommand)) {
        EXPECT_EQ(record.setup.bmRequestType, 0x21);
        EXPECT_EQ(record.setup.bRequest, 0);
        EXPECT_EQ(record.setup.wValue, 0);
        EXPECT_EQ(record.setup.wIndex, 0);
    }
}

TEST_F(PSKeyTest, LongKeyTravelsInFragmentsBothWays) {
    headset_->SetPsKey(7, Words(128, 7));
    headset_->ClearRequests();
    ASSERT_EQ(Read(7, &block_).status, 0);
    const auto commands = HciCommandsSent();
    ASSERT_EQ(commands.size(), 3u);
    // The read request (16 + 256 bytes) is cut after 254 bytes of message.
    EXPECT_EQ(commands[1][2], 0xFF);
    EXPECT_EQ(commands[1][3], 0x42) << "first fragment, channel 2";
    EXPECT_EQ(commands[2][2], 19);
    EXPECT_EQ(commands[2][3], 0x82) << "last fragment, channel 2";
    EXPECT_GE(headset_->CountRequests(sim::Operation::HciEvent), 4u);
}

TEST_F(PSKeyTest, EmptyOrAbsentKeyAnswersZeroWordsAndClearsTheFirst128) {
    headset_->SetPsKey(0x0222, {});
    for (std::uint16_t key : {0x0222, 0x0333}) {
        ASSERT_EQ(Read(key, &block_).status, 0) << key;
        EXPECT_EQ(block_.psCount, 0) << key;
        for (std::size_t i = 0; i < 128; ++i)
            ASSERT_EQ(block_.psData[i], 0) << "word " << i;
        EXPECT_EQ(block_.psData[128], 0xAAAA);
    }
    EXPECT_TRUE(KernelLog::Shared().Contains("ZyrUSBDriver :: ProcessUserLevelRequest(): psSize is 0"));
}

TEST_F(PSKeyTest, KeyLongerThan128WordsIsAFailureAndLeavesTheBlock) {
    headset_->SetPsKey(9, Words(300, 9));
    EXPECT_EQ(Read(9, &block_).status, StatusOf(kIOReturnError));
    EXPECT_EQ(block_.psCount, 0xAAAA);
    EXPECT_EQ(block_.psData[0], 0xAAAA);
    EXPECT_TRUE(
        KernelLog::Shared().Contains("ZyrUSBDriver :: ProcessUserLevelRequest(): psSize for psKey 9 = 300"));
    EXPECT_TRUE(KernelLog::Shared().Contains("ZyrUSBDriver :: ProcessUserLevelRequest(): psSize bad..."));
}

struct BadSizeCase {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> corrupt;
};

class BadSizeAnswerTest : public PSKeyTest, public ::testing::WithParamInterface<BadSizeCase> {};

TEST_P(BadSizeAnswerTest, OneBadSizeAnswerIsAskedAgainTwoFail) {
    const auto words = Words(5, 3);
    headset_->SetPsKey(3, words);
    headset_->InjectFault({.kind = sim::FaultKind::CorruptAnswer,
                           .on = sim::Operation::HciCommand,
                           .corrupt = GetParam().corrupt});
    ASSERT_EQ(Read(3, &block_).status, 0);
    EXPECT_EQ(std::vector<std::uint16_t>(block_.psData, block_.psData + block_.psCount), words);
    EXPECT_TRUE(KernelLog::Shared().Contains(
        "ZyrUSBDriver :: ProcessUserLevelRequest(): Read again, psSize for psKey 3 = 5"));

    // The first answer and the one asked again both bad: 700, the block as it was.
    headset_->InjectFault({.kind = sim::FaultKind::CorruptAnswer,
                           .on = sim::Operation::HciCommand,
                           .times = 2,
                           .corrupt = GetParam().corrupt});
    EXPECT_EQ(Read(3, &block_).status, StatusOf(kIOReturnError));
    EXPECT_EQ(block_.psCount, 0xAAAA);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BadSizeAnswerTest,
    ::testing::Values(BadSizeCase{"SizeAbove128", [](auto& event) { SetEventWord(event, 6, 200); }},
                      BadSizeCase{"AnswerForAnotherKey", [](auto& event) { SetEventWord(event, 5, 4); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PSKeyTest, AnswerWithFewerWordsThanAskedIsAFailureNotAShortKey) {
    headset_->SetPsKey(4, Words(60, 4));
    // The size answer passes; the read answer says it holds 20 words.
    headset_->InjectFault({.kind = sim::FaultKind::CorruptAnswer,
                           .on = sim::Operation::HciCommand,
                           .skip = 1,
                           .corrupt = [](auto& event) {
                               if (event[2] & 0x40) SetEventWord(event, 6, 20);
                           }});
    EXPECT_EQ(Read(4, &block_).status, StatusOf(kIOReturnError));
    EXPECT_EQ(block_.psCount, 0xAAAA);
    EXPECT_TRUE(
        KernelLog::Shared().Contains("ZyrUSBDriver :: ProcessUserLevelRequest(): Unable to read psKey 4..."));
}

TEST_F(PSKeyTest, ChipThatNeverAnswersEndsTheReadAfterItsTimeOut) {
    headset_->InjectFault({.kind = sim::FaultKind::Timeout, .on = sim::Operation::HciEvent, .times = -1});
    const auto started = Clock().Now();
    EXPECT_EQ(ReadWhileClockRuns(1, &block_).status, StatusOf(kIOReturnError));
    EXPECT_GE(Clock().Now() - started, 4s);
    EXPECT_EQ(block_.psCount, 0xAAAA);
}

TEST_F(PSKeyTest, KeyNumberBeyondSixteenBitsIsRefused) {
    headset_->ClearRequests();
    EXPECT_EQ(Read(0x10001, &block_).status, StatusOf(kIOReturnBadArgument));
    EXPECT_TRUE(HciCommandsSent().empty());
}

TEST_F(DriverTest, PSReadOfAHeadsetInDfuModeFails) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    auto headset = Plug(config);
    EXPECT_EQ(RequestTo(*headset, zyr::kRequestPSRead, [](auto& block) { block.psKey = 1; }).status,
              StatusOf(kIOReturnError));
}

TEST_F(PSKeyTest, ForwardedPSWriteLandsInTheStoreAndReadsBack) {
    const auto kPsWrite = PsWrite();
    headset_->ClearRequests();
    const Answer answer = Forward(zyr::kRequestPSWrite, kPsWrite);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(HciCommandsSent(), (std::vector<std::vector<std::uint8_t>>{kPsWrite}));
    EXPECT_EQ(headset_->PsKey(2), (std::vector<std::uint16_t>{0x1234, 0x0001}));

    // The chip's answers to forwarded commands wait unread in the pipe; the next read is not misled
    // by them, however many there are.
    ASSERT_EQ(Forward(zyr::kRequestPSWrite, kPsWrite).status, 0);
    ASSERT_EQ(Read(2, &block_).status, 0);
    EXPECT_EQ(std::vector<std::uint16_t>(block_.psData, block_.psData + block_.psCount),
              (std::vector<std::uint16_t>{0x1234, 0x0001}));
}

TEST_F(PSKeyTest, ForwardedPSClearErasesTheKey) {
    headset_->SetPsKey(0x0108, {0x4241});
    const auto kPsClear = PsClear();
    EXPECT_EQ(Forward(zyr::kRequestPSClear, kPsClear).status, 0);
    EXPECT_FALSE(headset_->PsKey(0x0108));
    ASSERT_EQ(Read(0x0108, &block_).status, 0);
    EXPECT_EQ(block_.psCount, 0);
}

TEST_F(PSKeyTest, CommandLongerThanTheCommandBufferIsRefused) {
    headset_->ClearRequests();
    EXPECT_EQ(Forward(zyr::kRequestPSWrite, std::vector<std::uint8_t>(1024, 0x11)).status,
              StatusOf(kIOReturnBadArgument));
    EXPECT_TRUE(HciCommandsSent().empty());
}

TEST_F(PSKeyTest, FailedSendingIsAFailureExceptForTheWarmReset) {
    headset_->InjectFault({.kind = sim::FaultKind::Stall, .on = sim::Operation::HciCommand, .times = -1});
    EXPECT_EQ(Forward(zyr::kRequestPSWrite, PsWrite()).status, StatusOf(kIOUSBPipeStalled));
    EXPECT_EQ(Forward(zyr::kRequestPSClear, PsClear()).status, StatusOf(kIOUSBPipeStalled));
    EXPECT_TRUE(
        KernelLog::Shared().Contains("ZyrUSBDriver :: ProcessUserLevelRequest(): send HCICommand bad.."));
    // A chip that stalls the warm reset refused it; one that restarts answers nothing and may leave
    // the transfer unfinished, which is no failure.
    EXPECT_EQ(Forward(zyr::kRequestWarmReset, WarmResetCommand()).status, StatusOf(kIOUSBPipeStalled));
    headset_->ClearFaults();
    headset_->InjectFault({.kind = sim::FaultKind::Error, .on = sim::Operation::HciCommand, .times = -1});
    EXPECT_EQ(Forward(zyr::kRequestWarmReset, WarmResetCommand()).status, 0);
}

// Requests 6, 7 and 8 forward the commands the application builds, and nothing else; one that sends
// nothing answers a failure, never success.
struct ForwardedCase {
    const char* name;
    std::uint16_t request;
    std::vector<std::uint8_t> command;
    bool forwarded;
    // What a command that is not sent answers, and the log line that says why.
    IOReturn refusal = kIOReturnBadArgument;
    const char* why = "refused the HCI command";
    // The block's size field, when it is not the command's length.
    std::optional<std::uint16_t> size = std::nullopt;
    // Sent to a headset in DFU mode, which has no HCI interface.
    bool dfuMode = false;
    // The HCI interface cannot be taken from its kernel driver.
    bool claimRefused = false;
};

void PrintTo(const ForwardedCase& value, std::ostream* out) { *out << value.name; }

class ForwardedCommandTest : public PSKeyTest, public ::testing::WithParamInterface<ForwardedCase> {};

TEST_P(ForwardedCommandTest, OnlyTheApplicationsCommandsReachTheChip) {
    if (GetParam().dfuMode) {
        sim::HeadsetConfig config;
        config.mode = sim::HeadsetMode::Dfu;
        headset_ = Plug(config, {3});
    }
    if (GetParam().claimRefused)
        headset_->InjectFault(
            {.kind = sim::FaultKind::Error, .on = sim::Operation::ClaimInterface, .times = -1});
    headset_->ClearRequests();
    const Answer answer = Forward(GetParam().request, GetParam().command, GetParam().size);
    if (GetParam().forwarded) {
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(HciCommandsSent(), (std::vector<std::vector<std::uint8_t>>{GetParam().command}));
    } else {
        EXPECT_EQ(answer.status, StatusOf(GetParam().refusal));
        EXPECT_TRUE(HciCommandsSent().empty());
        EXPECT_TRUE(KernelLog::Shared().Contains(std::string("ZyrUSBDriver :: ProcessUserLevelRequest(): ") +
                                                 GetParam().why));
    }
}

std::vector<std::uint8_t> With(std::vector<std::uint8_t> command, std::size_t at, std::uint8_t value) {
    command[at] = value;
    return command;
}

std::vector<std::uint8_t> WithoutItsLast(std::vector<std::uint8_t> command, std::size_t count) {
    command.resize(command.size() - count);
    return command;
}

// A PS write of three words whose PS key length says two.
const std::vector<std::uint8_t> kPsWriteLongerThanItsKeyLength = {
    0x00, 0xFC,  // HCI opcode 0xFC00
    0x17,        // parameter length 23
    0xC2,        // payload descriptor: first and last fragment, channel 2
    0x02, 0x00,  // type: set request
    0x0B, 0x00,  // length: 11 words
    0x01, 0x00,  // sequence number
    0x03, 0x70,  // variable 0x7003, PS
    0x00, 0x00,  // status
    0x02, 0x00,  // PS key 2
    0x02, 0x00,  // 2 words, but three follow
    0x01, 0x00,  // stores
    0x34, 0x12,  // 0x1234
    0x01, 0x00,  // 0x0001
    0x99, 0x99,  // 0x9999
};

// The chip's radio test (variable 0x5004), well formed in every other way.
const std::vector<std::uint8_t> kRadioTest = {
    0x00, 0xFC,  // HCI opcode 0xFC00
    0x13,        // parameter length 19
    0xC2,        // payload descriptor
    0x02, 0x00,  // type: set request
    0x09, 0x00,  // length: 9 words
    0x01, 0x00,  // sequence number
    0x04, 0x50,  // variable 0x5004, radio test
    0x00, 0x00,  // status
    0x01, 0x00,  // test: carrier
    0x00, 0x00,  // parameters
    0x00, 0x00,  //
    0x00, 0x00,  //
};

const std::vector<std::uint8_t> kHciReset = {
    0x03, 0x0C,  // HCI opcode 0x0C03, Reset
    0x00,        // parameter length 0
};

INSTANTIATE_TEST_SUITE_P(
    Commands, ForwardedCommandTest,
    ::testing::Values(
        ForwardedCase{"PSWrite", zyr::kRequestPSWrite,
                      PSWriteCommand(2, std::vector<std::uint16_t>{0x1234, 1}), true},
        ForwardedCase{"LongestPSWrite", zyr::kRequestPSWrite,
                      PSWriteCommand(0x0100, Words(kMaxPSWriteWords, 3)), true},
        ForwardedCase{"PSClear", zyr::kRequestPSClear, PSClearCommand(0x0108), true},
        ForwardedCase{"EmptyPSWrite", zyr::kRequestPSWrite, PSWriteCommand(2, std::vector<std::uint16_t>{}),
                      true},
        ForwardedCase{"HciReset", zyr::kRequestPSWrite, kHciReset, false},
        ForwardedCase{"WarmResetCutShort", zyr::kRequestWarmReset, {0x00, 0xFC, 0x01, 0xC2}, false},
        ForwardedCase{"RadioTest", zyr::kRequestWarmReset, kRadioTest, false},
        ForwardedCase{"WarmResetAsPSWrite", zyr::kRequestPSWrite, WarmResetCommand(), false},
        ForwardedCase{"PSClearAsWarmReset", zyr::kRequestWarmReset, PSClearCommand(0x0108), false},
        ForwardedCase{"PSWriteAsPSClear", zyr::kRequestPSClear,
                      PSWriteCommand(2, std::vector<std::uint16_t>{1}), false},
        ForwardedCase{"GetRequest", zyr::kRequestPSWrite, With(PsWrite(), 4, 0x00), false},
        ForwardedCase{"OtherOpcode", zyr::kRequestPSWrite, With(PsWrite(), 1, 0xFD), false},
        ForwardedCase{"ParameterLengthTooLong", zyr::kRequestPSWrite, With(PsWrite(), 2, 0x16), false},
        ForwardedCase{"FirstFragmentOnly", zyr::kRequestPSWrite, With(PsWrite(), 3, 0x42), false},
        ForwardedCase{"BccmdLengthTooShort", zyr::kRequestPSWrite, With(PsWrite(), 6, 0x09), false},
        ForwardedCase{"NonZeroStatus", zyr::kRequestPSWrite, With(PsWrite(), 12, 0x01), false},
        ForwardedCase{"NoWordsButAByteAfterThem", zyr::kRequestPSWrite,
                      With(PSWriteCommand(2, std::vector<std::uint16_t>{}), 20, 0x01), false},
        ForwardedCase{"LongerThanItsKeyLength", zyr::kRequestPSWrite, kPsWriteLongerThanItsKeyLength, false},
        ForwardedCase{"Truncated", zyr::kRequestPSWrite, WithoutItsLast(PsWrite(), 2), false},
        ForwardedCase{"WarmResetWithPayload", zyr::kRequestWarmReset, With(WarmResetCommand(), 16, 0x01),
                      false},
        // A size of 0 sends nothing, whatever the data holds (a PS write of no words has 22 bytes).
        ForwardedCase{"PSWriteOfSizeZero", zyr::kRequestPSWrite, PsWrite(), false, kIOReturnInvalid,
                      "data is bad.. return kIOReturnInvalid(0x1)", 0},
        ForwardedCase{"PSClearOfSizeZero", zyr::kRequestPSClear, PsClear(), false, kIOReturnInvalid,
                      "data is bad.. return kIOReturnInvalid(0x1)", 0},
        ForwardedCase{"WarmResetOfSizeZero", zyr::kRequestWarmReset, WarmResetCommand(), false,
                      kIOReturnInvalid, "data is bad.. return kIOReturnInvalid(0x1)", 0},
        ForwardedCase{"WarmResetWithoutAnHciInterface", zyr::kRequestWarmReset, WarmResetCommand(), false,
                      kIOReturnError, "fpInterface or device->buffer is null.. return kIOReturnError(0x2bc)",
                      std::nullopt, true},
        ForwardedCase{"WarmResetWhoseInterfaceIsNotGiven", zyr::kRequestWarmReset, WarmResetCommand(), false,
                      kIOReturnError, "open interface bad.. return kIOReturnError(0x2bc)", std::nullopt,
                      false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A write or clear is done when the chip's answer says so: one it refuses, or never answers, is a
// failure (here: the ROM store, which is read-only).
struct RefusedCommandCase {
    const char* name;
    std::uint16_t request;
    std::vector<std::uint8_t> command;
    bool silent;
    std::uint16_t status;
};

class RefusedCommandTest : public PSKeyTest, public ::testing::WithParamInterface<RefusedCommandCase> {};

TEST_P(RefusedCommandTest, ChipsRefusalOrSilenceIsAFailure) {
    headset_->SetPsKey(0x0108, {0x4241});
    const auto before = headset_->PsKeys();
    if (GetParam().silent)
        headset_->InjectFault({.kind = sim::FaultKind::Timeout, .on = sim::Operation::HciEvent, .times = -1});
    const Answer answer =
        WithClockRunning<Answer>([&] { return Forward(GetParam().request, GetParam().command); });
    EXPECT_EQ(answer.status, GetParam().status);
    if (!GetParam().silent) {
        EXPECT_EQ(headset_->PsKeys(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, RefusedCommandTest,
                         ::testing::Values(RefusedCommandCase{"WriteToTheRom", zyr::kRequestPSWrite,
                                                              PsWrite(0x04), false, StatusOf(kIOReturnError)},
                                           RefusedCommandCase{"ClearFromTheRom", zyr::kRequestPSClear,
                                                              PsClear(0x04), false, StatusOf(kIOReturnError)},
                                           RefusedCommandCase{"WriteNeverAnswered", zyr::kRequestPSWrite,
                                                              PsWrite(), true,
                                                              StatusOf(kIOReturnNotResponding)}),
                         [](const auto& info) { return std::string(info.param.name); });

// An answer to a read of the same key that came too late for its read waits in the pipe ahead of
// the write's own: it has the write's sequence and variable, but is no confirmation of it.
TEST_F(PSKeyTest, ALateReadAnswerIsNotTakenForAWritesConfirmation) {
    const std::vector<std::uint8_t> kLateReadAnswer = {
        0xFF, 0x15, 0xC2,  // HCI vendor event, 21 bytes, BCCMD first and last fragment
        0x01, 0x00,        // type: get response
        0x0A, 0x00,        // length: 10 words
        0x01, 0x00,        // sequence number 1
        0x03, 0x70,        // variable 0x7003, PS
        0x00, 0x00,        // status: ok
        0x02, 0x00,        // PS key 2
        0x02, 0x00,        // 2 words
        0x04, 0x00,        // stores: ROM, as the write names
        0x11, 0x11,        // the words the key held
        0x22, 0x22,        //
    };
    headset_->InjectFault({.kind = sim::FaultKind::CorruptAnswer,
                           .on = sim::Operation::HciCommand,
                           .corrupt = [&](std::vector<std::uint8_t>& event) {
                               std::vector<std::uint8_t> both = kLateReadAnswer;
                               both.insert(both.end(), event.begin(), event.end());
                               event = both;
                           }});
    // The write names the ROM, which refuses it.
    const Answer answer =
        WithClockRunning<Answer>([&] { return Forward(zyr::kRequestPSWrite, PsWrite(0x04)); });
    EXPECT_EQ(answer.status, StatusOf(kIOReturnError));
    EXPECT_FALSE(headset_->PsKey(2));
}

// btusb holds the HCI interface of a headset no host has claimed, and usbfs refuses requests to it:
// the driver claims what a request needs when it first needs it, keeps it for the client's further
// requests, and hands it back when that client closes the driver.
TEST_F(PSKeyTest, DriverClaimsForItsClientAndHandsTheInterfacesBackWhenItCloses) {
    EXPECT_TRUE(headset_->ClaimedInterfaces().empty()) << "nothing claimed before a request";
    auto connection = Open(*headset_);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(headset_->ClaimedInterfaces().empty()) << "the open and the path check need no claim";

    auto forward = [&](std::uint16_t request, const std::vector<std::uint8_t>& command) {
        std::memcpy(connection->block->data, command.data(), command.size());
        connection->block->size = static_cast<std::uint16_t>(command.size());
        return Request(*connection, request).status;
    };
    ASSERT_EQ(forward(zyr::kRequestPSWrite, PsWrite()), 0);
    EXPECT_EQ(headset_->ClaimedInterfaces(), (std::set<std::uint8_t>{0}));
    connection->block->psKey = 2;
    ASSERT_EQ(Request(*connection, zyr::kRequestPSRead).status, 0);
    ASSERT_EQ(forward(zyr::kRequestPSClear, PsClear()), 0);
    EXPECT_EQ(Request(*connection, zyr::kRequestGetDFUStatus).status, 0);
    EXPECT_EQ(headset_->ClaimedInterfaces(), (std::set<std::uint8_t>{0, 2}));
    EXPECT_EQ(headset_->CountRequests(sim::Operation::ClaimInterface), 2u) << "each claimed once";
    EXPECT_EQ(headset_->CountRequests(sim::Operation::ReleaseInterface), 0u) << "no release between requests";

    Close(*connection);
    EXPECT_TRUE(headset_->ClaimedInterfaces().empty());
    EXPECT_EQ(headset_->CountRequests(sim::Operation::ReleaseInterface), 2u);
    EXPECT_EQ(headset_->PsKey(2), (std::vector<std::uint16_t>{0x1234, 0x0001}));
}

// A driver that stops (its headset left, the host quits) in the middle of a client's session hands
// back what it held.
TEST_F(PSKeyTest, DriverThatStopsWhileOpenHandsTheInterfacesBack) {
    auto connection = Open(*headset_);
    ASSERT_TRUE(connection);
    connection->block->psKey = 1;
    ASSERT_EQ(Request(*connection, zyr::kRequestPSRead).status, 0);
    EXPECT_EQ(headset_->ClaimedInterfaces(), (std::set<std::uint8_t>{0, 2}));
    registry_->DetachBus(bus_);
    Quiet();
    EXPECT_TRUE(headset_->ClaimedInterfaces().empty());
    Close(*connection);
}

// An event that ends on a full 16-byte packet lets one read run on into the answer behind it.
TEST_F(PSKeyTest, AnswerBehindAnotherEventInTheSameReadIsFound) {
    const auto words = Words(5, 1);
    headset_->SetPsKey(0x0100, words);
    headset_->InjectFault({.kind = sim::FaultKind::CorruptAnswer,
                           .on = sim::Operation::HciCommand,
                           .times = -1,
                           .corrupt = [](std::vector<std::uint8_t>& event) {
                               // Number of Completed Packets, 16 bytes, sent just before the answer.
                               std::vector<std::uint8_t> both = {0x13, 14, 1, 0x01, 0x00, 0x02, 0x00, 0,
                                                                 0,    0,  0, 0,    0,    0,    0,    0};
                               both.insert(both.end(), event.begin(), event.end());
                               event = both;
                           }});
    ASSERT_EQ(Read(0x0100, &block_).status, 0);
    EXPECT_EQ(std::vector<std::uint16_t>(block_.psData, block_.psData + block_.psCount), words);
    ASSERT_EQ(Forward(zyr::kRequestPSWrite, PsWrite()).status, 0);
}

// With a chip's latencies (its answers come 2 ms after a command, each transfer takes 1 ms) the
// answers are awaited, not hoped for.
TEST_F(PSKeyTest, ChipWithRealisticLatenciesAnswersReadsWritesAndClears) {
    headset_->SetLatencies(sim::Latencies::Realistic());
    const auto words = Words(60, 6);
    headset_->SetPsKey(0x0100, words);
    const bool done = WithClockRunning<bool>([&] {
        return Read(0x0100, &block_).status == 0 && Forward(zyr::kRequestPSWrite, PsWrite()).status == 0 &&
               Forward(zyr::kRequestPSClear, PsClear()).status == 0;
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(std::vector<std::uint16_t>(block_.psData, block_.psData + block_.psCount), words);
    EXPECT_EQ(headset_->PsKey(2), (std::vector<std::uint16_t>{0x1234, 0x0001}));
    EXPECT_FALSE(headset_->PsKey(0x0108));
}

// The driver names the implementation store, where the application writes; a key only the factory
// store holds is not there for it.
TEST_F(PSKeyTest, ReadSeesTheImplementationStoreOnly) {
    headset_->SetPsKey(0x0150, {0xFAC7}, sim::kPsStoreFactory);
    ASSERT_EQ(Read(0x0150, &block_).status, 0);
    EXPECT_EQ(block_.psCount, 0);
    headset_->SetPsKey(0x0150, {0x1111});
    ASSERT_EQ(Read(0x0150, &block_).status, 0);
    ASSERT_EQ(block_.psCount, 1);
    EXPECT_EQ(block_.psData[0], 0x1111);
}

}  // namespace
}  // namespace drivertest
