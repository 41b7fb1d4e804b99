/*
 * Pins down how WordData compares a word with a mask, writes a mask over a word and converts
 * between words and numbers, mostly through tables of worked cases. A mask is text with
 * alternatives split by semicolons, lined up with the word from the left. Matching needs one
 * alternative to fit, while applying writes them one after another. Both calls can strip blanks
 * from the mask object they are given, so the tests also look at the mask afterwards, and the last
 * one does this from several threads at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "model/WordData.h"
#include "tests/model/LogCapture.h"

namespace {

// Takes a C string and so cannot express a missing word; tests that need one call initWithWord
// with nullopt themselves.
std::shared_ptr<WordData> Mask(const char* word, bool isBitValue = false) {
    return WordData::initWithWord(std::string(word), isBitValue);
}

struct CheckCase {
    const char* word;
    const char* mask;
    bool isBitValue;
    bool result;
    const char* maskAfter;  // the mask's Word after the call
};

TEST(WordDataCheckMask, WorkedExamples) {
    const CheckCase cases[] = {
        {"0a1f", "0A1F", false, true, "0A1F"},                        // case is ignored
        {"0a1f", "0x1f", false, true, "0x1f"},                        // x is a wildcard, no prefix
        {"0a1f", "xx2f", false, false, "xx2f"},                       // position 2 differs
        {"0a1f", "0a", false, true, "0a"},                            // a shorter mask tests leading digits
        {"0a1f", "0a1f0", false, false, "0a1f0"},                     // the only alternative is too long
        {"0a1f", "1111;0a1f0;xx1f", false, true, "1111;0a1f0;xx1f"},  // too long is skipped among others
        {"0a1f", "0a 1f", false, true, "0a1f"},                       // blanks go, also from the mask
        {"0a1f", "1111;", false, false, "1111;"},                     // an empty alternative never matches
        {"", "0000", false, false, "0000"},                           // no current word
        {"0000000000000101", "xxxxxxxxxxxxx1x1", true, true, "xxxxxxxxxxxxx1x1"},
        {"0a1f", "   ", false, false, ""},  // only blanks: emptied, no match
        {"0a1f", "X;0", false, true, "X;0"},
    };
    for (const auto& c : cases) {
        // Each case gets a mask of its own, because the call may rewrite Word and a shared one
        // would carry that change into the next case.
        auto mask = Mask(c.mask, c.isBitValue);
        EXPECT_EQ(WordData::CheckMask(std::string(c.word), mask), c.result) << c.word << " / " << c.mask;
        EXPECT_EQ(mask->Word.Get(), std::optional<std::string>(c.maskAfter)) << c.word << " / " << c.mask;
    }
}

TEST(WordDataCheckMask, MissingInputIsFalseWithItsLogLines) {
    LogCapture log;
    EXPECT_FALSE(WordData::CheckMask(std::string("0a1f"), nullptr));
    EXPECT_TRUE(log.Has(LogLevels::Debug, "WordData CheckMask(String): return false"));
    EXPECT_FALSE(WordData::CheckMask(std::string("0a1f"), Mask("")));
    EXPECT_FALSE(WordData::CheckMask(std::string("0a1f"), WordData::initWithWord(std::nullopt, false)));
    // The exact list below must hold only the lines of the next call, so what the earlier calls
    // logged is dropped first.
    log.Clear();
    EXPECT_FALSE(WordData::CheckMask(std::nullopt, Mask("0a1f")));
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "WordData CheckMask(String): Entering..",
                               "WordData CheckMask(String): current byte = , mask = 0a1f",
                               "WordData CheckMask(String): currentByteStr is null or empty",
                               "WordData CheckMask(String): return false",
                               "WordData CheckMask(String): Exiting, return false",
                           }));
}

TEST(WordDataCheckMask, ALongSingleAlternativeIsReportedALongOneAmongOthersOnlySkipped) {
    LogCapture log;
    EXPECT_FALSE(WordData::CheckMask(std::string("0a1f"), Mask("0a1f0")));
    EXPECT_TRUE(log.Has("WordData CheckMask(String): mask length > current byte length"));
    log.Clear();
    // The five-digit alternative is passed over for its length, then "1" is compared with the
    // leading 0 and fails, so the result is still false but without the length message.
    EXPECT_FALSE(WordData::CheckMask(std::string("0a1f"), Mask("0a1f0;1")));
    EXPECT_FALSE(log.Has("WordData CheckMask(String): mask length > current byte length"));
}

TEST(WordDataCheckMask, IntegerFormUsesTheMasksBase) {
    // In base 2 the number 5 becomes 0000000000000101, which has a 1 at both places the mask
    // fixes. The number 4 ends in 100, so its last digit fails.
    EXPECT_TRUE(WordData::CheckMask(5, Mask("xxxxxxxxxxxxx1x1", true)));
    EXPECT_FALSE(WordData::CheckMask(4, Mask("xxxxxxxxxxxxx1x1", true)));
    EXPECT_TRUE(WordData::CheckMask(2591, Mask("0a1f")));
    // 70000 is 11170 in hex, five digits; the mask tests the first four. Cutting the text to its
    // last four digits would leave 1170 and no match.
    EXPECT_TRUE(WordData::CheckMask(70000, Mask("1117"))) << "a longer text keeps every digit";
    EXPECT_FALSE(WordData::CheckMask(2591, nullptr));
    LogCapture log;
    WordData::CheckMask(2591, Mask("0a1f"));
    EXPECT_TRUE(log.Has("WordData CheckMask(Int): current byte = 0a1f, mask = 0a1f"));
    EXPECT_TRUE(log.Has("WordData CheckMask(Int): return true"));
}

struct ApplyCase {
    const char* word;
    const char* mask;
    bool isBitValue;
    std::int64_t result;
};

TEST(WordDataApplyMaskInt, WorkedExamples) {
    // Alternatives add up: 0000 becomes 1000 by "1xxx", then 1200 by "x2xx", which is 4608. Mask
    // digits past the end of the word are dropped, so "ffff0" gives ffff, and a short mask changes
    // only the front: "f" turns 0a1f into fa1f, 64031.
    const ApplyCase cases[] = {
        {"0a1f", "xx2x", false, 2607},
        {"0000000000000101", "xxxxxxxxxxxxxx1x", true, 7},
        {"0000", "1xxx;x2xx", false, 4608},
        {"0a1f", "ffff0", false, 65535},
        {"0a1f", "f", false, 64031},
        {"0a1f", "xxXF", false, 2591},  // "X" is a wildcard, "F" is written as it stands
        {"0a1f", "", false, 2591},
        {"", "ffff", false, 0},
        {"0000000000000101", "xxxxxxxxxxxxxxx2", true, 2},  // reading stops at the 2
        {"0a1f", " f f ", false, 65311},                    // blanks removed first
    };
    for (const auto& c : cases)
        EXPECT_EQ(WordData::ApplyMaskInt(std::string(c.word), Mask(c.mask, c.isBitValue)), c.result)
            << c.word << " / " << c.mask;
}

TEST(WordDataApplyMaskInt, MissingInputWarnsAndReadsTheWordAsItIs) {
    LogCapture log;
    EXPECT_EQ(WordData::ApplyMaskInt(std::string("0a1f"), Mask("")), 2591);
    EXPECT_TRUE(log.Has(LogLevels::Warn, "WordData ApplyMaskInt(String): currentByte or mask is null"));
    EXPECT_EQ(WordData::ApplyMaskInt(std::string("0a1f"), nullptr), 2591);
    EXPECT_EQ(WordData::ApplyMaskInt(std::nullopt, Mask("ffff")), 0);
    // A mask of blanks is non-empty on entry and becomes empty once stripped; the word is then
    // read unchanged, and the mask stays emptied.
    auto blanks = Mask("   ");
    EXPECT_EQ(WordData::ApplyMaskInt(std::string("0a1f"), blanks), 2591);
    EXPECT_EQ(blanks->Word.Get(), std::optional<std::string>(""));
    auto untouched = Mask("f f");
    WordData::ApplyMaskInt(std::string(""), untouched);
    EXPECT_EQ(untouched->Word.Get(), std::optional<std::string>("f f")) << "an empty word skips the mask";
}

TEST(WordDataApplyMaskInt, ReadsLikeStrtoulAndRefusesWhatDoesNotFit) {
    // The mask "x" writes nothing, so these cases show the number reading alone: a 0x prefix,
    // leading blanks and a sign are accepted, and text with no digits gives 0.
    EXPECT_EQ(WordData::ApplyMaskInt(std::string("0x1f"), Mask("x")), 31);
    EXPECT_EQ(WordData::ApplyMaskInt(std::string(" +1f"), Mask("x")), 31);
    EXPECT_EQ(WordData::ApplyMaskInt(std::string("zz"), Mask("x")), 0);
    EXPECT_EQ(WordData::ApplyMaskInt(std::string("-1"), Mask("x")), -1)
        << "a negative reading is out of range";
    EXPECT_EQ(WordData::ApplyMaskInt(std::string("-0"), Mask("x")), 0);
    // The largest signed 64-bit value still fits; one more is refused with -1, the same answer a
    // negative or overlong number gets.
    EXPECT_EQ(WordData::ApplyMaskInt(std::string("7fffffffffffffff"), Mask("x")), INT64_MAX);
    EXPECT_EQ(WordData::ApplyMaskInt(std::string("8000000000000000"), Mask("x")), -1);
    EXPECT_EQ(WordData::ApplyMaskInt(std::string(200, 'f'), Mask("x")), -1);
}

TEST(WordDataApplyMaskInt, IntegerForm) {
    // ffff with its first digit set to 0 is 0fff, or 4095.
    EXPECT_EQ(WordData::ApplyMaskInt(65535, Mask("0xxx")), 4095);
    EXPECT_EQ(WordData::ApplyMaskInt(5, Mask("xxxxxxxxxxxxxx1x", true)), 7);
    LogCapture log;
    WordData::ApplyMaskInt(2591, Mask("xx2x"));
    // One call leaves both messages, which shows that the integer form does its work through the
    // string form.
    EXPECT_TRUE(log.Has("WordData ApplyMaskInt(Int): return 2607"));
    EXPECT_TRUE(log.Has("WordData ApplyMaskInt(String): return 2607"));
}

TEST(WordDataNumbers, InitWithNumberAndToInt) {
    // Numbers are padded with zeros to 16 binary or 4 hex digits, which keeps them lined up with
    // masks of that width; a larger number keeps its extra digits.
    EXPECT_EQ(WordData::initWithNumber(5, true)->Word.Get(), "0000000000000101");
    EXPECT_EQ(WordData::initWithNumber(2591, false)->Word.Get(), "0a1f");
    EXPECT_EQ(WordData::initWithNumber(70000, false)->Word.Get(), "11170");
    EXPECT_EQ(Mask("0a1f")->ToInt(), 2591);
    EXPECT_EQ(Mask("0000000000000101", true)->ToInt(), 5);
    EXPECT_EQ(Mask("")->ToInt(), -1);
    EXPECT_EQ(WordData::initWithWord(std::nullopt, false)->ToInt(), -1);
    EXPECT_EQ(Mask("12", true)->ToInt(), 1) << "reading stops at the first digit outside the base";
    EXPECT_EQ(Mask("ffffffffffffffffff")->ToInt(), -1);
}

TEST(WordDataConcurrency, ThreadsSharingOneMaskAgreeAndTheMaskIsNormalisedOnce) {
    // The blanks are there on purpose, so that the threads meet a mask that still has to be
    // normalised. 0a1f becomes 0a2f by the first alternative and 1a2f by the second.
    auto mask = Mask("x x 2 x;  1xxx");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (WordData::ApplyMaskInt(std::string("0a1f"), mask) != 0x1a2f) ++wrong;
                // 1a2f passes on the first alternative, whose only fixed digit is the 2. Coding
                // the mask to JSON as well adds a reader of Word while other threads may be
                // rewriting it.
                if (!WordData::CheckMask(std::string("1a2f"), mask)) ++wrong;
                (void)mask->ToJsonText();
            }
        });
    }
    // All threads must be joined before the count and the mask are read, and a std::thread
    // destroyed while still joinable would terminate the program.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(mask->Word.Get(), "xx2x;1xxx");
}

}  // namespace
