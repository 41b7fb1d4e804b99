// The external-flash partition record in a PS key of a simulated headset.
#include <gtest/gtest.h>

#include "device/ExternalFlashPartition.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"

namespace {

using namespace testsupport;

// Gives each case its own simulated headset carrying the record under test, and reads that record
// back from the simulated headset itself rather than through the device core.
class PartitionRecordTest : public ::testing::Test {
  protected:
    void MakeWith(std::vector<std::uint16_t> record) {
        world_ = std::make_unique<HeadsetWorld>(0);
        world_->Plug(HeadsetSpec().Key(world::kPartitionRecordKey, std::move(record)));
        ASSERT_TRUE(world_->WaitListed(1));
        device_ = world_->Devices().front();
        headset_ = world_->Headset(0);
        // Listing the headset may itself send requests; dropping them leaves only those of the
        // call under test.
        headset_->ClearRequests();
    }
    // A missing key reads as an empty record, so a comparison with expected words fails instead of
    // throwing.
    std::vector<std::uint16_t> Record() const {
        return headset_->PsKey(world::kPartitionRecordKey).value_or(std::vector<std::uint16_t>{});
    }

    std::unique_ptr<HeadsetWorld> world_;
    std::shared_ptr<ZyrDevice> device_;
    std::shared_ptr<sim::SimulatedHeadset> headset_;
};

TEST_F(PartitionRecordTest, SupportIsTheHighByteOfWordZeroAndTheLastPartitionIsRemembered) {
    struct Case {
        std::vector<std::uint16_t> record;
        bool supported;
        std::optional<std::uint8_t> remembered;
    };
    // Only the high byte of word 0 counts: 0x0100 has 1 there, while 0x00FF has 0 there and is
    // unsupported although its low byte is set.
    const Case cases[] = {
        {{0x0100, 0x0000, 0x0000, 0x0002}, true, 2},
        {{0x00FF, 0x0000, 0x0000, 0x0002}, false, std::nullopt},
        // Supported, but word 3 is missing: nothing is remembered.
        {{0x0100, 0x0000, 0x0000}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.record));
        MakeWith(c.record);
        // The shared instance outlives each world, so without this the 2 remembered by the first
        // case would still be there when the next expects nothing.
        GlobalInfo::SharedInstance().SetEFLastPartition(std::nullopt);
        EXPECT_EQ(ExternalFlashPartition::CheckEFIsSupported(device_, 1, world::kPartitionRecordKey),
                  c.supported);
        EXPECT_EQ(GlobalInfo::SharedInstance().EFLastPartition(), c.remembered);
        // MakeWith builds the new world before its assignment destroys the old one; resetting here
        // keeps two from existing at once.
        world_.reset();
    }
}

TEST_F(PartitionRecordTest, OnlyTheByteOfTheLastPartitionChanges) {
    struct Case {
        std::uint16_t lastPartition;  // word 3
        std::vector<std::uint16_t> expected;
    };
    // Word 0: supported; words 1 to 4: one byte per partition from byte 2 on (low byte first).
    const std::vector<std::uint16_t> record{0x0100, 0x2211, 0x4433, 0x0000, 0x8877};
    // Partition n is byte n + 2 of the record, in word (n + 2) / 2: the low byte if even, the high
    // byte if odd. Partition 5 is byte 7, so 0x0005 in word 3 becomes 0xAB05.
    const Case cases[] = {
        {0, {0x0100, 0x22AB, 0x4433, 0x0000, 0x8877}},  // byte 2: low byte of word 1
        {1, {0x0100, 0xAB11, 0x4433, 0x0001, 0x8877}},  // byte 3: high byte of word 1
        {4, {0x0100, 0x2211, 0x4433, 0x00AB, 0x8877}},  // byte 6: low byte of word 3, the number itself
        {5, {0x0100, 0x2211, 0x4433, 0xAB05, 0x8877}},  // byte 7: high byte of word 3
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lastPartition);
        auto start = record;
        start[3] = c.lastPartition;
        auto expected = c.expected;
        // Word 3 must keep the partition number, except for 4 and 5, whose own byte lies in that
        // word.
        if (c.lastPartition != 4 && c.lastPartition != 5) expected[3] = c.lastPartition;
        MakeWith(start);
        EXPECT_TRUE(ExternalFlashPartition::SetLastPartition(device_, world::kPartitionRecordKey, 0xAB));
        EXPECT_EQ(Record(), expected);
        world_.reset();
    }
}

TEST_F(PartitionRecordTest, ARecordTooShortOrUnreadableIsNeverWritten) {
    // Partition 255 lives in word 128: this record has five words.
    MakeWith({0x0100, 0x2211, 0x4433, 0x00FF, 0x8877});
    EXPECT_FALSE(ExternalFlashPartition::WriteLastPartition(world::kPartitionRecordKey, 255, device_, 0xAB));
    EXPECT_FALSE(ExternalFlashPartition::SetLastPartition(device_, world::kPartitionRecordKey + 1, 0xAB))
        << "no such key";
    // The words alone would not reveal a write that put back the same values, so the writes are
    // checked too.
    EXPECT_TRUE(HeadsetWorld::PsKeysWritten(*headset_).empty());
    EXPECT_EQ(Record(), (std::vector<std::uint16_t>{0x0100, 0x2211, 0x4433, 0x00FF, 0x8877}));
}

TEST(PartitionValueTest, IsTheChipVersionsHexadecimalByteAfterItsPrefix) {
    struct Case {
        std::optional<std::string> chipVersion;
        std::optional<std::uint8_t> value;
    };
    // Two characters are skipped whatever they are, and the rest must be a hexadecimal number that
    // fits a byte: "0x100" is 256, one too many, and "0x" leaves no digits.
    const Case cases[] = {
        {"0x0A", 10},
        {"0xff", 255},
        {"V 7", 7},
        {"0x100", std::nullopt},
        {"0x", std::nullopt},
        {"0xG1", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chipVersion.value_or("(none)"));
        EXPECT_EQ(ExternalFlashPartition::ChipPartitionValue(c.chipVersion), c.value);
    }
}

}  // namespace
