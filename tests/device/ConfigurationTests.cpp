// A headset's settings applied through the ADK's rules, checked word by word in the simulated PS store.
#include <gtest/gtest.h>

#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "model/Configuration.h"
#include "model/WordData.h"
#include "native/DeviceManager_objc.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"

namespace {

using namespace testsupport;
using Words = std::vector<std::uint16_t>;

// Keys of the fixture ADK's further rules: the "Speed dial" button (its choice in 648, its text in
// 654, the text's length in word 1 of 655), the "Tone" option (the whole key 656, or a HID command).
constexpr std::uint16_t kSpeedDialTextKey = 654;
constexpr std::uint16_t kSpeedDialLengthKey = 655;
constexpr std::uint16_t kToneKey = 656;

class ConfigurationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        world_ = std::make_unique<HeadsetWorld>(0);
        headset_ = world_->Plug(HeadsetSpec()
                                    .Key(kSpeedDialTextKey, {0x0058})
                                    .Key(kSpeedDialLengthKey, {0x00AA, 0x0000})
                                    .Key(kToneKey, {0x0009})
                                    .Key(world::kClearPairingKey, {0x1234, 0x5678}));
        ASSERT_TRUE(world_->WaitListed(1));
        device_ = world_->Devices().front()->SimpDevice();
        before_ = headset_->PsKeys();
        headset_->ClearRequests();
    }

    std::unique_ptr<HeadsetWorld> world_;
    std::shared_ptr<sim::SimulatedHeadset> headset_;
    std::shared_ptr<SimpleDevice> device_;
    sim::PsKeyStore before_;
};

TEST_F(ConfigurationTest, ASaveWithARuleOfEveryMethodWritesExactlyTheseWords) {
    // SingleWord, TextField and DependsOnTextField (one group), SingleBit, SingleWord, EntirePSKey with
    // words and without, CustomHIDCommand.
    EXPECT_TRUE(device_->ApplyConfiguration("Speed dial", std::string("AB")));
    EXPECT_TRUE(device_->ApplyConfiguration("A2DPOn"));
    EXPECT_TRUE(device_->ApplyConfiguration("MultipointOff"));
    EXPECT_TRUE(device_->ApplyConfiguration("Tone", std::nullopt, std::string("Beep"), std::string("state")));
    EXPECT_TRUE(device_->ApplyConfiguration("ClearPairingMemory"));
    EXPECT_TRUE(device_->ApplyConfiguration("Tone", std::nullopt, std::string("Chime"), std::string("state")))
        << "a HID command applies once its bytes exist, whatever the headset does with it";

    auto expected = before_;
    expected[world::kButtonKey] = {0x0003};
    expected[kSpeedDialTextKey] = {0x0041, 0x0042};    // one UTF-16 unit a word, no terminator
    expected[kSpeedDialLengthKey] = {0x00AA, 0x0004};  // the mask's 2 plus two characters
    expected[world::kA2dpKey] = {0x0001};              // bit 0 set
    expected[world::kMultipointKey] = {0x0000};
    expected[kToneKey] = {0x0102, 0x0304, 0x0506};
    expected.erase(world::kClearPairingKey);
    EXPECT_EQ(headset_->PsKeys(), expected);
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset_),
              (Words{world::kButtonKey, kSpeedDialTextKey, kSpeedDialLengthKey, world::kA2dpKey,
                     world::kMultipointKey, kToneKey}))
        << "each key written once";

    // What was written reads back as the setting.
    EXPECT_EQ(device_->ReadTextField("Speed dial"), "AB");
    EXPECT_TRUE(device_->CheckConfiguration("Speed dial"));
    EXPECT_TRUE(device_->CheckConfiguration("A2DPOn"));
    EXPECT_TRUE(device_->CheckConfiguration("Tone", std::nullopt, std::string("Beep"), std::string("state")));
}

TEST_F(ConfigurationTest, AnEmptyTextIsTheSingleWordOne) {
    EXPECT_TRUE(device_->ApplyConfiguration("Speed dial", std::string()));
    EXPECT_EQ(headset_->PsKey(kSpeedDialTextKey), Words{0x0001});
    EXPECT_EQ(headset_->PsKey(kSpeedDialLengthKey), (Words{0x00AA, 0x0003}));
    EXPECT_FALSE(device_->ApplyConfiguration("Speed dial")) << "a text rule without a text fails";
}

TEST_F(ConfigurationTest, OnlyTheFirstRulesGroupIsApplied) {
    // "Grouped" lists its rules in groups 2, 1, 2: group 2 is applied, group 1 is not.
    EXPECT_TRUE(device_->ApplyConfiguration("Grouped"));
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset_),
              (Words{world::kMultipointKey, world::kVoicePromptsKey}));
    EXPECT_EQ(headset_->PsKey(world::kButtonKey), before_[world::kButtonKey]);
    EXPECT_TRUE(device_->CheckConfiguration("Grouped"));
}

TEST_F(ConfigurationTest, AGroupThatFailsPartWayIsReportedAndWrittenBack) {
    // 646 and 647 are written, then the rule for key 699 (not in the store) fails.
    EXPECT_FALSE(device_->ApplyConfiguration("Half written"));
    EXPECT_EQ(headset_->PsKeys(), before_) << "no setting is left half on the headset";
    EXPECT_EQ(HeadsetWorld::PsKeysWritten(*headset_),
              (Words{world::kMultipointKey, world::kA2dpKey, world::kA2dpKey, world::kMultipointKey}))
        << "the new words, then the old ones back, newest first";
}

TEST_F(ConfigurationTest, RulesThatMustNotTouchTheHeadset) {
    const auto rule = [](std::int64_t key, ConfigurationMethod method, std::int64_t shift = 0,
                         std::optional<std::string> word = std::nullopt,
                         std::optional<std::string> data = "0001") {
        return Configuration::initWithPSKey(key, method, shift,
                                            word ? WordData::initWithWord(word, false) : nullptr, data, 0);
    };
    struct Case {
        const char* name;
        std::shared_ptr<Configuration> conf;
    };
    const Case cases[] = {
        {"whole key 0", rule(0, ConfigurationMethod::EntirePSKey)},
        {"whole key 65535", rule(0xFFFF, ConfigurationMethod::EntirePSKey)},
        {"word past the key's end", rule(world::kMultipointKey, ConfigurationMethod::SingleWord, 1, "0001")},
        {"a bit rule with a word mask", rule(world::kA2dpKey, ConfigurationMethod::SingleBit, 0, "0001")},
        {"no method", rule(world::kMultipointKey, ConfigurationMethod::Unknown)},
        {"no rule", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(device_->ApplyConfiguration(c.conf, std::string("x")));
    }
    EXPECT_TRUE(HeadsetWorld::PsKeysWritten(*headset_).empty());
    EXPECT_EQ(headset_->PsKeys(), before_);
    // An ADK without the key: nothing is looked at on the headset.
    headset_->ClearRequests();
    EXPECT_FALSE(device_->ApplyConfiguration("SwitchToClassicDFU"));
    EXPECT_FALSE(device_->SwitchToClassicDFU());
    EXPECT_FALSE(DeviceManager_objc::IsForceConnect()) << "no return to wait for";
    EXPECT_TRUE(headset_->Requests(sim::Operation::HciCommand).empty());
}

TEST_F(ConfigurationTest, WhatTheHeadsetCannotHoldOrARuleCannotSayIsNeverWritten) {
    // Texts: a word keeps a character's UTF-16 unit and gives back its low byte's UTF-8; one write
    // holds 119 words.
    const std::string texts[] = {"caf\u00e9", "\u4e2d", "\U0001F600", std::string(120, 'a')};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.size());
        EXPECT_FALSE(device_->ApplyConfiguration("Speed dial", text));
    }
    // Masks the word operations would read as another value than the rule's: words that are no
    // number of their base, and digits beyond the word's 16 bits, which are never laid over it.
    const auto rule = [](std::uint16_t key, const std::string& word, bool bits) {
        return Configuration::initWithPSKey(
            key, bits ? ConfigurationMethod::SingleBit : ConfigurationMethod::SingleWord, 0,
            WordData::initWithWord(word, bits), std::nullopt, 0);
    };
    const struct {
        const char* name;
        std::uint16_t key;
        std::string word;
        bool bits;
    } refused[] = {
        {"a word", world::kMultipointKey, "ON", false},
        {"a hexadecimal digit in a bit mask", world::kA2dpKey, "xxxxxxxxxxxxxxx2", true},
        {"a bit mask of 41 digits", world::kA2dpKey, std::string(40, 'x') + "1", true},
        {"5 hexadecimal digits", world::kMultipointKey, "00001", false},
        {"an alternative of 17 bits", world::kA2dpKey, "xxxxxxxxxxxxxxx1;xxxxxxxxxxxxxxxx1", true},
    };
    for (const auto& mask : refused) {
        SCOPED_TRACE(mask.name);
        EXPECT_FALSE(device_->ApplyConfiguration(rule(mask.key, mask.word, mask.bits), std::nullopt));
    }
    EXPECT_TRUE(HeadsetWorld::PsKeysWritten(*headset_).empty());
    EXPECT_EQ(headset_->PsKeys(), before_);

    // The longest text that fits, and a mask with blanks and alternatives, are written.
    const std::string longest(119, 'a');
    EXPECT_TRUE(device_->ApplyConfiguration("Speed dial", longest));
    EXPECT_EQ(headset_->PsKey(kSpeedDialTextKey), Words(119, 0x0061));
    EXPECT_EQ(device_->ReadTextField("Speed dial"), longest);
    EXPECT_TRUE(device_->ApplyConfiguration(rule(world::kMultipointKey, "00 0x;0002", false), std::nullopt));
    EXPECT_EQ(headset_->PsKey(world::kMultipointKey), Words{0x0002});
    EXPECT_TRUE(
        device_->ApplyConfiguration(rule(world::kA2dpKey, "xxxx xxxx xxxx xxx1", true), std::nullopt));
    EXPECT_EQ(headset_->PsKey(world::kA2dpKey), Words{0x0001});
}

TEST_F(ConfigurationTest, TheLengthMaskReadsItsLeadingHexNumber) {
    const auto lengthRule = [](const char* mask) {
        return Configuration::initWithPSKey(kSpeedDialLengthKey, ConfigurationMethod::DependsOnTextField, 1,
                                            WordData::initWithWord(std::string(mask), false), std::nullopt,
                                            0);
    };
    struct Case {
        const char* mask;
        std::string text;
        std::uint16_t word;
    };
    const Case cases[] = {
        {"0002", "abc", 0x0005}, {"0002", "", 0x0003},   {"0x10", "ab", 0x0012},
        {" 1f", "a", 0x0020},    {"zz", "abcd", 0x0004},  // no number: 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        const auto conf = lengthRule(c.mask);
        EXPECT_TRUE(device_->ApplyConfiguration(conf, c.text));
        EXPECT_EQ(headset_->PsKey(kSpeedDialLengthKey), (Words{0x00AA, c.word}));
        EXPECT_EQ(conf->WordValue->Word.Get(), std::string(c.mask)) << "the ADK's rule is left as it was";
    }
}

}  // namespace
