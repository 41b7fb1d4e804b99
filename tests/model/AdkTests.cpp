/*
 * Builds small sets of rule containers, by hand or from JSON text, and checks which container a
 * key, a sub-key and a sub-type lead to in an Adk. The lookup tests give each rule list its own PS
 * key, so that one number tells which list was found, and ask the yes-or-no lookup and the
 * fetching one side by side. The remaining tests read values that are kept as strings and parsed
 * on demand, and pin down what absent, empty and malformed text turn into.
 */
#include <gtest/gtest.h>

#include "model/Adk.h"
#include "platform/record/RecordJson.h"
#include "tests/model/LogCapture.h"

namespace {

using Rules = std::optional<std::vector<std::shared_ptr<Configuration>>>;

// A rule list told apart by its one rule's PS key.
std::vector<std::shared_ptr<Configuration>> Rule(std::int64_t psKey) {
    return {
        Configuration::initWithPSKey(psKey, ConfigurationMethod::SingleWord, 0, nullptr, std::nullopt, 0)};
}

// The sub-option carries no kind of its own: whether it counts as a state or a value one depends
// on which of the container's two lists it is put in.
std::shared_ptr<ConfigurationsSubContainer> Sub(const char* name, std::int64_t psKey) {
    auto sub = std::make_shared<ConfigurationsSubContainer>();
    sub->SubOptionName = std::string(name);
    sub->Configurations = Rule(psKey);
    return sub;
}

// The PS key of the one rule found, 0 for an absent list.
std::int64_t Found(const Rules& rules) { return rules && !rules->empty() ? rules->front()->PSKey : 0; }

// Keys 1 to 5 mark the containers' own rule lists and 30 to 33 those of the sub-options. None of
// them is 0, because Found gives 0 for no result.
class AdkLookup : public ::testing::Test {
  protected:
    void SetUp() override {
        using C = ConfigurationsContainer;
        // The order matters, since the walk stops at the first match. Key 1 has to come before the
        // others of type Unknown for the "Unknown" case, and the device option "Tone" stands
        // before the button "Tone" so that a failed sub-option match can be seen going on to key
        // 5.
        adk_.SetConfigurations(std::vector{
            // An option named like an action: never found by that name.
            C::initWithType(ConfigurationType::Unknown, std::nullopt, "A2DPOn", Rule(1), std::nullopt,
                            std::nullopt),
            C::initWithType(ConfigurationType::A2DPOn, std::nullopt, std::nullopt, Rule(2), std::nullopt,
                            std::nullopt),
            C::initWithType(ConfigurationType::Unknown, std::nullopt, "Tone", Rule(3),
                            std::vector{Sub("Low", 30), Sub("Both", 31)},
                            std::vector{Sub("High", 32), Sub("Both", 33)}),
            C::initWithType(ConfigurationType::Unknown, "Voice", std::nullopt, Rule(4), std::nullopt,
                            std::nullopt),
            C::initWithType(ConfigurationType::Unknown, "Tone", std::nullopt, Rule(5), std::nullopt,
                            std::nullopt),
        });
    }
    std::int64_t Lookup(std::optional<std::string> key, std::optional<std::string> subKey = "",
                        std::optional<std::string> subType = "") {
        const bool contains = adk_.IsConfigurationsContainKey(key, subKey, subType);
        const std::int64_t found = Found(adk_.GetConfigurationsByKey(key, subKey, subType));
        EXPECT_EQ(contains, found != 0) << "both lookups find the same container";
        return found;
    }
    Adk adk_;
};

// Key 3 is expected in none of the cases: these lookups don't return a device option's own rule
// list. With "Tone", "Low" and "State", the third container does have a state sub-option "Low",
// but the sub-type differs in case, so the result is 5 from the button and neither 30 nor 3.
TEST_F(AdkLookup, Precedence) {
    struct Case {
        std::optional<std::string> key, subKey, subType;
        std::int64_t psKey;
    };
    const Case cases[] = {
        {"A2DPOn", "", "", 2},          // an action's name is looked up by type only
        {"A2DPOn", "x", "value", 2},    // sub-key and sub-type ignored for actions
        {"Unknown", "", "", 1},         // the first container of type 0
        {"MultipointOn", "", "", 0},    // no container of that type
        {"Tone", "High", "value", 32},  // a value sub-option
        {"Tone", "High", "state", 5},   // not a state one: the walk goes on to the button "Tone"
        {"Tone", "High", "", 32},       // either kind
        {"Tone", "Both", "", 31},       // a name in both lists: the state one
        {"Tone", "Both", "value", 33},
        {"Tone", "Low", "State", 5},  // sub-types are case-sensitive
        {"Tone", "", "", 5},          // no sub-key: only a button choice of that name
        {"Tone", std::nullopt, "value", 5},
        {"Voice", "", "", 4},  // a button choice
        {"voice", "", "", 0},  // names are case-sensitive
        {"Missing", "", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Lookup(c.key, c.subKey, c.subType), c.psKey)
            << c.key.value_or("-") << " / " << c.subKey.value_or("-") << " / " << c.subType.value_or("-");
    }
}

TEST_F(AdkLookup, AbsentOrEmptyKeysWarn) {
    LogCapture log;
    EXPECT_EQ(Lookup(std::nullopt), 0);
    EXPECT_EQ(Lookup(""), 0);
    EXPECT_TRUE(log.Has(LogLevels::Warn, "ADK IsConfigurationsContainKey(): Configurations is null"));
    EXPECT_TRUE(log.Has(LogLevels::Warn, "ADK GetConfigurationsByKey(): Configurations is null"));
    EXPECT_TRUE(log.Has(LogLevels::Debug, "ADK GetConfigurationsByKey(): return null"));
}

// Two states that both find nothing are told apart by the log: a new Adk has no container list at
// all, while "[]" parses to a present list without containers.
TEST(AdkRules, AbsentRulesWarnAnEmptyArrayDoesNot) {
    Adk adk;
    LogCapture log;
    EXPECT_FALSE(adk.Configurations());
    EXPECT_FALSE(adk.IsConfigurationsContainKey("A2DPOn"));
    EXPECT_TRUE(log.Has(LogLevels::Warn, "ADK IsConfigurationsContainKey(): Configurations is null"));
    log.Clear();
    adk.ConfigurationsString = "[]";
    EXPECT_TRUE(adk.Configurations()->empty());
    EXPECT_FALSE(adk.GetConfigurationsByKey("A2DPOn"));
    EXPECT_FALSE(log.Has(LogLevels::Warn, "ADK GetConfigurationsByKey(): Configurations is null"));
    EXPECT_TRUE(log.Has(LogLevels::Debug, "ADK GetConfigurationsByKey(): return null"));
}

// Types 5 and 3 are ClearPairingMemory and A2DPOn. For the first the two lookups differ: the
// container is found, so the key is contained, yet there is no list to return. A caller can't take
// a positive answer as a promise of rules.
TEST(AdkRules, ContainersOutsideTheActionsAndWithoutRuleListsAreHandled) {
    Adk adk;
    adk.ConfigurationsString = R"([{"Type": 99, "Configurations": [{"PSKey": 1}]},
                                   {"Type": 5},
                                   {"Type": 3, "Configurations": [{"PSKey": 3}]}])";
    EXPECT_FALSE(adk.IsConfigurationsContainKey("Unknown")) << "type 99 is no action at all";
    EXPECT_TRUE(adk.IsConfigurationsContainKey("ClearPairingMemory"));
    EXPECT_FALSE(adk.GetConfigurationsByKey("ClearPairingMemory")) << "a container without rules gives none";
    EXPECT_EQ(Found(adk.GetConfigurationsByKey("A2DPOn")), 3);
}

TEST(AdkRules, NestedRulesParseWithTheirOwnTypes) {
    Adk adk;
    adk.ConfigurationsString = R"([{"Type": 0, "DeviceOptionName": "Tone",
        "StateSubOptions": [{"SubOptionName": "Low", "Configurations": [
            {"PSKey": 586, "Method": 6, "WordShift": 1, "WordValue": {"Word": "xxxxxxxxxxxxxxx1", "IsBitValue": true},
             "GroupIndex": 2, "PSKeyDataString": "0a ff"}]}]}])";
    auto rules = adk.GetConfigurationsByKey("Tone", "Low", "state");
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 1u);
    const auto& rule = *rules->front();
    EXPECT_EQ(rule.PSKey, 586);
    EXPECT_EQ(rule.MethodValue(), ConfigurationMethod::SingleBit);
    EXPECT_EQ(rule.WordShift, 1);
    ASSERT_TRUE(rule.WordValue);
    EXPECT_TRUE(rule.WordValue->IsBitValue);
    EXPECT_EQ(rule.GroupIndex, 2);
    EXPECT_EQ(rule.PSKeyDataBytes(), (std::vector<std::uint8_t>{0x0A, 0xFF}));
    // Two reads give separate objects, so pointers from different reads can't be compared to
    // recognise a container.
    auto container = adk.Configurations()->front();
    EXPECT_FALSE(container->Configurations) << "a missing rule list stays absent";
    EXPECT_NE(adk.Configurations()->front(), container) << "every read parses anew";
}

// Clearing is not the same for both values: a null version leaves an empty string behind, not an
// absent one, so the reading side has to treat "" as no version.
TEST(AdkViews, VersionAndBackupKeys) {
    Adk adk;
    adk.VersionString = "";
    EXPECT_FALSE(adk.VersionData());
    adk.VersionString = "3.1.2";
    EXPECT_EQ(adk.VersionData()->StringVersion, "3.1.2");
    adk.SetVersionData(nullptr);
    EXPECT_EQ(adk.VersionString, std::optional<std::string>(""));
    adk.SetPSKeysToBackup(std::vector<std::int64_t>{1, 2, 100});
    EXPECT_EQ(adk.PSKeysToBackup(), (std::vector<std::int64_t>{1, 2, 100}));
    adk.SetPSKeysToBackup(std::nullopt);
    EXPECT_FALSE(adk.PSKeysToBackup());
}

// Text is split at spaces and read as hexadecimal, and a single bad piece voids the whole list.
// The limit is on digits, not on the value: "00ff" is 255 and would fit a byte, but four digits
// are too many for the byte view. In "0a 1ff" both pieces fit 16-bit words, while the three digits
// of the second leave the byte view absent.
TEST(RuleRecords, PSKeyDataTable) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::vector<std::uint16_t>> words;
        std::optional<std::vector<std::uint8_t>> bytes;
    };
    const Case cases[] = {
        {"0001 00ff 1234", std::vector<std::uint16_t>{0x0001, 0x00FF, 0x1234}, std::nullopt},
        {"0001 12345", std::nullopt, std::nullopt},
        {"0a ff", std::vector<std::uint16_t>{0x000A, 0x00FF}, std::vector<std::uint8_t>{0x0A, 0xFF}},
        {"0a 1ff", std::vector<std::uint16_t>{0x000A, 0x01FF}, std::nullopt},
        {"00ff", std::vector<std::uint16_t>{0x00FF}, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {"0a  ff", std::nullopt, std::nullopt},  // an empty piece spoils the list
        {"zz", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Configuration rule;
        rule.PSKeyDataString = c.text;
        EXPECT_EQ(rule.PSKeyData(), c.words) << c.text.value_or("(absent)");
        EXPECT_EQ(rule.PSKeyDataBytes(), c.bytes) << c.text.value_or("(absent)");
    }
}

// The key comes from the button name, else the device option name, else the type number as text.
// An empty name counts as absent, which is why "" falls through to "Tone" first and to "6" later.
TEST(RuleRecords, ContainerKeyAndTypes) {
    ConfigurationsContainer container;
    container.TalvoButtonName = "";
    container.DeviceOptionName = "Tone";
    EXPECT_EQ(container.GetKey(), "Tone");
    container.TalvoButtonName = "Voice";
    EXPECT_EQ(container.GetKey(), "Voice");
    container.TalvoButtonName.reset();
    container.DeviceOptionName = "";
    container.Type = 6;
    EXPECT_EQ(container.GetKey(), "6");
    EXPECT_EQ(container.TypeValue(), ConfigurationType::SwitchToClassicDFU);
    container.SetTypeValue(ConfigurationType::A2DPOff);
    EXPECT_EQ(container.Type, 4);
    Configuration rule;
    rule.SetMethodValue(ConfigurationMethod::EntirePSKey);
    EXPECT_EQ(rule.Method, 2);
    // The typed views are computed from the stored fields, so they must not appear in the JSON as
    // fields of their own.
    const auto written = rule.ToJsonObject();
    EXPECT_FALSE(written.contains("PSKeyData"));
    EXPECT_FALSE(written.contains("MethodValue"));
}

// Absent or empty text gives no interval, but text that can't be parsed still gives an object, so
// a caller has to test each bound as well as the interval.
TEST(RuleRecords, IntervalView) {
    AdkVersionInterval interval;
    EXPECT_FALSE(interval.Interval());
    interval.VersionIntervalString = "not json";
    ASSERT_TRUE(interval.Interval()) << "an interval whose bounds are all absent";
    EXPECT_FALSE(interval.Interval()->MinInterval);
    interval.SetInterval(VersionInterval::initWithMinInterval("1.0", "2.0"));
    EXPECT_EQ(interval.Interval()->MaxInterval->StringVersion, "2.0");
    interval.SetInterval(nullptr);
    EXPECT_EQ(interval.VersionIntervalString, std::optional<std::string>(""));
    EXPECT_FALSE(interval.Interval());
}

}  // namespace
