/*
 * Exercises the string cipher from both ends: texts go through GlobalInfo_objc, raw bytes through
 * the AES256 functions beneath the same pass phrase. EncryptMessage hands its cipher bytes back as
 * UTF-8 text, one character per byte, so CipherBytes undoes that form before a size or a content
 * is compared. The pass phrase lives in the shared GlobalInfo, so changing it alters what later
 * calls in the same test return. A failed decryption shows as no value, which is distinct from an
 * empty text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "foundation/GlobalInfo.h"
#include "native/AES256.h"
#include "native/GlobalInfo_objc.h"
#include "tests/support/TestEnvironment.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class NativeCipherTest : public testsupport::CorvaneTest {};

// The character codes of a text form.
Bytes CipherBytes(const std::string& text) {
    Bytes bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bytes.push_back(c);
        } else {
            // A two-byte character carries the top two bits of the byte in its lead and the low
            // six in its follower: 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9. This holds for codes up
            // to 0xFF, which is enough for one character per byte.
            bytes.push_back(static_cast<std::uint8_t>(((c & 0x1F) << 6) | (text[i + 1] & 0x3F)));
            ++i;
        }
    }
    return bytes;
}

TEST_F(NativeCipherTest, CipherTextIsPaddedToWholeBlocksAndReadsBack) {
    struct Case {
        std::string plain;
        std::size_t cipherBytes;
    };
    // Padding adds at least one byte, so a text that fills its blocks gains a whole one: 0 bytes
    // become 16 and 16 become 32. The third text counts in UTF-8 bytes, 9 + 5 * 3 = 24, which pads
    // to 32.
    for (const Case& c : {Case{"", 16}, Case{"0123456789abcdef", 32}, Case{"Grüße, 头戴式耳机", 32}}) {
        const std::string text = GlobalInfo_objc::EncryptMessage(c.plain);
        EXPECT_EQ(CipherBytes(text).size(), c.cipherBytes) << c.plain;
        EXPECT_EQ(GlobalInfo_objc::DecryptMessage(text), c.plain);
    }
}

TEST_F(NativeCipherTest, AgreesWithOpenSslUnderTheDefaultPassPhrase) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl tool";
    // The pass phrase padded with zero bytes to 32 is the key; the IV is zero.
    const std::string key = "716f6d6174656c" + std::string(50, '0');
    const std::string out = Root() + "/cipher.bin";
    // openssl pads as well, so the sixteen characters give a reference of 32 bytes, the second
    // block being all padding.
    const std::string command = "printf 'headset settings' | openssl enc -aes-256-cbc -K " + key + " -iv " +
                                std::string(32, '0') + " -out '" + out + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    const Bytes reference(std::istreambuf_iterator<char>(in), {});
    // The key written out above stands for this phrase; a changed default fails here and explains
    // the mismatch below.
    EXPECT_EQ(GlobalInfo::SharedInstance().StringCipherPassPhrase(), "qomatel");
    EXPECT_EQ(CipherBytes(GlobalInfo_objc::EncryptMessage("headset settings")), reference);
}

TEST_F(NativeCipherTest, PassPhraseIsTheStringCipherSetting) {
    const std::string before = GlobalInfo_objc::EncryptMessage("x");
    GlobalInfo::SharedInstance().SetStringCipherPassPhrase("another phrase");
    const std::string after = GlobalInfo_objc::EncryptMessage("x");
    EXPECT_NE(before, after);
    EXPECT_EQ(GlobalInfo_objc::DecryptMessage(after), "x");
    // A wrong key can leave valid padding by chance, so the test asks for anything but the old
    // text, not for no value.
    EXPECT_NE(GlobalInfo_objc::DecryptMessage(before), std::optional<std::string>("x"));
}

TEST_F(NativeCipherTest, WhatIsNoCipherTextGivesNone) {
    EXPECT_FALSE(GlobalInfo_objc::DecryptMessage(std::string(15, 'a'))) << "not whole blocks";
    EXPECT_FALSE(GlobalInfo_objc::DecryptMessage("")) << "no block at all";
    EXPECT_FALSE(GlobalInfo_objc::DecryptMessage("\xFF\xFE")) << "not UTF-8";
    // Whole blocks whose padding is wrong under this key.
    const auto cipher = AES256EncryptWithKey(Bytes(16, 0x41), "qomatel");
    ASSERT_TRUE(cipher);
    EXPECT_FALSE(AES256DecryptWithKey(*cipher, "another key"));
    EXPECT_EQ(AES256DecryptWithKey(*cipher, "qomatel"), Bytes(16, 0x41));
}

TEST_F(NativeCipherTest, DecryptedBytesThatAreNotUtf8GiveNone) {
    // 0xC3 opens a two-byte character and 0x28 cannot continue it. Key and padding are right here,
    // which leaves the check of the text as the reason to refuse.
    const auto cipher = AES256EncryptWithKey(Bytes{0xC3, 0x28}, "qomatel");
    ASSERT_TRUE(cipher);
    std::string text;
    // The inverse of CipherBytes: 0xE9 becomes 0xC3 0xA9.
    for (std::uint8_t byte : *cipher) {
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
        } else {
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    EXPECT_FALSE(GlobalInfo_objc::DecryptMessage(text));
}

TEST_F(NativeCipherTest, AppendJoinsUpToTheFirstAbsentText) {
    EXPECT_EQ(GlobalInfo_objc::append("ab", {"cd", std::nullopt}), "abcd");
    // The absent text ends the list, so "ef" is dropped and not joined after the gap.
    EXPECT_EQ(GlobalInfo_objc::append("ab", {"cd", std::nullopt, "ef"}), "abcd");
    EXPECT_EQ(GlobalInfo_objc::append(std::nullopt, {"cd"}), "");
    EXPECT_EQ(GlobalInfo_objc::append("ab"), "ab");
}

}  // namespace
