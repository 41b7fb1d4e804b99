/*
 * Runs TestEngineAgent's key reads, writes, clears, warm resets and product string queries against
 * a simulated headset. The fixture plugs one headset and keeps its entry path, by which the agent
 * finds the driver instance. Results are checked on both sides: what the agent returns and logs,
 * and what the headset's store and request record show. Faults injected into the headset, a held
 * instance and a removed transport bring out the failure answers. The last fixture sends the same
 * operations through the driver host's socket.
 */
#include <gtest/gtest.h>

#include "native/BCCMD_PDU.h"
#include "native/DeviceManager_objc.h"
#include "native/DriverConnection.h"
#include "native/TestEngineAgent.h"
#include "tests/native/NativeDriverTest.h"

namespace nativetest {
namespace {

using namespace platform::kernel;

class PSKeyClientTest : public NativeDriverTest {
  protected:
    void SetUp() override {
        NativeDriverTest::SetUp();
        headset_ = Plug();
        path_ = headset_->EntryPath();
        // Plugging may leave requests in the record; clearing them lets the tests compare the
        // whole record with what the agent sent.
        headset_->ClearRequests();
    }

    // The bytes of each HCI command the headset received, in the order of its record.
    std::vector<std::vector<std::uint8_t>> HciCommandsSent() const {
        std::vector<std::vector<std::uint8_t>> commands;
        for (const auto& record : headset_->Requests(sim::Operation::HciCommand))
            commands.push_back(record.dataOut);
        return commands;
    }

    TestEngineAgent agent_;
    std::shared_ptr<sim::SimulatedHeadset> headset_;
    std::string path_;
};

TEST_F(PSKeyClientTest, WriteLandsInTheStoreAndReadsBackAppended) {
    // Numbers are cut to 16 bits: 65537 goes out as 1.
    EXPECT_EQ(agent_.PSWrite(path_, 0x0002, {0x1234, 65537}), 0);
    EXPECT_EQ(headset_->PsKey(0x0002), (std::vector<std::uint16_t>{0x1234, 0x0001}));
    EXPECT_EQ(HciCommandsSent(), (std::vector<std::vector<std::uint8_t>>{
                                     PSWriteCommand(0x0002, std::vector<std::uint16_t>{0x1234, 0x0001})}));

    // The 7 shows that PSRead appends to the caller's words and does not replace them.
    std::vector<std::int64_t> words = {7};
    EXPECT_EQ(agent_.PSRead(path_, 0x0002, words), 0);
    EXPECT_EQ(words, (std::vector<std::int64_t>{7, 0x1234, 0x0001}));
    EXPECT_TRUE(Logged("TestEngineAgent PSWrite(): return 0"));
    EXPECT_TRUE(Logged("TestEngine PSRead(): Exiting."));
}

// The chip answers a write or a clear with a status: one it refuses is reported as a failure.
TEST_F(PSKeyClientTest, WriteOrClearTheChipRefusesIsAFailure) {
    // Spoils the chip's answer to an HCI command. It is called again before the clear because one
    // call affects one answer, as the plain write at the end succeeds.
    auto refuse = [&] {
        headset_->InjectFault({.kind = sim::FaultKind::CorruptAnswer,
                               .on = sim::Operation::HciCommand,
                               .corrupt = [](std::vector<std::uint8_t>& event) {
                                   event[11] = 5;  // the BCCMD status word: no access
                               }});
    };
    refuse();
    EXPECT_EQ(agent_.PSWrite(path_, 0x0002, {0x1234}), StatusOf(kIOReturnError));
    EXPECT_TRUE(Logged("TestEngineAgent PSWrite(): return " + std::to_string(StatusOf(kIOReturnError))));
    refuse();
    EXPECT_EQ(agent_.PSClear(path_, 0x0001), StatusOf(kIOReturnError));
    EXPECT_EQ(agent_.PSWrite(path_, 0x0002, {0x1234}), 0);
}

TEST_F(PSKeyClientTest, ReadOfAnEmptyKeyAnswersZeroWithNoWords) {
    headset_->SetPsKey(0x0200, {});
    std::array<std::uint16_t, TestEngineAgent::kMaxReadWords> words{};
    // A start value other than 0 shows that the call really sets the count.
    std::uint16_t count = 99;
    EXPECT_EQ(PSReadFunc(path_, 0x0200, words, count), 0);
    EXPECT_EQ(count, 0);
    std::vector<std::int64_t> appended;
    EXPECT_EQ(agent_.PSRead(path_, 0x0200, appended), 0);
    EXPECT_TRUE(appended.empty());
}

TEST_F(PSKeyClientTest, FailedReadLeavesTheArrayAlone) {
    headset_->InjectFault({.kind = sim::FaultKind::Stall, .on = sim::Operation::HciCommand, .times = -1});
    std::vector<std::int64_t> words = {1, 2};
    // A failed exchange with the chip answers differently from the -1 given for a path without an
    // instance, so callers can tell them apart.
    EXPECT_EQ(agent_.PSRead(path_, 0x0001, words), 700);
    EXPECT_EQ(words, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(PSKeyClientTest, ClearErasesTheKey) {
    headset_->SetPsKey(0x0108, {0x4241});
    EXPECT_EQ(agent_.PSClear(path_, 0x0108), 0);
    // The key is gone altogether, unlike a key that is present with no words.
    EXPECT_FALSE(headset_->PsKey(0x0108));
    EXPECT_EQ(HciCommandsSent(), (std::vector<std::vector<std::uint8_t>>{PSClearCommand(0x0108)}));
}

TEST_F(PSKeyClientTest, WarmResetRestartsTheChipAndExpectsItsReturn) {
    // Set directly in the simulated store, so it adds no HCI command and the reset is the sole one
    // expected below.
    headset_->SetPsKey(0x02C2, {'N', 'e', 'w', ' ', 'N', 'a', 'm', 'e'});
    EXPECT_EQ(agent_.WarmReset(path_), 0);
    // A successful reset sets this flag; the tests without an instance or a transport show that a
    // failed one leaves it unset.
    EXPECT_TRUE(DeviceManager_objc::IsForceConnect());
    EXPECT_EQ(HciCommandsSent(), (std::vector<std::vector<std::uint8_t>>{WarmResetCommand()}));
    Quiet();
    // The chip took its product string from the store as it came back.
    EXPECT_EQ(headset_->ProductString(), "New Name");
    // The path is asked for again, because path_ was taken before the restart.
    EXPECT_EQ(agent_.GetProductString(headset_->EntryPath()), "New Name");
}

TEST_F(PSKeyClientTest, LongestWriteThatFitsOneCommandGoesThroughAndALongerOneIsRefused) {
    std::vector<std::int64_t> words(kMaxPSWriteWords);
    // Differing words make the longest write more than a run of zeros.
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::int64_t>(i * 3);
    EXPECT_EQ(agent_.PSWrite(path_, 0x0300, words), 0);
    ASSERT_TRUE(headset_->PsKey(0x0300));
    EXPECT_EQ(headset_->PsKey(0x0300)->size(), kMaxPSWriteWords);
    // An HCI command has a two-byte opcode and a one-byte length before at most 255 parameter
    // bytes, and 3 + 255 = 258. The longest write therefore fills the command, and one more word
    // cannot fit.
    EXPECT_EQ(HciCommandsSent().back().size(), 258u);

    // Drops the record of the first write, so an empty one afterwards proves that the refusal came
    // before anything was sent.
    headset_->ClearRequests();
    words.push_back(1);
    EXPECT_EQ(agent_.PSWrite(path_, 0x0301, words), kIOReturnBadArgument);
    EXPECT_TRUE(HciCommandsSent().empty()) << "nothing of a write that cannot arrive whole";
    EXPECT_FALSE(headset_->PsKey(0x0301));
}

TEST_F(PSKeyClientTest, ProductStringArrivesWholeOrAsTheEmptyText) {
    headset_->SetPsKey(0x02C2, {'T', 'w', 'e', 'n', 't', 'y', ' ', 'c', 'h', 'a',
                                'r', 'a', 'c', 't', 'e', 'r', 's', ' ', 'o', 'k'});
    EXPECT_EQ(agent_.WarmReset(path_), 0);
    Quiet();
    EXPECT_EQ(agent_.GetProductString(headset_->EntryPath()), "Twenty characters ok");

    headset_->InjectFault({.kind = sim::FaultKind::Stall, .on = sim::Operation::GetDescriptor, .times = -1});
    // With the descriptor stalled the agent gives an empty text, not an error code or the name
    // read before.
    EXPECT_EQ(agent_.GetProductString(headset_->EntryPath()), "");
    EXPECT_TRUE(Logged("TestEngineAgent GetProductString(): return Empty string"));
}

TEST_F(PSKeyClientTest, ProductStringIsCutAtSixtyThreeBytesOnACharacterBoundary) {
    // 31 two-byte characters fill 62 bytes; the 32nd would end at byte 64.
    std::vector<std::uint16_t> name(40, 0x00E9);  // é
    // Forty such characters need 80 bytes in UTF-8, well over the limit, so the cut has to happen.
    headset_->SetPsKey(0x02C2, name);
    EXPECT_EQ(agent_.WarmReset(path_), 0);
    Quiet();
    std::string expected;
    // A cut at exactly 63 bytes would leave a lone 0xC3 at the end; the expected text stops at 62
    // to stay valid UTF-8.
    for (int i = 0; i < 31; ++i)
        expected += "\xC3\xA9";
    EXPECT_EQ(agent_.GetProductString(headset_->EntryPath()), expected);
}

TEST_F(PSKeyClientTest, WithoutAnInstanceEveryOperationAnswersMinusOne) {
    // A well-formed path that belongs to no plugged device. The fixture's headset is present all
    // the while, so the answers come from the path and not from a missing driver.
    const std::string other = "IOService:/UsbBus@1/Other Headset@1300000";
    std::vector<std::int64_t> words;
    EXPECT_EQ(agent_.PSRead(other, 1, words), -1);
    EXPECT_TRUE(words.empty());
    EXPECT_EQ(agent_.PSWrite(other, 1, {1}), -1);
    EXPECT_EQ(agent_.PSClear(other, 1), -1);
    EXPECT_EQ(agent_.WarmReset(other), -1);
    EXPECT_FALSE(DeviceManager_objc::IsForceConnect());
    EXPECT_EQ(agent_.GetProductString(other), "");
    EXPECT_FALSE(TestEngineAgent::IsDriverLoaded(other));
    EXPECT_TRUE(TestEngineAgent::IsDriverLoaded(path_));
    // Not one request reached the headset that is plugged in, so a failed match does not fall back
    // to another device.
    EXPECT_TRUE(headset_->Requests().empty());
}

TEST_F(PSKeyClientTest, FailedLookupIsNeitherAKeyNorALoadedDriver) {
    DriverConnection::SetTransport(nullptr);
    std::vector<std::int64_t> words;
    EXPECT_EQ(agent_.PSRead(path_, 1, words), -1);
    EXPECT_EQ(agent_.PSClear(path_, 1), -1);
    // Write and reset report the failed lookup by its own code, while read and clear answer -1 as
    // they do for an unknown path. Code that handles these results has to allow for both.
    EXPECT_EQ(agent_.PSWrite(path_, 1, {1}), kIOReturnNotAttached);
    EXPECT_EQ(agent_.WarmReset(path_), kIOReturnNotAttached);
    EXPECT_FALSE(DeviceManager_objc::IsForceConnect());
    EXPECT_FALSE(TestEngineAgent::IsDriverLoaded(path_));
}

TEST_F(PSKeyClientTest, OnlyTheNamedHeadsetIsWritten) {
    auto other = Plug();
    other->ClearRequests();
    // The whole store is compared later, so a change to any key of the second headset shows, and
    // its empty request record rules out even a harmless command.
    const auto before = other->PsKeys();
    EXPECT_EQ(agent_.PSWrite(path_, 0x0005, {0xBEEF}), 0);
    EXPECT_EQ(agent_.PSClear(path_, 0x0001), 0);
    EXPECT_EQ(headset_->PsKey(0x0005), (std::vector<std::uint16_t>{0xBEEF}));
    EXPECT_EQ(other->PsKeys(), before);
    EXPECT_TRUE(other->Requests().empty());
}

TEST_F(PSKeyClientTest, BusyInstanceIsSkipped) {
    // While the holder has the instance open, the agent can neither read from it nor count it as
    // loaded. Once it is closed the same read works, so being busy leaves nothing behind.
    auto holder = Open(*headset_);
    ASSERT_TRUE(holder);
    std::vector<std::int64_t> words;
    EXPECT_EQ(agent_.PSRead(path_, 1, words), -1);
    EXPECT_FALSE(TestEngineAgent::IsDriverLoaded(path_));
    Close(*holder);
    EXPECT_EQ(agent_.PSRead(path_, 1, words), 0);
    EXPECT_FALSE(words.empty());
}

TEST_F(PSKeyClientTest, PathLongerThanTheBlockHoldsNeverMatches) {
    // The long path begins with the real one, so comparing just a shortened copy or a prefix could
    // wrongly match the plugged headset.
    const std::string longPath = path_ + std::string(4000, 'x');
    EXPECT_FALSE(TestEngineAgent::IsDriverLoaded(longPath));
    EXPECT_TRUE(TestEngineAgent::IsDriverLoaded(path_));
}

// Inherits the set-up and helpers but not the tests: googletest runs under this fixture just those
// that name it.
class PSKeyClientOverSocketTest : public PSKeyClientTest {
  protected:
    bool ThroughSocket() const override { return true; }
};

TEST_F(PSKeyClientOverSocketTest, ReadWriteClearAndResetThroughTheDriverHost) {
    // The steps build on each other: the write supplies what the read expects, and the clear
    // removes that same key.
    EXPECT_EQ(agent_.PSWrite(path_, 0x0002, {0x1234, 0x0001}), 0);
    std::vector<std::int64_t> words;
    EXPECT_EQ(agent_.PSRead(path_, 0x0002, words), 0);
    EXPECT_EQ(words, (std::vector<std::int64_t>{0x1234, 0x0001}));
    EXPECT_EQ(agent_.PSClear(path_, 0x0002), 0);
    EXPECT_FALSE(headset_->PsKey(0x0002));
    EXPECT_TRUE(TestEngineAgent::IsDriverLoaded(path_));
    EXPECT_EQ(agent_.WarmReset(path_), 0);
    Quiet();
    // This test stores no name, so the simulated headset comes back from the reset with the one it
    // has by itself.
    EXPECT_EQ(agent_.GetProductString(headset_->EntryPath()), "Zyr Headset");
}

}  // namespace
}  // namespace nativetest
