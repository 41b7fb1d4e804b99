/*
 * Fixes the rules by which versions are compared, tested against intervals and picked out of the
 * texts that devices report. Version compares component by component, digits before letters, and
 * its ordered comparisons treat a lone "x" as a wildcard. VersionInterval builds inclusive bounds
 * from two such versions, so wildcards and empty bounds act there as they do in the comparisons.
 * FirmwareVersionFormat is a search rule that turns a reported text into a Version or a null
 * pointer. The tables hold the special cases, and each row is a promise that callers may rely on.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/FirmwareVersionFormat.h"
#include "foundation/Version.h"
#include "foundation/VersionInterval.h"

namespace {

using Text = std::optional<std::string>;

// An absent text still gives a Version object, one without a text; tests that need a null pointer
// use an empty shared_ptr instead.
std::shared_ptr<Version> V(Text text) { return Version::initWithVersion(std::move(text)); }

struct UpdatedCase {
    Text current;
    Text published;
    bool updated;
};

// True means that the published version is higher than the current one. For "1.2" and "1.10" the
// first components are equal and 2 is below 10, so there is an update. Components are compared
// only as far as both versions have them, so "1.2" and "1.2.3" count as equal in either order.
TEST(VersionTest, IsVersionUpdatedFollowsDigitsThenLetters) {
    const UpdatedCase cases[] = {
        {"1.2", "1.10", true},  // components compare as numbers, not as text
        {"2.0", "10.0", true},
        {"1.10", "1.2", false},
        {"1.2", "1.2a", true},  // no letters is lower than any letters
        {"1.2a", "1.2", false},
        {"1.2a", "1.2b", true},
        {"1.2b", "1.2ab", false},  // the first differing letter decides
        {"1.2a", "1.2ab", true},   // the shorter letter text is lower
        {"1.0a", "1.0A", false},   // upper case codes lie below lower case
        {"1.0A", "1.0a", true},
        {"1.2.3", "1.2.3.4", false},  // extra published components are not looked at
        {"1.0", "1.0", false},
        {"a1", "1a", false},  // same digit value and letters in the only component
        {"", "1.0", true},
        {std::nullopt, "1.0", true},
        {"1.0", "", false},
        {"1.0", std::nullopt, false},
        {"", "", false},
        {std::nullopt, std::nullopt, false},
        {"b", "0", true},                     // no digits is lower than any digits
        {"99999999999999999999", "1", true},  // too large for 64 bits: no digit value
        {"9223372036854775807", "9223372036854775806", false},
        {"9223372036854775806", "9223372036854775807", true},
        {"1.0", "1.00", false},
        {"1..2", "1.0.2", true},  // the empty component has no digit value
        {"1.2.3", "1.2", false},  // longer current version, equal where both have components
        {"1.2", "1.2.3", false},
        {"1.é", "1.f", false},           // é (U+00E9) is above f
        {"1.e\u0301", "1.f", true},      // e with a combining accent is one letter, judged by its e
        {"1.\u0662", "1.0", true},       // an Arabic-Indic digit gives no digit value
        {"1.\U0001D400", "1.z", false},  // letters beyond 16 bits compare above the rest
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Version::IsVersionUpdated(V(c.current), V(c.published)), c.updated)
            << c.current.value_or("<absent>") << " -> " << c.published.value_or("<absent>");
        // The overload that takes texts must agree with the one for objects on every row.
        EXPECT_EQ(Version::IsVersionUpdated(c.current, c.published), c.updated) << "text form";
    }
    EXPECT_TRUE(Version::IsVersionUpdated(std::shared_ptr<Version>(), V("1.0"))) << "absent object";
}

struct OrderCase {
    Text first;
    Text second;
    // All four results are listed because none follows from another once wildcards take part:
    // against "x", "1.0" is both less and greater. Code must not replace IsLess by a negated
    // IsGreaterOrEqual.
    bool less, lessOrEqual, greater, greaterOrEqual;
};

// Two lone wildcards count as equal, so the strict comparisons fail and the other two hold. In
// "x.1" against "1.0" the x is an ordinary component without digits, which lies below 1.
TEST(VersionTest, OrderedComparisonsKnowTheWildcard) {
    const OrderCase cases[] = {
        {"1.0", "x", true, true, true, true},  // a wildcard second operand satisfies all four
        {"1.0", "X", true, true, true, true},
        {"", "x", true, true, true, true},
        {std::nullopt, "x", true, true, true, true},
        {"x", "1.0", false, false, false, false},  // a wildcard first operand satisfies none
        {"X", "1.0", false, false, false, false},
        {"", "1.0", true, true, false, false},
        {"x", "x", false, true, false, true},
        {"1.0", "2.0", true, true, false, false},
        {"2.0", "1.0", false, false, true, true},
        {"1.0", "1.0", false, true, false, true},
        // An empty second operand: less never, less-or-equal only for an empty first operand,
        // greater exactly for a non-empty first operand, greater-or-equal always.
        {"1.0", "", false, false, true, true},
        {"x", "", false, false, true, true},
        {"", "", false, true, false, true},
        {std::nullopt, std::nullopt, false, true, false, true},
        {"x.1", "1.0", true, true, false, false},  // "x.1" is no wildcard: x has no digit value
    };
    for (const auto& c : cases) {
        const auto a = V(c.first);
        const auto b = V(c.second);
        const std::string name = c.first.value_or("<absent>") + " vs " + c.second.value_or("<absent>");
        EXPECT_EQ(Version::IsLess(a, b), c.less) << name;
        EXPECT_EQ(Version::IsLessOrEqual(a, b), c.lessOrEqual) << name;
        EXPECT_EQ(Version::IsGreater(a, b), c.greater) << name;
        EXPECT_EQ(Version::IsGreaterOrEqual(a, b), c.greaterOrEqual) << name;
    }
}

TEST(VersionTest, EqualityOfObjectsAndTexts) {
    const std::shared_ptr<Version> none;
    EXPECT_TRUE(Version::IsVersionsEqual(none, none));
    // A null pointer equals only another null pointer, although an object without a text equals
    // one with the empty text.
    EXPECT_FALSE(Version::IsVersionsEqual(none, V(std::nullopt))) << "one absent object";
    EXPECT_FALSE(Version::IsVersionsEqual(V("1.0"), none));
    EXPECT_TRUE(Version::IsVersionsEqual(V(std::nullopt), V("")));
    EXPECT_TRUE(Version::IsVersionsEqual(V("x"), V("x")));
    EXPECT_FALSE(Version::IsVersionsEqual(V("x"), V("1.0")));
    // The digits count as a number, so "00" and "0" are the same component.
    EXPECT_TRUE(Version::IsVersionsEqual(V("1.0"), V("1.00")));
    EXPECT_FALSE(Version::IsVersionsEqual(V("1.0"), V("1.0a")));
    // Wrapping turns the absent text into an object, so the rule for null pointers does not apply
    // here.
    EXPECT_TRUE(Version::IsVersionsEqual(Text(), Text(""))) << "texts are wrapped first";
    EXPECT_TRUE(Version::IsVersionsEqual(Text("2.9.2"), Text("2.9.2")));
    EXPECT_FALSE(Version::IsVersionsEqual(Text("2.9.2"), Text("2.9.3")));
}

TEST(VersionTest, TextsAndEmptyTests) {
    EXPECT_EQ(V(std::nullopt)->ToString(), "");
    EXPECT_EQ(V("")->ToString(), "");
    EXPECT_EQ(V("1.0b")->ToString(), "1.0b");
    EXPECT_TRUE(V(std::nullopt)->IsNullOrEmpty());
    EXPECT_TRUE(Version::IsNullOrEmpty(std::shared_ptr<Version>()));
    // A single space counts as content; the text is not trimmed.
    EXPECT_FALSE(Version::IsNullOrEmpty(V(" ")));
    EXPECT_TRUE(Version::IsNull(std::shared_ptr<Version>()));
    // IsNull looks at the pointer alone, while IsNullOrEmpty looks at the text as well.
    EXPECT_FALSE(Version::IsNull(V(std::nullopt)));
    EXPECT_FALSE(Version().StringVersion.has_value());
}

TEST(VersionTest, TravelsAsAnObjectWithStringVersion) {
    EXPECT_EQ(V("2.9.2")->ToJsonText(false), R"({"StringVersion":"2.9.2"})");
    EXPECT_EQ(Version::FromJsonText(R"({"StringVersion":"1.2"})")->ToString(), "1.2");
    // A number where a text belongs leaves the field absent, but the reader still returns an
    // object.
    EXPECT_FALSE(Version::FromJsonText(R"({"StringVersion":12})")->StringVersion.has_value());
}

TEST(VersionTest, UnusualTextsNeverStopAComparison) {
    // The explicit length 4 keeps the embedded zero byte and what follows it; built from the bare
    // literal, the string would end after "1".
    const Text odd[] = {".",     "..",   "x",    "\xff\xfe", "1.\xc3", std::string("1\0.2", 4),
                        "-1.-2", "+1.0", "1e10", "١٢٣",      "🎧.1",    std::string(10000, '9')};
    // Runs all 144 ordered pairs, each text with itself included. The results are thrown away,
    // since only coming back from the call matters.
    for (const auto& a : odd) {
        for (const auto& b : odd) {
            (void)Version::IsVersionUpdated(a, b);
            (void)Version::IsLess(V(a), V(b));
            (void)Version::IsVersionsEqual(a, b);
        }
    }
    // Ten thousand nines fit no 64-bit number, so neither side has a digit value and the two are
    // equal.
    EXPECT_FALSE(Version::IsVersionUpdated(std::string(10000, '9'), std::string(10000, '9')));
}

// --- VersionInterval

struct IntervalCase {
    Text min;
    Text max;
    Text version;
    bool inside;
};

// A version is inside when it is greater than or equal to the lower bound and less than or equal
// to the upper one, with the special cases of those comparisons. The empty version fails a lower
// bound of "1.0" but passes "x". An empty upper bound turns away "1.5", because only an empty
// version is less than or equal to it.
TEST(VersionIntervalTest, ContainmentTable) {
    const IntervalCase cases[] = {
        {"1.0", "2.0", "1.0", true},  // bounds are inclusive
        {"1.0", "2.0", "1.5", true},
        {"1.0", "2.0", "2.0", true},
        {"1.0", "2.0", "0.9", false},
        {"1.0", "2.0", "2.1", false},
        {"1.0", "2.0", "2.0.1", true},  // extra components beyond the bound do not make it greater
        {"1.0", "2.0", "", false},
        {"x", "2.0", "", true},  // an open lower bound admits the empty version
        {"x", "2.0", "0.1", true},
        {"1.0", "x", "99", true},
        {"x", "x", "x", true},
        {"x", "x", "7.7b", true},
        {"", "2.0", "0.1", true},   // an empty lower bound admits everything
        {"1.0", "", "1.5", false},  // an empty upper bound admits only the empty version
        {"", "", "", true},
        {std::nullopt, std::nullopt, "", true},
        {std::nullopt, std::nullopt, "1.0", false},
    };
    for (const auto& c : cases) {
        const auto interval = VersionInterval::initWithMinInterval(c.min, c.max);
        const std::string name = interval->ToString() + " contains " + c.version.value_or("<absent>");
        // The class form and the instance form must agree whenever both objects exist; they differ
        // for a null version.
        EXPECT_EQ(VersionInterval::IsVersionInInterval(V(c.version), interval), c.inside) << name;
        EXPECT_EQ(interval->IsVersionInInterval(V(c.version)), c.inside) << name;
    }
}

TEST(VersionIntervalTest, AbsentOperands) {
    // The open lower bound is what tells the two forms apart: with "1.0" there, an empty version
    // would be outside in both.
    const auto interval = VersionInterval::initWithMinInterval("x", "2.0");
    const std::shared_ptr<Version> none;
    EXPECT_TRUE(VersionInterval::IsVersionInInterval(none, interval)) << "class form: absent is empty";
    EXPECT_FALSE(interval->IsVersionInInterval(none)) << "instance form: absent is in nothing";
    EXPECT_FALSE(VersionInterval::IsVersionInInterval(V("1.0"), nullptr));

    // Absent bound objects behave like bounds with an empty text.
    const auto open = VersionInterval::initWithMinIntervalVersion(nullptr, nullptr);
    // The upper bound counts as empty and so admits nothing but the empty version, as in the table
    // above.
    EXPECT_FALSE(open->IsVersionInInterval(V("1.0")));
    EXPECT_TRUE(VersionInterval::IsVersionInInterval(V(""), open));
    // Only bounds passed as objects can be null, so the pointer must be set here even though both
    // texts are absent.
    EXPECT_EQ(VersionInterval::initWithMinInterval(std::nullopt, std::nullopt)->MinInterval == nullptr, false)
        << "text initialisers always make bound objects";
}

TEST(VersionIntervalTest, IsVersionInIntervalsNeedsOneInterval) {
    const auto version = V("1.5");
    // An absent list and an empty one both contain nothing; neither means "no restriction".
    EXPECT_FALSE(VersionInterval::IsVersionInIntervals(version, std::nullopt));
    EXPECT_FALSE(
        VersionInterval::IsVersionInIntervals(version, std::vector<std::shared_ptr<VersionInterval>>{}));
    // The null entry stands before the matching interval, so finding 1.5 proves that it is skipped
    // and does not end the search.
    const std::vector<std::shared_ptr<VersionInterval>> list = {
        VersionInterval::initWithMinInterval("2.0", "3.0"), nullptr,
        VersionInterval::initWithMinInterval("1.0", "1.9")};
    EXPECT_TRUE(VersionInterval::IsVersionInIntervals(version, list));
    // 4.0 lies in neither interval, which also shows that a null entry is no match.
    EXPECT_FALSE(VersionInterval::IsVersionInIntervals(V("4.0"), list));
}

TEST(VersionIntervalTest, TextAndJson) {
    EXPECT_EQ(VersionInterval::initWithMinInterval("1.0", "2.0")->ToString(), "1.0 - 2.0");
    // A missing or empty bound is printed as "_", whereas the wildcard keeps its own letter.
    EXPECT_EQ(VersionInterval().ToString(), "_ - _");
    EXPECT_EQ(VersionInterval::initWithMinInterval("", "x")->ToString(), "_ - x");

    const auto read = VersionInterval::FromJsonText(
        R"({"MinInterval":{"StringVersion":"1.0"},"MaxInterval":{"StringVersion":"x"},"VersionData":null})");
    EXPECT_EQ(read->MinInterval->ToString(), "1.0");
    EXPECT_EQ(read->MaxInterval->ToString(), "x");
    // A JSON null leaves the pointer null instead of making an empty Version.
    EXPECT_EQ(read->VersionData, nullptr);
    const auto again = VersionInterval::FromJsonText(read->ToJsonText());
    EXPECT_EQ(again->ToString(), "1.0 - x");

    const auto three = VersionInterval::initWithVersion(Text("1.1"), Text("1.0"), Text("2.0"));
    // The first of the three texts lands in VersionData, ahead of the bounds.
    EXPECT_EQ(three->VersionData->ToString(), "1.1");
}

}  // namespace

namespace {

// --- FirmwareVersionFormat

std::shared_ptr<FirmwareVersionFormat> Rule(Text before, Text separator = std::nullopt,
                                            Text after = std::nullopt, Text contains = std::nullopt,
                                            std::int64_t insertIndex = 0) {
    // Only the text before the version has to be given; the other texts are absent by default, and
    // index 0 inserts no point.
    return FirmwareVersionFormat::initBeforeVersionString(before, separator, after, contains, insertIndex);
}

// The search ignores case and returns letters in lower case. It needs the before-text directly
// followed by a digit, and passes over occurrences that are not, as in "server ver2.0". The result
// ends at the after-text, if one follows, and the rule's separator becomes a point. With insert
// index 1, "123" becomes "1.23", but only when there is no point yet and the index lies inside the
// text.
TEST(FirmwareVersionFormatTest, FindsTheVersionInReportedTexts) {
    // The reported text with zero bytes is given its length, 8 characters and 3 zeros, so that the
    // padding reaches the search; it must not show up in the version.
    const struct {
        Text reported;
        std::shared_ptr<FirmwareVersionFormat> rule;
        Text expected;
    } cases[] = {
        {"FW VER1.2.3", Rule("ver"), "1.2.3"},
        {"FW VER1.2.3", Rule("VER"), "1.2.3"},
        {std::string("VER1.2.3\0\0\0", 11), Rule("ver"), "1.2.3"},
        {"ver1_2_3", Rule("ver", "_"), "1.2.3"},
        {"ver1.2.3", Rule("ver", "."), "1.2.3"},
        {"ver123", Rule("ver", std::nullopt, std::nullopt, std::nullopt, 1), "1.23"},
        {"ver1.23", Rule("ver", std::nullopt, std::nullopt, std::nullopt, 2), "1.23"},  // has a "." already
        {"ver123", Rule("ver", std::nullopt, std::nullopt, std::nullopt, 3), "123"},    // index not inside
        {"ver123", Rule("ver", std::nullopt, std::nullopt, std::nullopt, -1), "123"},
        {"ver1.2.3build45", Rule("ver", std::nullopt, "build"), "1.2.3"},
        {"ver1.2.3", Rule("ver", std::nullopt, std::nullopt, "headset"), std::nullopt},
        {"ver1.2.3", Rule(std::nullopt), std::nullopt},  // the text must start with a digit
        {"1.2.3 rel", Rule(""), "1.2.3 rel"},
        {"server ver2.0", Rule("ver"), "2.0"},  // "server" holds a "ver" not followed by a digit
        {"ver1.2A", Rule("ver"), "1.2a"},
        {"vervver7", Rule("ver"), "7"},
        {"ver", Rule("ver"), std::nullopt},
        {"build ver1.2", Rule("ver", std::nullopt, "build"), "1.2"},  // after-text only before the version
        {"", Rule("ver"), std::nullopt},
        {std::nullopt, Rule("ver"), std::nullopt},
        {"VÉR1.0", Rule("vér"), "1.0"},
    };
    for (const auto& c : cases) {
        auto version = FirmwareVersionFormat::GetVersion(c.reported, c.rule);
        const std::string name = c.reported.value_or("<absent>") + " with " + c.rule->ToString();
        if (c.expected) {
            // Stops the test here, because the next check dereferences the pointer.
            ASSERT_NE(version, nullptr) << name;
            EXPECT_EQ(version->StringVersion, c.expected) << name;
        } else {
            // Finding no version is reported as a null pointer, not as a Version with an empty
            // text.
            EXPECT_EQ(version, nullptr) << name;
        }
    }
    EXPECT_EQ(FirmwareVersionFormat::GetVersion("ver1.0", std::shared_ptr<FirmwareVersionFormat>()), nullptr);
}

TEST(FirmwareVersionFormatTest, ListTakesTheFirstRuleThatFindsAVersion) {
    // "rev" does not occur in the text and the null entry is skipped, so the third rule decides
    // and makes "2.1" of "2_1".
    const std::vector<std::shared_ptr<FirmwareVersionFormat>> rules = {Rule("rev"), nullptr,
                                                                       Rule("ver", "_")};
    auto version = FirmwareVersionFormat::GetVersion("FW ver2_1", rules);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->ToString(), "2.1");
    EXPECT_EQ(
        FirmwareVersionFormat::GetVersion("FW ver2_1", std::vector<std::shared_ptr<FirmwareVersionFormat>>{}),
        nullptr);
}

TEST(FirmwareVersionFormatTest, RuleTextAndRecordStayAsDelivered) {
    auto rule = Rule("VER", std::nullopt, std::nullopt, std::nullopt, 1);
    // The order is before-text, separator, after-text, contained text and insert index, with "_"
    // for each absent text.
    EXPECT_EQ(rule->ToString(), "VER - _ - _ - _ - 1");
    (void)FirmwareVersionFormat::GetVersion("ver123", rule);
    // Matching ignores case, but the rule is held by shared pointer and must keep its own spelling
    // for its other users.
    EXPECT_EQ(rule->BeforeVersionString, "VER") << "shared rules are not changed by a lookup";
    EXPECT_EQ(rule->Separator, std::nullopt);

    auto read = FirmwareVersionFormat::FromJsonText(
        R"({"BeforeVersionString":"v","Separator":"_","AfterVersionString":null,"ContainsString":"x","SeparatorInsertIndex":2})");
    // The first "_" is the separator itself and the second marks the absent after-text, so this
    // form cannot tell the two apart.
    EXPECT_EQ(read->ToString(), "v - _ - _ - x - 2");
}

}  // namespace
