/*
 * Pins down the conversions of the enumeration types: from raw number, to text, from text, and to
 * a hash. Raw values and hashes are positions in the declaration, so inserting or moving a member
 * changes numbers that these tests hold fixed.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "foundation/Enumerations.h"

namespace {

// A number outside the positions gives an empty optional, not a default member, so callers have to
// check before they use the result. Both sides are tried for LogLevels: -1 and 6.
TEST(EnumerationsTest, FromRawValueAcceptsOnlyPositions) {
    EXPECT_FALSE(LogLevels::FromRawValue(-1).has_value());
    EXPECT_FALSE(LogLevels::FromRawValue(6).has_value());
    EXPECT_FALSE(ModeType::FromRawValue(27).has_value());
    EXPECT_FALSE(DFUResult::FromRawValue(27).has_value());
    EXPECT_FALSE(UserYesNoChoice::FromRawValue(3).has_value());
    EXPECT_EQ(LogLevels::FromRawValue(0), LogLevels::Fatal);
    EXPECT_EQ(UserYesNoChoice::FromRawValue(0), UserYesNoChoice::Yes);
    EXPECT_EQ(DFUResult::FromRawValue(0), DFUResult::Device_Unknown);
    EXPECT_EQ(ModeType::FromRawValue(8), ModeType::USB_DFU_8670_Custom_Commands);
    EXPECT_EQ(ConfigurationMethod::FromRawValue(6)->rawValue(), 6);
}

// The text cannot always be derived from the member's name: the Mac online edition drops its
// "_Online", while the Windows online edition keeps it.
TEST(EnumerationsTest, TextsAreTheNamesWithTheShortOnlineEdition) {
    const std::pair<std::string, std::string> cases[] = {
        {ProductVersionTypes(ProductVersionTypes::Zyr_Updater_Mac_Online).ToString(), "Zyr_Updater_Mac"},
        {ProductVersionTypes(ProductVersionTypes::Zyr_Updater_Mac_Offline).ToString(),
         "Zyr_Updater_Mac_Offline"},
        {ProductVersionTypes(ProductVersionTypes::Zyr_Updater_Windows_Online).ToString(),
         "Zyr_Updater_Windows_Online"},
        {ProductVersionTypes(ProductVersionTypes::Zyr_Updater_Windows_Offline).ToString(),
         "Zyr_Updater_Windows_Offline"},
        {ProductVersionTypes(ProductVersionTypes::Unknown).ToString(), "Unknown"},
        {GlobalState(GlobalState::UpgradeCompleted).ToString(), "UpgradeCompleted"},
        {GlobalState(GlobalState::ResetReconfiguringExternalFlash).ToString(),
         "ResetReconfiguringExternalFlash"},
        {UserYesNoChoice(UserYesNoChoice::Yes).ToString(), "Yes"},
        {UserYesNoChoice(UserYesNoChoice::No).ToString(), "No"},
        {UserYesNoChoice(UserYesNoChoice::Undefined).description(), "Undefined"},
        {ModeType(ModeType::USB_DFU_8670_Prompt).ToString(), "USB_DFU_8670_Prompt"},
        {DisplayUpdatesNotificationsOptions(DisplayUpdatesNotificationsOptions::DisplayMessageBox).ToString(),
         "DisplayMessageBox"},
        {ReturnCode(ReturnCode::ForceDisconnect).ToString(), "ForceDisconnect"},
        {OSTypes(OSTypes::OSX).ToString(), "OSX"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(text, expected);
    // Fixes the positions of two members, 15 and 26, by building the same state from the bare
    // number. A member added before them breaks this even though the texts above still match.
    EXPECT_EQ(GlobalState(GlobalState::UpgradeCompleted), GlobalState(static_cast<GlobalState::Value>(15)));
    EXPECT_EQ(GlobalState(GlobalState::ResetReconfiguringExternalFlash),
              GlobalState(static_cast<GlobalState::Value>(26)));
}

// Neither case nor surrounding space is forgiven: "a2dpon" and "A2DPOn " with its trailing space
// both give nothing. "Unknown" is a member like the others, not the answer to a failed lookup.
TEST(EnumerationsTest, ConfigurationTypeFromStringIsExact) {
    EXPECT_EQ(ConfigurationType::FromString("A2DPOn"), ConfigurationType::A2DPOn);
    EXPECT_EQ(ConfigurationType::FromString("Unknown"), ConfigurationType::Unknown);
    EXPECT_FALSE(ConfigurationType::FromString("a2dpon").has_value());
    EXPECT_FALSE(ConfigurationType::FromString("A2DPOn ").has_value());
    EXPECT_FALSE(ConfigurationType::FromString("").has_value());
    // An ASSERT, since the index 6 used below is valid only if there really are seven values.
    ASSERT_EQ(ConfigurationType::AllValues().size(), 7u);
    EXPECT_EQ(&ConfigurationType::AllValues(), &ConfigurationType::AllValues()) << "made once and shared";
    EXPECT_EQ(ConfigurationType::AllValues()[6], ConfigurationType::SwitchToClassicDFU);
}

TEST(EnumerationsTest, HashIsThePosition) {
    EXPECT_EQ(std::hash<ModeType>{}(ModeType::HID_8670), 3u);
    // The repeated member must collapse, leaving 2 of the 3 entries, which needs equality and hash
    // to agree.
    std::unordered_set<ModeType> modes{ModeType::USB_8670, ModeType::DFU_8670, ModeType::USB_8670};
    EXPECT_EQ(modes.size(), 2u);
}

}  // namespace
