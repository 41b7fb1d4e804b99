#include <gtest/gtest.h>

#include "device/DeviceInfoData.h"

namespace {

TEST(PSKeyTextTest, WordsReadAsUtf8WithoutNulCharacters) {
    struct Case {
        std::vector<std::uint16_t> words;
        std::string text;
    };
    const Case cases[] = {
        {{0x0041, 0x0042}, "AB"},           // one character per word
        {{0x4241}, "AB"},                   // two characters per word
        {{0x6F5A, 0x0072, 0x0000}, "Zor"},  // padding
        {{0xA9C3}, "\xC3\xA9"},             // é as two UTF-8 bytes
        {{0x00C3}, ""},                     // a sequence cut short is no UTF-8
        {{0x80FF}, ""},                     // bytes no UTF-8 has
        {{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PSKeyText::Unpack(c.words), c.text);
}

TEST(PSKeyTextTest, EachCharacterBecomesItsFirstUtf16CodeUnit) {
    EXPECT_EQ(PSKeyText::Pack("AB"), (std::vector<std::uint16_t>{0x0041, 0x0042}));
    EXPECT_EQ(PSKeyText::Pack(""), std::vector<std::uint16_t>{});
    EXPECT_EQ(PSKeyText::Pack("\xC3\xA9"), std::vector<std::uint16_t>{0x00E9});
    // "e" with a combining acute accent is one character.
    EXPECT_EQ(PSKeyText::Pack("e\xCC\x81x"), (std::vector<std::uint16_t>{0x0065, 0x0078}));
    // Outside the basic plane: the high surrogate.
    EXPECT_EQ(PSKeyText::Pack("\xF0\x9F\x8E\xA7"), std::vector<std::uint16_t>{0xD83C});
}

TEST(PSKeyTextTest, ATextFieldIsItsUtf16CodeUnitsOneAWord) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::uint16_t> words;
    };
    const Case cases[] = {
        {"two letters", "AB", {0x0041, 0x0042}},
        {"empty: the single word one", "", {0x0001}},
        {"beyond ASCII", "\xC3\xA9", {0x00E9}},
        {"a combining mark is a unit of its own", "e\xCC\x81", {0x0065, 0x0301}},
        {"outside the basic plane: both surrogates", "\xF0\x9F\x8E\xA7", {0xD83C, 0xDFA7}},
        {"bytes that are no UTF-8", "a\xFF\xC3", {0x0061, 0xFFFD, 0xFFFD}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PSKeyText::TextField(c.text), c.words);
    }
    // ASCII reads back as written; the empty text's word reads back as U+0001.
    EXPECT_EQ(PSKeyText::Unpack(PSKeyText::TextField("Call home")), "Call home");
    EXPECT_EQ(PSKeyText::Unpack(PSKeyText::TextField("")), "\x01");
}

}  // namespace
