// PS-key access, the USB string keys and the rule tests of a listed headset.
#include <gtest/gtest.h>

#include "device/DeviceInfoData.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "model/Adk.h"
#include "sim/BccmdResponder.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"

namespace {

using namespace testsupport;

using Bccmd = HeadsetWorld::Bccmd;

std::vector<Bccmd> BccmdRequests(const sim::SimulatedHeadset& headset) {
    return HeadsetWorld::BccmdRequests(headset);
}

// A test gets its own world with one listed headset. It acts through device_ and checks the
// outcome on headset_, the simulated hardware behind it, so a result is judged by what arrived
// there and not just by what the device reports.
class PSKeyAccessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        world_ = std::make_unique<HeadsetWorld>(1);
        // A fatal failure here makes gtest skip the test body, and it keeps front() below from
        // being called on an empty list.
        ASSERT_TRUE(world_->WaitListed(1));
        device_ = world_->Devices().front()->SimpDevice();
        headset_ = world_->Headset(0);
        // Listing the headset may already have caused requests; dropping them lets a test compare
        // the exact list of its own.
        headset_->ClearRequests();
    }

    // Copies the current ADK and replaces only its rules, so the shared original stays unchanged.
    // The copy takes effect once it is passed to SetCurrentADK. The device must have an ADK when
    // this is called, since the pointer is dereferenced unchecked.
    std::shared_ptr<Adk> AdkWithRules(const std::string& rules) {
        auto adk = std::make_shared<Adk>(*device_->CurrentADK());
        adk->ConfigurationsString = rules;
        return adk;
    }

    // Members are destroyed in reverse order, so the device and headset pointers are released
    // before the world goes.
    std::unique_ptr<HeadsetWorld> world_;
    std::shared_ptr<SimpleDevice> device_;
    std::shared_ptr<sim::SimulatedHeadset> headset_;
};

TEST_F(PSKeyAccessTest, KeyThreeIsReadBeforeEachReadAndAfterEachWrite) {
    ASSERT_EQ(device_->ReadPSKey(world::kMultipointKey), std::vector<std::uint16_t>{0x0001});
    ASSERT_TRUE(device_->WritePSKey(world::kMultipointKey, std::vector<std::uint16_t>{0x0000, 0x0005}));
    EXPECT_EQ(headset_->PsKey(world::kMultipointKey), (std::vector<std::uint16_t>{0x0000, 0x0005}));
    // The first field is false for a read and true for a write. The comparison covers order and
    // length, so an extra, missing or swapped request fails the test. Looking at the key through
    // headset_->PsKey adds no entry.
    const std::vector<Bccmd> expected{
        {false, sim::kVarPsSize, 3},                      // the read: key 3 first (it has no words)
        {false, sim::kVarPsSize, world::kMultipointKey},  //   then the key's size and words
        {false, sim::kVarPs, world::kMultipointKey},
        {true, sim::kVarPs, world::kMultipointKey},  // the write
        {false, sim::kVarPsSize, 3},                 //   then key 3
    };
    EXPECT_EQ(BccmdRequests(*headset_), expected);
}

TEST_F(PSKeyAccessTest, AKeyNumberOutside16BitsIsRefusedNotWrapped) {
    // 65537 would reach key 1, the Bluetooth address.
    EXPECT_FALSE(device_->ReadPSKey(65536 + 1));
    // Cut to 16 bits, -1 would become 65535, a valid key number.
    EXPECT_FALSE(device_->ReadPSKey(-1));
    // Wrapped, this would land on the multipoint key and replace its 1 with 9, which the check of
    // its value below would show.
    EXPECT_FALSE(device_->WritePSKey(65536 + world::kMultipointKey, std::vector<std::uint16_t>{9}));
    // Writing nullopt clears a key, so a wrapped number would delete key 1 here.
    EXPECT_FALSE(device_->WritePSKey(65536 + 1, std::nullopt));
    EXPECT_TRUE(BccmdRequests(*headset_).empty());
    EXPECT_EQ(headset_->PsKey(world::kMultipointKey), std::vector<std::uint16_t>{0x0001});
    EXPECT_TRUE(headset_->PsKey(1));
}

TEST_F(PSKeyAccessTest, TheModeDecidesWhatReachesTheHeadset) {
    struct Case {
        ModeType::Value mode;
        bool reads;
        bool writes;
    };
    const Case cases[] = {
        {ModeType::USB_8670, true, true},     {ModeType::Unknown, true, false},
        {ModeType::HID_8670, false, false},   {ModeType::DFU_8670, false, false},
        {ModeType::USB_DFU_8670, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ModeType(c.mode).ToString());
        device_->SetMode(c.mode);
        // The cases share one headset, so requests of the case before must not count in this one.
        headset_->ClearRequests();
        EXPECT_EQ(device_->ReadPSKey(world::kButtonKey).has_value(), c.reads);
        EXPECT_EQ(device_->WritePSKey(world::kButtonKey, std::vector<std::uint16_t>{0x0002}), c.writes);
        // Unknown mode is not covered by this check: its write is refused, but its read does send
        // requests.
        if (!c.reads) {
            EXPECT_TRUE(BccmdRequests(*headset_).empty()) << "the agent is never called";
        }
    }
}

TEST_F(PSKeyAccessTest, AnEmptyListWritesNoWordsAndNoListClears) {
    ASSERT_TRUE(device_->WritePSKey(world::kVoicePromptsKey, std::vector<std::uint16_t>{}));
    EXPECT_EQ(device_->ReadPSKey(world::kVoicePromptsKey), std::vector<std::uint16_t>{});
    ASSERT_TRUE(device_->WritePSKey(world::kButtonKey, std::nullopt));
    EXPECT_FALSE(headset_->PsKey(world::kButtonKey));
    // Through ReadPSKey a cleared key and a key without words look the same; only the headset's
    // own PsKey tells them apart.
    EXPECT_EQ(device_->ReadPSKey(world::kButtonKey), std::vector<std::uint16_t>{})
        << "a missing key has no words";
}

TEST_F(PSKeyAccessTest, TheStringKeysFollowTheAdk) {
    const auto info = device_->GetDeviceInfoData();
    ASSERT_TRUE(info);
    // The field must hold an empty string: an optional without a value would not compare equal to
    // it.
    EXPECT_EQ(info->Manufacturer, "") << "key 650 is empty";
    EXPECT_EQ(info->Product, world::kModelFullName);

    // An ADK that names no keys: 705 and 706.
    auto adk = std::make_shared<Adk>(*device_->CurrentADK());
    adk->PSKeyManufacturer = 0;
    adk->PSKeyProduct = 0;
    device_->SetCurrentADK(adk);
    EXPECT_TRUE(device_->SetDeviceInfoData({"Zyr Corporation", "AB"}));
    // Each character takes one word: A is 0x0041 and B is 0x0042.
    EXPECT_EQ(headset_->PsKey(DefaultPSKeyProduct), (std::vector<std::uint16_t>{0x0041, 0x0042}));
    EXPECT_FALSE(headset_->PsKey(DefaultPSKeyManufacturer)) << "the manufacturer is only logged";
    EXPECT_TRUE(device_->SetDeviceInfoData({std::nullopt, std::nullopt}));
    EXPECT_FALSE(headset_->PsKey(DefaultPSKeyProduct)) << "no product: the key is cleared";

    // In this mode the keys can be neither read nor written, so both calls report failure instead
    // of returning empty data.
    device_->SetMode(ModeType::HID_8670);
    EXPECT_FALSE(device_->GetDeviceInfoData());
    EXPECT_FALSE(device_->SetDeviceInfoData({std::nullopt, "AB"}));
}

TEST_F(PSKeyAccessTest, RulesAreTestedGroupByGroup) {
    // Key 646 holds 1, key 647 holds 0, key 648 holds 2.
    struct Case {
        const char* what;
        const char* rules;
        bool has;
    };
    // Rules with the same GroupIndex must all match, and one matching group is enough, wherever
    // its rules stand in the list. In the first case group 2 matches on key 646 but fails on 648,
    // which holds 2 and not 3; group 1 matches on 647, so the answer is true. In the second, both
    // rules are in group 0 and 647 fails it. WordShift 1 asks for a second word that key 646
    // lacks, so even xxxx fails. Having no rules gives false, while rules of unknown methods alone
    // give true.
    const Case cases[] = {
        {"group 2 fails on its second rule, group 1 matches",
         R"([{"Type": 1, "Configurations": [
              {"PSKey": 646, "Method": 1, "GroupIndex": 2, "WordValue": {"Word": "0001"}},
              {"PSKey": 647, "Method": 1, "GroupIndex": 1, "WordValue": {"Word": "0000"}},
              {"PSKey": 648, "Method": 1, "GroupIndex": 2, "WordValue": {"Word": "0003"}}]}])",
         true},
        {"no group matches entirely",
         R"([{"Type": 1, "Configurations": [
              {"PSKey": 646, "Method": 1, "GroupIndex": 0, "WordValue": {"Word": "0001"}},
              {"PSKey": 647, "Method": 1, "GroupIndex": 0, "WordValue": {"Word": "0001"}}]}])",
         false},
        {"x matches any digit", R"([{"Type": 1, "Configurations": [
              {"PSKey": 648, "Method": 1, "WordValue": {"Word": "000x"}}]}])",
         true},
        {"a word beyond the key", R"([{"Type": 1, "Configurations": [
              {"PSKey": 646, "Method": 1, "WordShift": 1, "WordValue": {"Word": "xxxx"}}]}])",
         false},
        {"a single-bit rule needs a bit mask", R"([{"Type": 1, "Configurations": [
              {"PSKey": 646, "Method": 6, "WordValue": {"Word": "0001"}}]}])",
         false},
        {"a single-word rule refuses a bit mask", R"([{"Type": 1, "Configurations": [
              {"PSKey": 646, "Method": 1, "WordValue": {"Word": "xxxxxxxxxxxxxxx1", "IsBitValue": true}}]}])",
         false},
        {"the whole key", R"([{"Type": 1, "Configurations": [
              {"PSKey": 648, "Method": 2, "PSKeyDataString": "2"}]}])",
         true},
        {"the whole key, longer", R"([{"Type": 1, "Configurations": [
              {"PSKey": 648, "Method": 2, "PSKeyDataString": "2 0"}]}])",
         false},
        {"no data for a key that has words", R"([{"Type": 1, "Configurations": [
              {"PSKey": 648, "Method": 2, "PSKeyDataString": ""}]}])",
         false},
        {"a rule of no known method never fails a test", R"([{"Type": 1, "Configurations": [
              {"PSKey": 646, "Method": 0}, {"PSKey": 646, "Method": 42}]}])",
         true},
        {"a key the ADK has no rules for", R"([{"Type": 2, "Configurations": [
              {"PSKey": 646, "Method": 0}]}])",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        device_->SetCurrentADK(AdkWithRules(c.rules));
        EXPECT_EQ(device_->CheckConfiguration("MultipointOn"), c.has);
    }
    // Without an ADK the answer is false. This has to follow the loop, because AdkWithRules copies
    // the current ADK.
    device_->SetCurrentADK(nullptr);
    EXPECT_FALSE(device_->CheckConfiguration("MultipointOn"));
}

TEST_F(PSKeyAccessTest, AButtonsTextIsReadFromItsTextField) {
    // The entry is found by its button name. Its first rule tests a word of key 648, while the
    // Method 3 rule names the key that holds the text, 700.
    device_->SetCurrentADK(AdkWithRules(R"([{"TalvoButtonName": "Call", "Configurations": [
        {"PSKey": 648, "Method": 1, "WordValue": {"Word": "0002"}},
        {"PSKey": 700, "Method": 3}]}])"));
    // One character per word: 0x0035 is the digit 5 and 0x0031 the digit 1, giving 5551.
    headset_->SetPsKey(700, {0x0035, 0x0035, 0x0035, 0x0031});
    EXPECT_EQ(device_->ReadTextField("Call"), "5551");
    headset_->SetPsKey(700, {0xFFFF});
    EXPECT_EQ(device_->ReadTextField("Call"), "") << "no UTF-8";
    EXPECT_EQ(device_->ReadTextField("Mute"), "") << "no rules";
}

}  // namespace
