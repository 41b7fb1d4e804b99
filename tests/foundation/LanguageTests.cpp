/*
 * Covers the path of a user-visible text: the Language table asks a lookup function for its keys,
 * the string tables supply the texts in the preferred language, and Message::Format fills in the
 * arguments. Tests pass Language a lookup of their own to see which keys it asks for and where
 * each text ends up, then compare those keys with the string files. Resource folder, preferred
 * languages and environment variables are process-wide, so tests that change them also undo the
 * change.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/Message.h"
#include "platform/store/Localization.h"
#include "platform/store/Places.h"
#include "platform/store/PropertyList.h"
#include "tests/support/TestEnvironment.h"

namespace {

// Every key the table asks for, in order.
std::vector<std::string> KeysOfTheTable() {
    std::vector<std::string> keys;
    // The lookups happen while the object is being constructed, so the list is complete as soon as
    // this statement ends, and no message has to be requested.
    Language recorder([&keys](const std::string& key) {
        keys.push_back(key);
        return key;
    });
    return keys;
}

// A lookup that marks each text with its key, so a test sees which key filled which text.
Language MarkedTable() {
    return Language([](const std::string& key) { return "<" + key + ">"; });
}

TEST(LanguageTest, EveryShapeFillsItsTextsFromItsKeys) {
    const Language table = MarkedTable();
    // The name of a key does not decide which field it fills. For DFUExit the key ending in Main
    // fills Main and the one ending in Title fills Title, but for the tool tips DriverLoadFailed
    // and CriticalMessageDefault the Title key fills Main and the Main key fills MainPart.
    const struct {
        MessageType type;
        std::string main, mainPart, title;
        MessageUseClass useClass;
    } cases[] = {
        {MessageType::Unknown, "", "", "", MessageUseClass::Unknown},
        {MessageType::DFUMode, "<DFUMode>", "", "", MessageUseClass::SingleMain},
        {MessageType::RestoreQuestion, "", "", "<RestoreQuestion>", MessageUseClass::MessageBox},
        {MessageType::TalvoTextFieldRequired, "", "", "<TalvoTextFieldRequired>",
         MessageUseClass::MessageBox},
        {MessageType::DFUExit, "<DFUExitMain>", "", "<DFUExitTitle>", MessageUseClass::MessageBox},
        {MessageType::DriverLoadFailed, "<DriverLoadFailedTitle>", "<DriverLoadFailedMain>", "",
         MessageUseClass::ToolTip},
        {MessageType::CriticalMessageDefault, "<CriticalMessageDefaultTitle>", "<CriticalMessageDefaultMain>",
         "", MessageUseClass::ToolTipAndSingleMain},
        {MessageType::NewProductVersionForDatabaseAvailable, "<NewProductVersionForDatabaseAvailableMain>",
         "", "<NewProductVersionForDatabaseAvailableTitlle>", MessageUseClass::MessageBox},
        {MessageType::CloseMainWindowForHIDDevice, "<CloseMainWindowForHIDDevice>", "", "",
         MessageUseClass::MessageBox},
        {MessageType::No, "<No>", "", "", MessageUseClass::SingleMain},
    };
    for (const auto& c : cases) {
        // Unknown has a message too, with empty texts, so a caller gets a usable reference for it.
        const Message& message = table.GetMessage(c.type);
        EXPECT_EQ(message.Main, c.main) << c.main << c.title;
        EXPECT_EQ(message.MainPart, c.mainPart) << c.main << c.title;
        EXPECT_EQ(message.Title, c.title) << c.main << c.title;
        EXPECT_EQ(message.UseClass, c.useClass) << c.main << c.title;
    }
}

TEST(LanguageTest, TheTableMakesOneHundredThirtyDistinctLookups) {
    const auto keys = KeysOfTheTable();
    EXPECT_EQ(keys.size(), 130u);
    // A set drops duplicates, so equal sizes mean that no key is asked for twice. A new message
    // text changes the 130 here and in the string-table test below.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
}

TEST(LanguageTest, AMissingKeyReadsAsTheKey) {
    // The folder is a process-wide setting, so it is remembered and put back. The check in between
    // is an EXPECT, which does not leave the test on failure, so the restoring line is reached.
    const std::string resources = platform::store::ResourcesFolder();
    platform::store::SetResourcesFolderForTesting("/nonexistent-resources");
    EXPECT_EQ(platform::store::LocalizedString("DFUMode"), "DFUMode");
    platform::store::SetResourcesFolderForTesting(resources);
}

TEST(LanguageTest, InstanceIsOneTableForEveryThreadAndKeepsItsObjects) {
    std::vector<std::future<const Language*>> askers;
    // Eight threads ask for the instance while the main thread may be asking as well. Equal
    // addresses show that they did not build separate tables.
    for (int i = 0; i < 8; ++i)
        askers.push_back(
            std::async(std::launch::async, []() -> const Language* { return &Language::Instance(); }));
    const Language* first = &Language::Instance();
    for (auto& asker : askers)
        EXPECT_EQ(asker.get(), first);
    // Comparing addresses, not contents, shows that repeated calls refer to one stored message,
    // not to a fresh copy.
    EXPECT_EQ(&first->GetMessage(MessageType::Yes), &first->GetMessage(MessageType::Yes));
    EXPECT_FALSE(first->GetMessage(MessageType::Yes).Main.empty());
}

TEST(LanguageTest, UseClassFromRawValue) {
    // 4 is the highest raw value accepted; numbers on either side of the range give nullopt and
    // are not cast to a class that does not exist.
    EXPECT_EQ(MessageUseClass::FromRawValue(4), MessageUseClass::ToolTipAndSingleMain);
    EXPECT_EQ(MessageUseClass::FromRawValue(5), std::nullopt);
    EXPECT_EQ(MessageUseClass::FromRawValue(-1), std::nullopt);
}

// --- The string tables under resources/

std::size_t Placeholders(const std::string& text) {
    // Matches the plain "%@" and the numbered form such as "%2$@". Other percent signs are not
    // counted.
    static const std::regex placeholder("%(\\d+\\$)?@");
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), placeholder), std::sregex_iterator()));
}

TEST(StringTablesTest, BothLanguagesHaveEveryKeyWithTheSamePlaceholders) {
    const std::string resources = platform::store::ResourcesFolder();
    const auto english =
        platform::store::ReadPropertyListDictionary(resources + "/en.lproj/Localizable.strings");
    const auto chinese =
        platform::store::ReadPropertyListDictionary(resources + "/zh-Hans.lproj/Localizable.strings");
    ASSERT_TRUE(english && chinese);
    for (const auto& key : KeysOfTheTable()) {
        // An ASSERT, because at() further down throws for an absent key and would end the test
        // without naming it.
        ASSERT_TRUE(english->count(key)) << key;
        ASSERT_TRUE(chinese->count(key)) << key;
        const auto& en = std::get<std::string>(english->at(key));
        const auto& zh = std::get<std::string>(chinese->at(key));
        EXPECT_FALSE(en.empty()) << key;
        // Compares the number of placeholders, not their order, since a translation may rearrange
        // them with numbered ones. One too few would swallow an argument, one too many would leave
        // a gap.
        EXPECT_EQ(Placeholders(en), Placeholders(zh)) << key;
    }
    // The loop found all 130 distinct keys in both files, so a size of exactly 130 leaves no room
    // for others.
    EXPECT_EQ(english->size(), 130u) << "no stray keys";
    EXPECT_EQ(chinese->size(), 130u);
}

TEST(StringTablesTest, PreferredLanguageChoosesTheTable) {
    platform::store::SetPreferredLanguagesForTesting(std::vector<std::string>{"zh_CN"});
    EXPECT_EQ(platform::store::PreferredLocalizations().front(), "zh-Hans");
    EXPECT_EQ(platform::store::LocalizedString("Yes"), "是");
    // There is no German table, so the first choice is passed over and en_GB is matched to the
    // general "en".
    platform::store::SetPreferredLanguagesForTesting(std::vector<std::string>{"de_DE", "en_GB"});
    EXPECT_EQ(platform::store::PreferredLocalizations(), std::vector<std::string>{"en"});
    EXPECT_EQ(platform::store::LocalizedString("Yes"), "Yes");
    platform::store::SetPreferredLanguagesForTesting(std::vector<std::string>{"fr"});
    EXPECT_EQ(platform::store::PreferredLocalizations(), std::vector<std::string>{"en"}) << "the fallback";
    EXPECT_EQ(platform::store::LocalizedString("NoSuchKey"), "NoSuchKey");
    // Takes the override away, so later tests do not inherit "fr".
    platform::store::SetPreferredLanguagesForTesting(std::nullopt);
}

TEST(StringTablesTest, LanguagesComeFromTheEnvironment) {
    std::optional<testsupport::EnvironmentStandIn> language, all, messages, lang;
    language.emplace("LANGUAGE", std::nullopt);
    all.emplace("LC_ALL", std::nullopt);
    messages.emplace("LC_MESSAGES", std::nullopt);
    lang.emplace("LANG", "zh_TW.UTF-8");
    EXPECT_EQ(platform::store::PreferredLanguages(), std::vector<std::string>{"zh_TW"});
    // LC_MESSAGES takes precedence over LANG, so zh_TW no longer appears. The encoding after "."
    // and the modifier after "@" are cut off.
    messages.emplace("LC_MESSAGES", "en_US.UTF-8@euro");
    EXPECT_EQ(platform::store::PreferredLanguages(), std::vector<std::string>{"en_US"});
    // LANGUAGE may list several languages separated by ":". They come first, and the locale's own
    // language is kept behind them.
    language.emplace("LANGUAGE", "zh_CN:de");
    EXPECT_EQ(platform::store::PreferredLanguages(), (std::vector<std::string>{"zh_CN", "de", "en_US"}));
    // LC_ALL outranks LC_MESSAGES, and with the C locale the LANGUAGE list is ignored too,
    // although it is still set.
    all.emplace("LC_ALL", "C");
    EXPECT_TRUE(platform::store::PreferredLanguages().empty()) << "the C locale names no language";
}

// --- Placeholders

TEST(MessageFormatTest, PlaceholdersTakeArgumentsAsPlainText) {
    // A placeholder without an argument becomes empty, as "%3$@" does with one argument. What is
    // no valid placeholder stays as written: "%0$@", because positions start at 1, and the twenty
    // nines, which are too large for a 64-bit number and must not wrap round to a valid position.
    const struct {
        std::string format;
        std::vector<std::string> arguments;
        std::string expected;
    } cases[] = {
        {"%@ %@ is available.", {"Corvane Updater", "104.2"}, "Corvane Updater 104.2 is available."},
        {"%2$@ before %1$@", {"one", "two"}, "two before one"},
        {"100%% sure, %@", {"x"}, "100% sure, x"},
        {"%@ and %@", {"only one"}, "only one and "},
        {"%@", {"%@ %d %s %n"}, "%@ %d %s %n"},  // an argument is never read as a format
        {"%d %s %", {"x"}, "%d %s %"},
        {"%3$@", {"a"}, ""},
        {"%0$@", {"a"}, "%0$@"},
        {"%99999999999999999999$@", {"a"}, "%99999999999999999999$@"},
        {"no placeholder", {"ignored"}, "no placeholder"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Message::Format(c.format, c.arguments), c.expected) << c.format;
    EXPECT_EQ(Message::Format("%@ (%@)", {"a", "b"}), "a (b)");
}

}  // namespace
