#include <gtest/gtest.h>

#include <vector>

#include "native/BCCMD_PDU.h"

namespace {

// The expected bytes follow the HCI vendor command and BCCMD message layouts, written out by hand:
// opcode 0xFC00, parameter length, payload descriptor (0xC0 first+last fragment, channel 2), then
// the BCCMD header words type, length in words, sequence number, variable, status, and the payload.

TEST(BccmdCommandTest, PSWriteOfTwoWords) {
    const std::vector<std::uint8_t> kExpected = {
        0x00, 0xFC,  // HCI opcode 0xFC00
        0x15,        // parameter length 21
        0xC2,        // payload descriptor: first and last fragment, channel 2
        0x02, 0x00,  // type: set request
        0x0A, 0x00,  // length: 10 words
        0x01, 0x00,  // sequence number 1
        0x03, 0x70,  // variable 0x7003, PS
        0x00, 0x00,  // status
        0x02, 0x00,  // PS key 2
        0x02, 0x00,  // 2 words
        0x01, 0x00,  // stores
        0x34, 0x12,  // 0x1234
        0x01, 0x00,  // 0x0001
    };
    EXPECT_EQ(PSWriteCommand(0x0002, std::vector<std::uint16_t>{0x1234, 0x0001}), kExpected);
}

TEST(BccmdCommandTest, PSWriteOfOneWord) {
    const std::vector<std::uint8_t> kExpected = {
        0x00, 0xFC,  // HCI opcode 0xFC00
        0x13,        // parameter length 19
        0xC2,        // payload descriptor
        0x02, 0x00,  // type: set request
        0x09, 0x00,  // length: 9 words
        0x01, 0x00,  // sequence number 1
        0x03, 0x70,  // variable 0x7003, PS
        0x00, 0x00,  // status
        0x08, 0x01,  // PS key 0x0108
        0x01, 0x00,  // 1 word
        0x01, 0x00,  // stores
        0xCD, 0xAB,  // 0xABCD
    };
    EXPECT_EQ(PSWriteCommand(0x0108, std::vector<std::uint16_t>{0xABCD}), kExpected);
}

TEST(BccmdCommandTest, PSClear) {
    const std::vector<std::uint8_t> kExpected = {
        0x00, 0xFC,  // HCI opcode 0xFC00
        0x13,        // parameter length 19
        0xC2,        // payload descriptor
        0x02, 0x00,  // type: set request
        0x09, 0x00,  // length: 9 words
        0x01, 0x00,  // sequence number 1
        0x0C, 0x50,  // variable 0x500C, PS clear
        0x00, 0x00,  // status
        0x00, 0x02,  // PS key 0x0200
        0x01, 0x00,  // stores
        0x00, 0x00,  // padding to the message's 9 words
        0x00, 0x00,  //
    };
    EXPECT_EQ(PSClearCommand(0x0200), kExpected);
}

TEST(BccmdCommandTest, WarmReset) {
    const std::vector<std::uint8_t> kExpected = {
        0x00, 0xFC,  // HCI opcode 0xFC00
        0x13,        // parameter length 19
        0xC2,        // payload descriptor
        0x02, 0x00,  // type: set request
        0x09, 0x00,  // length: 9 words
        0x4D, 0x0E,  // sequence number 0x0E4D
        0x02, 0x40,  // variable 0x4002, warm reset
        0x00, 0x00,  // status
        0x00, 0x00,  // no payload: the message's remaining 4 words
        0x00, 0x00,  //
        0x00, 0x00,  //
        0x00, 0x00,  //
    };
    EXPECT_EQ(WarmResetCommand(), kExpected);
}

TEST(BccmdCommandTest, MessageLongerThanOneCommandIsCutAndFlaggedAsAFirstFragment) {
    struct Case {
        std::size_t words;
        std::uint8_t descriptor;
        std::uint16_t lengthWords;
    };
    // 119 words make a message of 254 bytes, the most one command carries; 120 make 256.
    for (const Case& c : {Case{119, 0xC2, 127}, Case{120, 0x42, 128}}) {
        const std::vector<std::uint16_t> words(c.words, 0x5A5A);
        const auto command = PSWriteCommand(0x0010, words);
        ASSERT_EQ(command.size(), 258u) << c.words;
        EXPECT_EQ(command[2], 0xFF) << c.words;
        EXPECT_EQ(command[3], c.descriptor) << c.words;
        EXPECT_EQ(command[6] | (command[7] << 8), c.lengthWords) << c.words;
        EXPECT_EQ(command[16] | (command[17] << 8), c.words) << c.words;
    }
    EXPECT_EQ(kMaxPSWriteWords, 119u);
}

TEST(BccmdCommandTest, FieldsBeyondTheEndAreNotWritten) {
    PDU pdu(2, 5);
    pdu.Set16(4, 0xBBAA);  // half fits
    pdu.Set16(5, 0xFFFF);
    pdu.Set16(static_cast<std::size_t>(-1), 0xFFFF);
    EXPECT_EQ(std::vector<std::uint8_t>(pdu.Bytes().begin(), pdu.Bytes().end()),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0xAA}));

    BCCMD_PS_PDU ps;
    ps.SetLength(0);
    EXPECT_EQ(ps.Size(), 18u) << "never below the minimum";
    ps.SetLength(3);
    EXPECT_EQ(ps.Size(), 22u);
    EXPECT_EQ(ps.Get16(2), 11) << "the length word follows the size";
}

}  // namespace
