/*
 * Checks the text cipher, mostly through GlobalInfo, which supplies the pass phrase from its
 * settings. Cipher texts must survive a round trip, stay on one printable line and be readable by
 * the openssl command. Malformed input must give the empty text instead of an error.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/GlobalInfo.h"
#include "foundation/StringCipher.h"
#include "tests/support/TestEnvironment.h"

namespace {

class StringCipherTest : public testsupport::CorvaneTest {};

TEST_F(StringCipherTest, RoundTripsAndStaysOnePrintableLine) {
    auto& info = GlobalInfo::SharedInstance();
    const std::string texts[] = {"true", "", "a line\nwith a break", std::string(1000, 'z'),
                                 "\xE4\xBD\xA0\xE5\xA5\xBD"};
    for (const std::string& text : texts) {
        const std::string cipher = info.EncryptString(text);
        EXPECT_EQ(info.DecryptString(cipher), text);
        // The empty text needs a visible cipher text as well, because decryption answers malformed
        // input with the empty text.
        ASSERT_FALSE(cipher.empty());
        // The unsigned type keeps bytes above 0x7F from turning negative; the accepted range 0x21
        // to 0x7E leaves out spaces and line breaks.
        for (unsigned char c : cipher)
            EXPECT_TRUE(c > 0x20 && c < 0x7F) << "byte " << int(c);
    }
}

TEST_F(StringCipherTest, MalformedCipherTextsGiveTheEmptyText) {
    auto& info = GlobalInfo::SharedInstance();
    // "message" under the default pass phrase with the salt 01 23 45 67 89 AB CD EF, made with the
    // openssl command. A fixed text: under a changed salt, a random one decrypts to garbage with
    // valid padding once in about 256 tries; this one never does.
    const std::string good = "U2FsdGVkX18BI0VniavN7wtnXzt24hGxkaoKvGKuJv8=";
    ASSERT_EQ(info.DecryptString(good), "message");
    // The 44 characters of the good text stand for 32 bytes. Without the last four, 30 bytes
    // remain, which is no whole number of 16-byte blocks. Characters 12 to 19 cover bytes 9 to 14,
    // all within the salt.
    const std::string bads[] = {std::string(),
                                std::string("not base64 !"),
                                std::string("AAAA"),
                                std::string("U2FsdGVkX18="),
                                good.substr(0, good.size() - 4),
                                std::string(good).replace(12, 8, "AAAAAAAA"),  // another salt
                                std::string(good).replace(20, 4, "AAAA"),      // salt and first bytes
                                std::string(good.size(), '=')};
    for (const std::string& bad : bads) {
        EXPECT_EQ(info.DecryptString(bad), "") << bad;
    }
}

TEST_F(StringCipherTest, PassPhraseIsASettingWithTheBuiltInDefault) {
    auto& info = GlobalInfo::SharedInstance();
    EXPECT_EQ(info.StringCipherPassPhrase(), "qomatel");
    const std::string underDefault = info.EncryptString("x");
    info.SetStringCipherPassPhrase("another");
    // Only inequality is asked for, since a wrong key can by chance leave valid padding and give
    // garbage instead of the empty text.
    EXPECT_NE(info.DecryptString(underDefault), "x");
    EXPECT_EQ(info.DecryptString(info.EncryptString("x")), "x");
}

TEST_F(StringCipherTest, OpensslCommandReadsTheCipherText) {
    const std::string cipher = StringCipher::Encrypt("interoperable", "qomatel");
    // The digest and cipher options must match what Encrypt uses, and -a -A reads base64 on a
    // single line. Error output is discarded, so a missing openssl shows only as a failed
    // comparison.
    const std::string command =
        "printf '%s' '" + cipher +
        "' | openssl enc -d -aes-256-cbc -md md5 -a -A -pass pass:qomatel 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[128] = {};
    const std::size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
    pclose(pipe);
    EXPECT_EQ(std::string(buffer, n), "interoperable");
}

}  // namespace
