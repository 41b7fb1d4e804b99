/*
 * Drives simulated headsets through the requests that make them leave the bus and come back, and
 * checks what the driver has afterwards. Each test plugs in a headset, sends a request by way of
 * the headset's registry path, calls Quiet() and only then looks up the instance again. The cases
 * cover a return in the same mode, a warm reset sent as raw bytes, a delayed return in the update
 * mode, and two headsets at once.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/driver/DriverTestSupport.h"

namespace drivertest {
namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;

class ReEnumerationTest : public DriverTest {};

TEST_F(ReEnumerationTest, ResetBringsTheHeadsetBackWithANewInstanceOnTheSamePath) {
    auto headset = Plug();
    const std::string path = headset->EntryPath();
    auto before = InstanceFor(*headset);
    ASSERT_TRUE(before);
    EXPECT_EQ(RequestTo(*headset, zyr::kRequestStartVerifying).status, 0) << "back as the same device";
    Quiet();
    auto after = InstanceFor(*headset);
    ASSERT_TRUE(after);
    // The old instance is kept in `before`, so the test can tell a replacement from the same
    // object started twice.
    EXPECT_NE(before, after);
    EXPECT_TRUE(before->isInactive());
    EXPECT_EQ(headset->EntryPath(), path);
    EXPECT_EQ(std::string(after->Record()->path.get()), path);
    // One start comes from the plug and one from the return after the reset.
    EXPECT_EQ(KernelLog::Shared().Count("ZyrUSBDriver 2.9.2.1011 :: start(): Entering.."), 2u);
    EXPECT_TRUE(KernelLog::Shared().Contains("ZyrUSBDriver 2.9.2.1011 :: stop(): Entering.."));
}

TEST_F(ReEnumerationTest, ForwardedWarmResetRestartsTheChip) {
    auto headset = Plug();
    // Written before the reset, since the new name shows only once the chip restarts; each
    // character takes one word.
    headset->SetPsKey(0x02C2, {'N', 'e', 'w', ' ', 'N', 'a', 'm', 'e'});
    // Multi-byte fields are little-endian. The 19 parameter bytes are the descriptor plus 9 words
    // (1 + 18), so with the 3 header bytes the packet is 22 bytes.
    const std::vector<std::uint8_t> kWarmReset = {
        0x00, 0xFC,  // HCI opcode 0xFC00
        0x13,        // parameter length 19
        0xC2,        // payload descriptor: first and last fragment, channel 2
        0x02, 0x00,  // type: set request
        0x09, 0x00,  // length: 9 words
        0x4D, 0x0E,  // sequence number 0x0E4D
        0x02, 0x40,  // variable 0x4002, warm reset
        0x00, 0x00,  // status
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // four words of payload, unused
    };
    const Answer answer = RequestTo(*headset, zyr::kRequestWarmReset, [&](zyr::ClientSharedBlock& block) {
        std::memcpy(block.data, kWarmReset.data(), kWarmReset.size());
        block.size = static_cast<std::uint16_t>(kWarmReset.size());
    });
    EXPECT_EQ(answer.status, 0);
    Quiet();
    // The chip took its product string from the store as it came back.
    EXPECT_EQ(headset->ProductString(), "New Name");
    auto instance = InstanceFor(*headset);
    ASSERT_TRUE(instance);
    EXPECT_EQ(RequestTo(*headset, zyr::kRequestGetProductString, [](auto& block) { block.size = 64; }).status,
              0);
    EXPECT_TRUE(
        KernelLog::Shared().Contains("ZyrUSBDriver :: ProcessUserLevelRequest(): product string = New Name"));
}

TEST_F(ReEnumerationTest, HeadsetReturnsAfterItsReEnumerationTime) {
    sim::HeadsetConfig config;
    config.latencies.reEnumeration = 800ms;
    auto headset = Plug(config);
    EXPECT_EQ(RequestTo(*headset, zyr::kRequestStartReconfiguring).status, StatusOf(kIOReturnNoDevice));
    Quiet();
    EXPECT_FALSE(headset->IsPlugged());
    EXPECT_TRUE(Instances().empty());
    // 799 ms is one short of the configured 800, so the headset must still be away; the next 1 ms
    // reaches the limit exactly.
    Clock().Advance(799ms);
    Quiet();
    EXPECT_FALSE(headset->IsPlugged());
    Clock().Advance(1ms);
    ASSERT_TRUE(testsupport::Eventually([&] { return headset->IsPlugged(); }));
    Quiet();
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::Dfu);
    EXPECT_TRUE(InstanceFor(*headset));
}

TEST_F(ReEnumerationTest, OnlyTheHeadsetNamedByItsPathIsTouched) {
    auto first = Plug(sim::HeadsetConfig{}, {1});
    auto second = Plug(sim::HeadsetConfig{}, {2});
    // Plugging in causes requests of its own, so both logs are emptied to leave only what the two
    // requests below cause.
    first->ClearRequests();
    second->ClearRequests();

    EXPECT_EQ(RequestTo(*second, zyr::kRequestPSRead, [](auto& block) { block.psKey = 1; }).status, 0);
    EXPECT_EQ(RequestTo(*second, zyr::kRequestStartReconfiguring).status, StatusOf(kIOReturnNoDevice));
    Quiet();

    // The streamed message is evaluated only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(first->Requests().empty()) << first->Requests().front().Describe();
    EXPECT_EQ(first->Mode(), sim::HeadsetMode::RunTime);
    EXPECT_EQ(second->Mode(), sim::HeadsetMode::Dfu);
    EXPECT_GE(second->CountRequests(sim::Operation::HciCommand), 2u);
    EXPECT_EQ(Instances().size(), 2u);
}

}  // namespace
}  // namespace drivertest
