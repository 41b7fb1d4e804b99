/*
 * Checks how JSON text turns into records and how records turn back into text. Two small record
 * types, one held inside the other, tie their members to JSON keys in a field table, and the tests
 * drive the shared reading and writing through them. Reading one record is lenient: a value that
 * does not fit leaves that member at its default, and a refused text still gives a record holding
 * the defaults. Reading a list is stricter, since one element that is no object empties the whole
 * result. The later tests hold the parser against the JSON library and against a bound on nesting,
 * and give the writer bytes it cannot encode.
 */
#include <gtest/gtest.h>

#include "platform/record/RecordJson.h"

using platform::record::F;
using platform::record::FieldTable;
using platform::record::Json;
using platform::record::Record;

namespace {

// The nested half of the pair. The outer record holds it by shared pointer, so an absent or
// misfitting object shows as a null pointer and not as an Inner with empty members.
class Inner final : public Record<Inner> {
  public:
    std::optional<std::string> StringVersion;
    static const FieldTable<Inner>& Fields() {
        // Built at the first call and shared by later ones; the language makes the initialization
        // of a local static happen once even when threads race for it.
        static const FieldTable<Inner> table{F("StringVersion", &Inner::StringVersion)};
        return table;
    }
};

// Holds one member for each kind of value the tests feed in: whole number, flag, text, list,
// nested record, date and real.
class Sample final : public Record<Sample> {
  public:
    // Plain members need an initializer, because that value is what remains when the key is
    // missing, null or of the wrong type.
    std::int64_t SampleId = 0;
    bool IsEnabled = false;
    // Optional, so that an absent text can be told from an empty one; the round trip test depends
    // on the difference.
    std::optional<std::string> Name;
    std::optional<std::vector<std::int64_t>> DeviceModelsIds;
    std::shared_ptr<Inner> VersionData;
    std::optional<platform::WallTime> Released;
    double Ratio = 0;

    static const FieldTable<Sample>& Fields() {
        // Each entry pairs the JSON key with the member it fills. The key is matched exactly, so
        // renaming a string here changes which JSON is understood, even if the member keeps its
        // name.
        static const FieldTable<Sample> table{
            F("SampleId", &Sample::SampleId),
            F("IsEnabled", &Sample::IsEnabled),
            F("Name", &Sample::Name),
            F("DeviceModelsIds", &Sample::DeviceModelsIds),
            F("VersionData", &Sample::VersionData),
            F("Released", &Sample::Released),
            F("Ratio", &Sample::Ratio),
        };
        return table;
    }
};

TEST(RecordTest, FillsFieldsByExactNameAndIgnoresTheRest) {
    // One text mixes the cases: "Extra" has no entry in the table, "name" differs from "Name" only
    // in case, and IsEnabled is null. None of them may stop the remaining keys from being read.
    auto record = Sample::FromJsonText(R"({"SampleId": 7, "IsEnabled": null, "Extra": 1, "name": "lower",
        "DeviceModelsIds": [1, 2], "VersionData": {"StringVersion": "1.2"},
        "Released": "2016-03-01T14:05:00+0000"})");
    EXPECT_EQ(record->SampleId, 7);
    EXPECT_FALSE(record->IsEnabled) << "null keeps the default";
    EXPECT_FALSE(record->Name.has_value()) << "keys are case-sensitive; a missing text stays absent";
    EXPECT_EQ(record->DeviceModelsIds, (std::vector<std::int64_t>{1, 2}));
    ASSERT_TRUE(record->VersionData);
    EXPECT_EQ(record->VersionData->StringVersion, "1.2");
    // 1456841100 seconds after the epoch is 2016-03-01 14:05:00 UTC, the same moment as the text
    // with its offset of +0000.
    EXPECT_EQ(record->Released, std::chrono::system_clock::from_time_t(1456841100));
}

TEST(RecordTest, WrongTypesAndOutOfRangeNumbersKeepDefaults) {
    // Each text carries one misfit. 18446744073709551615 is 2^64 - 1, above the largest signed
    // 64-bit value; 1e300 is larger still, and 1.5 has a fraction. In [1, "2"] a single bad
    // element drops the whole list, so no shortened list [1] may appear. The last entries are no
    // JSON object at all.
    const char* cases[] = {
        R"({"SampleId": "7"})",
        R"({"SampleId": 18446744073709551615})",
        R"({"SampleId": 1e300})",
        R"({"SampleId": 1.5})",
        R"({"IsEnabled": 1})",
        R"({"Name": 5})",
        R"({"DeviceModelsIds": [1, "2"]})",
        R"({"DeviceModelsIds": {"a": 1}})",
        R"({"VersionData": "1.2"})",
        R"({"Released": "yesterday"})",
        R"({"Released": "2016-13-01T14:05:00+0000"})",
        R"(not json at all)",
        R"([{"SampleId": 7}])",
        "",
    };
    for (const char* text : cases) {
        // The result is dereferenced without a check, so FromJsonText has to return a record even
        // for text that does not parse.
        auto record = Sample::FromJsonText(std::string(text));
        EXPECT_EQ(record->SampleId, 0) << text;
        EXPECT_FALSE(record->IsEnabled) << text;
        EXPECT_FALSE(record->Name.has_value()) << text;
        EXPECT_FALSE(record->DeviceModelsIds.has_value()) << text;
        EXPECT_FALSE(record->VersionData) << text;
        EXPECT_FALSE(record->Released.has_value()) << text;
    }
    // The counterpart of 1.5 above: 3.0 loses nothing as an integer, and the integer 2 is accepted
    // for a real member.
    auto whole = Sample::FromJsonText(R"({"SampleId": 3.0, "Ratio": 2})");
    EXPECT_EQ(whole->SampleId, 3) << "a whole number written as a real still counts";
    EXPECT_EQ(whole->Ratio, 2.0);
}

// The limits come from the clock's own range. A clock counting nanoseconds in 64 bits spans
// roughly the years 1677 to 2262, so 1700 and 2200 fit while 999 and 9999 would overflow and must
// be refused before they are converted.
TEST(RecordTest, DatesOutsideWhatAWallTimeHoldsAreNoDates) {
    using platform::record::ParseDate;
    EXPECT_FALSE(ParseDate("0999-01-01T00:00:00Z"));
    // Taking the offset off moves this moment 23 hours 59 minutes back, to before year 0, so the
    // shift itself has to cope with leaving the range of years.
    EXPECT_FALSE(ParseDate("0000-01-01T00:00:00+2359"));
    EXPECT_FALSE(ParseDate("9999-12-31T23:59:59Z"));
    ASSERT_TRUE(ParseDate("1700-01-01T00:00:00Z"));
    EXPECT_EQ(platform::record::FormatDate(*ParseDate("1700-01-01T00:00:00Z")), "1700-01-01T00:00:00+0000");
    // A local time at -0130 lies behind UTC, so 12:00 becomes 13:30. The writer puts out UTC with
    // +0000 and does not keep the offset that was read.
    EXPECT_EQ(platform::record::FormatDate(*ParseDate("2200-06-30T12:00:00-0130")),
              "2200-06-30T13:30:00+0000");
}

TEST(RecordTest, ListTextHasFixedJoints) {
    auto first = std::make_shared<Sample>();
    first->SampleId = 1;
    auto second = std::make_shared<Sample>();
    second->SampleId = 2;
    // The opening "[\n" and the closing "\n]" are written even with nothing between them, which
    // leaves two line breaks in a row.
    EXPECT_EQ(platform::record::ListToJsonText(std::vector<std::shared_ptr<Sample>>{}), "[\n\n]");
    EXPECT_EQ(platform::record::ListToJsonText(std::vector{first}), "[\n" + first->ToJsonText() + "\n]");
    EXPECT_EQ(platform::record::ListToJsonText(std::vector{first, second}),
              "[\n" + first->ToJsonText() + ", \n" + second->ToJsonText() + "\n]");
    // A null entry must be passed over before the joint is written; otherwise a stray ", \n" would
    // stand before or after the one record.
    EXPECT_EQ(platform::record::ListToJsonText(std::vector<std::shared_ptr<Sample>>{nullptr, first, nullptr}),
              "[\n" + first->ToJsonText() + "\n]")
        << "empty places are skipped, never dereferenced";
}

TEST(RecordTest, ListTextRoundTripsAndRejectsAnythingButAnArrayOfObjects) {
    auto record = std::make_shared<Sample>();
    record->SampleId = 42;
    // Empty text, empty list and the epoch are values that a careless "is it set" check would
    // drop, so the record carries all three through the round trip.
    record->Name = "";
    record->IsEnabled = true;
    record->DeviceModelsIds = std::vector<std::int64_t>{};
    record->VersionData = std::make_shared<Inner>();
    record->VersionData->StringVersion = "x";
    record->Released = std::chrono::system_clock::from_time_t(0);
    auto back =
        Sample::ListFromJsonText(platform::record::ListToJsonText(std::vector{record, record}, false));
    ASSERT_EQ(back.size(), 2u);
    // Comparing the JSON objects covers the members in the table at once, including the nested
    // record.
    EXPECT_EQ(back[1]->ToJsonObject(), record->ToJsonObject());
    EXPECT_EQ(back[0]->Name, "") << "empty stays distinct from absent";

    // No text, an object at the root, numbers as elements, an object followed by a number, and an
    // array never closed. "[{}, 3]" shows that the good first element is not kept when a later one
    // is bad.
    for (const std::optional<std::string>& text :
         {std::optional<std::string>(), std::optional<std::string>("{}"),
          std::optional<std::string>("[1, 2]"), std::optional<std::string>("[{}, 3]"),
          std::optional<std::string>("[")}) {
        EXPECT_TRUE(Sample::ListFromJsonText(text).empty());
    }
    // Two empty objects are valid records made of defaults, so it was the kind of element, and not
    // missing keys, that emptied the lists above.
    EXPECT_EQ(Sample::ListFromJsonText(std::string("[{}, {}]")).size(), 2u);
}

TEST(RecordTest, JsonReadsAsTheLibraryReadsItAndNestedDeeperThanTheBoundNotAtAll) {
    using platform::record::kDeepestJson;
    // Gives brackets with nothing inside: a depth of 2 gives [[]].
    const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Gives objects around a single number: a depth of 2 gives {"a":{"a":1}}.
    const auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i)
            text += "{\"a\":";
        return text + "1" + std::string(depth, '}');
    };
    // One object and 99,999 small arrays side by side, never more than three containers deep. A
    // counter that adds up containers without taking closed ones off again would refuse it.
    std::string wide = "[{}";
    for (int i = 1; i < 100000; ++i)
        wide += ",[{}]";
    wide += "]";
    // A good SampleId stands before the part that is too deep, so a reader that filled members as
    // it went would leave 7 behind.
    const std::string deepRecord = "{\"SampleId\": 7, \"Name\": " + arrays(2000000) + "}";
    struct Case {
        std::string what;
        std::string text;
        bool read;
    };
    const Case cases[] = {
        {"values of every kind",
         R"({"a": [1, -2, 3.5, 18446744073709551615, true, false, null], "b": {"c": "\u00e9\n"}})", true},
        {"a repeated key", R"({"k": 1, "k": 2})", true},
        {"empty containers and blanks", " [ { } , [ ] ] ", true},
        {"a text alone", "\"text\"", true},
        {"containers in containers", R"([{"x": [{"y": [[{}]]}]}, 2, {"z": null}])", true},
        {"wide but shallow", wide, true},
        {"arrays at the bound", arrays(kDeepestJson), true},
        {"objects at the bound", objects(kDeepestJson), true},
        {"nothing", "", false},
        {"a trailing comma", "[1,]", false},
        {"something after the value", "[1] 2", false},
        {"a byte that is no UTF-8", "[\"\xff\"]", false},
        {"a comment", "/* c */ 1", false},
        {"arrays one deeper", arrays(kDeepestJson + 1), false},
        {"objects one deeper", objects(kDeepestJson + 1), false},
        {"a record whose value is two million deep", deepRecord, false},
        {"two million brackets never closed", std::string(2000000, '['), false},
    };
    for (const Case& c : cases) {
        // A refusal comes back as a discarded value and not as an exception. The library's own
        // parse is called just for texts that should be read, since it throws on malformed ones.
        const Json parsed = platform::record::ParseJson(c.text);
        if (c.read) {
            EXPECT_EQ(parsed, Json::parse(c.text)) << c.what;
        } else {
            EXPECT_TRUE(parsed.is_discarded()) << c.what;
        }
    }
    EXPECT_EQ(Sample::FromJsonText(deepRecord)->SampleId, 0) << "nothing of a refused text is taken";
}

TEST(RecordTest, InvalidUtf8NeverThrowsFromTheWriter) {
    Sample record;
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. A strict JSON writer throws on them,
    // so ToJsonText has to deal with such text in some other way; what it puts in their place is
    // left open here.
    record.Name = std::string("\xff\xfe");
    EXPECT_NO_THROW({ auto text = record.ToJsonText(); });
}

}  // namespace
