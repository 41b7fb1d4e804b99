/*
 * Pins how lists travel as text: JSON arrays of integers, texts and lists of texts,
 * space-separated hex words, and the little-endian byte image of integers. The list readers answer
 * an optional, which keeps an empty list apart from a text that is no list, while the JSON writers
 * answer a plain string and signal failure with the empty text. The round-trip test feeds each
 * writer's output to its matching reader, so a change of format on one side alone shows up there.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/GlobalDefinitions.h"

namespace {

using Text = std::optional<std::string>;
using Ints = std::vector<std::int64_t>;
using Strings = std::vector<std::string>;

// One unsuitable element refuses the whole list instead of being skipped or converted: [1.5] is
// not cut to 1 and [true] does not become 1. The range is that of int64_t, so both limits pass
// while 18446744073709551615, which is 2^64 - 1, is refused.
TEST(JsonListTextTest, IntegerListsReadOnlyArraysOfNumbers) {
    const struct {
        Text text;
        std::optional<Ints> expected;
    } cases[] = {
        {"[1, 2, 3]", Ints{1, 2, 3}},
        {"[]", Ints{}},
        {"[-9223372036854775808, 9223372036854775807]", Ints{INT64_MIN, INT64_MAX}},
        {"", std::nullopt},
        {"null", std::nullopt},
        {"{}", std::nullopt},
        {R"([1, "a"])", std::nullopt},
        {"[1.5]", std::nullopt},
        {"[true]", std::nullopt},
        {"[18446744073709551615]", std::nullopt},
        {"[1, 2", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GlobalDefinitions::JsonToIntArray(c.text), c.expected) << c.text.value_or("<absent>");
    }
}

TEST(JsonListTextTest, ListsOfListsNeedArraysOfTextsInside) {
    EXPECT_EQ(GlobalDefinitions::JsonToStringArrayArray(R"([["x", "y"], ["z"]])"),
              (std::vector<Strings>{{"x", "y"}, {"z"}}));
    // The type rule holds on both levels: a bare text among the lists, or a number inside an inner
    // list, costs the whole value.
    EXPECT_EQ(GlobalDefinitions::JsonToStringArrayArray(R"([["x"], "z"])"), std::nullopt);
    EXPECT_EQ(GlobalDefinitions::JsonToStringArrayArray(R"([["x", 1]])"), std::nullopt);
    EXPECT_EQ(GlobalDefinitions::JsonToStringArray(R"(["a", ["b"]])"), std::nullopt);
    // A lone text is not promoted to a list of one.
    EXPECT_EQ(GlobalDefinitions::JsonToStringArray(R"("a")"), std::nullopt);
}

TEST(JsonListTextTest, WrittenListsReadBackUnchanged) {
    // The quote, backslash and line break need escaping in JSON, and the empty element must not
    // vanish on the way.
    const Strings texts = {"plain", "quote \" inside", "back\\slash", "路径/名", "", "line\nbreak"};
    EXPECT_EQ(GlobalDefinitions::JsonToStringArray(GlobalDefinitions::StringArrayToJson(texts)), texts);
    const std::vector<Strings> lists = {{"a", "b"}, {}, {"耳机"}};
    EXPECT_EQ(GlobalDefinitions::JsonToStringArrayArray(GlobalDefinitions::StringArrayArrayToJson(lists)),
              lists);
    const Ints ints = {0, -1, INT64_MAX};
    EXPECT_EQ(GlobalDefinitions::JsonToIntArray(GlobalDefinitions::IntArrayToJson(ints)), ints);
    // The empty list must come back as a present, empty list, because nullopt means the text could
    // not be read.
    EXPECT_EQ(GlobalDefinitions::JsonToIntArray(GlobalDefinitions::IntArrayToJson({})), Ints{});
}

TEST(JsonListTextTest, AListThatIsNotUtf8IsWrittenAsTheEmptyText) {
    // The byte 0xFF never occurs in UTF-8; a single such element costs the valid "ok" beside it
    // too.
    EXPECT_EQ(GlobalDefinitions::StringArrayToJson({"ok", "\xff\xfe"}), "");
    // 0xC3 opens a two-byte sequence, so this text ends in the middle of a character.
    EXPECT_EQ(GlobalDefinitions::StringArrayArrayToJson({{"\xc3"}}), "");
}

// Single spaces separate the tokens, so a doubled or leading space makes an empty token and
// refuses the list. A 16-bit token has at most four characters: "+FFF" just fits and gives 0x0FFF.
TEST(HexWordListTest, WordsAndBytes) {
    using Words = std::vector<std::uint16_t>;
    using Bytes = std::vector<std::uint8_t>;
    const struct {
        std::string text;
        std::optional<Words> words;
    } wordCases[] = {
        {"0001 ffff 1A2b", Words{0x0001, 0xFFFF, 0x1A2B}},
        {"7", Words{0x0007}},
        {"+FFF", Words{0x0FFF}},
        {"12345 0001", std::nullopt},  // one over-long token spoils the list
        {"+FFFF", std::nullopt},       // the "+" counts
        {"00g1", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"01  02", std::nullopt},
        {" 01", std::nullopt},
        {"٠١", std::nullopt},
    };
    for (const auto& c : wordCases)
        EXPECT_EQ(String::ToUInt16Array(c.text), c.words) << c.text;

    // For bytes the limit is two characters, so "+f" passes and "100" does not.
    EXPECT_EQ(String::ToUInt8Array("01 ff"), (Bytes{1, 255}));
    EXPECT_EQ(String::ToUInt8Array("+f"), (Bytes{15}));
    EXPECT_EQ(String::ToUInt8Array("100"), std::nullopt);
}

TEST(ByteImageTest, WordsLieLittleEndian) {
    EXPECT_EQ(GlobalDefinitions::ArrayToByteArray(std::vector<std::uint16_t>{0x1234, 0x00FF}),
              (std::vector<std::uint8_t>{0x34, 0x12, 0xFF, 0x00}));
    // In two's complement -2 is 0xFFFFFFFE, so its low byte 0xFE comes first.
    EXPECT_EQ(GlobalDefinitions::ArrayToByteArray(std::vector<std::int32_t>{-2}),
              (std::vector<std::uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
    // Only the leading bytes that the type needs are read; the surplus 0x99 is ignored.
    EXPECT_EQ(GlobalDefinitions::FromByteArray<std::uint16_t>({0x34, 0x12, 0x99}), 0x1234);
    EXPECT_EQ(GlobalDefinitions::FromByteArray<std::int16_t>({0xFE, 0xFF}), -2);
    EXPECT_EQ(GlobalDefinitions::FromByteArray<std::uint32_t>({1, 2}), std::nullopt) << "too few bytes";
}

TEST(StringCaseTest, ToLowerKnowsEveryScript) {
    EXPECT_EQ(String::ToLower("FW VER1.2A"), "fw ver1.2a");
    EXPECT_EQ(String::ToLower("ÄÖÜ Ω"), "äöü ω");
}

}  // namespace
