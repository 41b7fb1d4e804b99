// The configuration window for a user whose first language is Chinese. A program of its own: the
// message table is built once per process, in the language of the first use.
#include <QHeaderView>

#include <regex>

#include "foundation/Message.h"
#include "model/DeviceOption.h"
#include "model/DeviceOptionChinese.h"
#include "model/TalvoButton.h"
#include "model/TalvoButtonChinese.h"
#include "platform/store/Places.h"
#include "platform/store/PropertyList.h"
#include "tests/ui/ConfigWindowTest.h"

namespace {

using namespace testsupport;

class ChineseEnvironment final : public ::testing::Environment {
  public:
    void SetUp() override {
        platform::store::SetPreferredLanguagesForTesting(std::vector<std::string>{"zh_CN"});
        Language::Instance();
    }
};
const auto* const chinese = ::testing::AddGlobalTestEnvironment(new ChineseEnvironment);

class ChineseConfigWindowTest : public ConfigWindowTest {
  protected:
    // The world speaks English to its headsets; the user reads Chinese.
    void MakeChinese() {
        Make();
        platform::store::SetPreferredLanguagesForTesting(std::vector<std::string>{"zh_CN"});
    }
    void TearDown() override {
        ConfigWindowTest::TearDown();
        platform::store::SetPreferredLanguagesForTesting(std::vector<std::string>{"zh_CN"});
    }
};

TEST_F(ChineseConfigWindowTest, TheWindowSpeaksChinese) {
    MakeChinese();
    Open();
    auto& ui = Ui();
    // The catalogue's Chinese records: "Mute" has a Chinese name and description, "Redial" none; the
    // voice-prompt option has a Chinese name only.
    EXPECT_EQ(Choice(RowOf("Mute"))->text(), QString::fromUtf8("静音"));
    EXPECT_EQ(Choice(RowOf("Redial"))->text(), "Redial");
    EXPECT_EQ(window_->TalvoButtons()[RowOf("Mute")]->DescriptionVisiable, "按下静音");
    EXPECT_EQ(window_->DeviceOptions()[0]->NameLocalized, "语音提示");
    EXPECT_EQ(window_->DeviceOptions()[0]->DescriptionLocalized, "") << "no description in either language";

    // The window's own texts and the messages.
    EXPECT_EQ(ui.SaveButton->text(), QString::fromUtf8("保存"));
    EXPECT_EQ(ui.DefaultButton->text(), QString::fromUtf8("默认值"));
    EXPECT_EQ(ui.CloseButton->text(), QString::fromUtf8("关闭"));
    EXPECT_EQ(ui.TalvoButtonsTitle->text(), QString::fromUtf8("可编程按键"));
    EXPECT_EQ(ui.A2DPComboBox->itemText(0), QString::fromUtf8("开"));
    EXPECT_EQ(ui.A2DPOptionDescription->text(), QString::fromUtf8("以高音质播放音乐（A2DP）。"));
    EXPECT_EQ(ui.ClearPairingMemoryButton->text(), QString::fromUtf8("清除配对记录"));
    EXPECT_EQ(window_->window()->windowTitle(), QString::fromUtf8("Kestrel 52 的设置"));

    window_->SetPromptMessage(Language::Instance().GetMessage(MessageType::ClearPairingTableSuccess).Main);
    Settle();
    EXPECT_EQ(Prompt(), "配对记录已清除。");
}

TEST_F(ChineseConfigWindowTest, TheFirstChineseTextThatIsThereIsTaken) {
    TalvoButton button;
    button.Name = "Speed dial";
    button.Description = "Calls a number";
    TalvoButtonChinese empty;
    empty.Name = "";
    TalvoButtonChinese named;
    named.Name = "快速拨号";
    button.TalvoButtonChineseData = std::vector<TalvoButtonChinese*>{&empty, &named};
    EXPECT_EQ(ConfigViewController::GetLocalizedTalvoButtonName(&button), "快速拨号");
    EXPECT_EQ(ConfigViewController::GetLocalizedTalvoButtonDescription(&button), "Calls a number")
        << "no Chinese description: the own one";
    named.Name.reset();
    EXPECT_EQ(ConfigViewController::GetLocalizedTalvoButtonName(&button), "Speed dial");
    button.Name.reset();
    EXPECT_EQ(ConfigViewController::GetLocalizedTalvoButtonName(&button), "");
    EXPECT_EQ(ConfigViewController::GetLocalizedTalvoButtonName(nullptr), "");

    DeviceOption option;
    option.Name = "Tone";
    DeviceOptionChinese tone;
    tone.NameChinese = "提示音";
    option.DeviceOptionChineseData = std::vector<DeviceOptionChinese*>{&tone};
    EXPECT_EQ(ConfigViewController::GetLocalizedDeviceOptionName(&option), "提示音");
    platform::store::SetPreferredLanguagesForTesting(std::vector<std::string>{"en_US", "zh_CN"});
    EXPECT_EQ(ConfigViewController::GetLocalizedDeviceOptionName(&option), "Tone")
        << "only the first language counts";
}

// The window's own table speaks Chinese wherever it speaks English, with the same placeholders.
TEST(ConfigureWindowStringsTest, EveryEnglishTextHasItsChineseOne) {
    const std::string resources = platform::store::ResourcesFolder();
    const auto english =
        platform::store::ReadPropertyListDictionary(resources + "/en.lproj/ConfigureWindow.strings");
    const auto chinese =
        platform::store::ReadPropertyListDictionary(resources + "/zh-Hans.lproj/ConfigureWindow.strings");
    ASSERT_TRUE(english && chinese);
    const std::regex placeholder("%(\\d\\$)?@");
    const auto placeholders = [&](const std::string& text) {
        return std::distance(std::sregex_iterator(text.begin(), text.end(), placeholder),
                             std::sregex_iterator());
    };
    for (const auto& [key, value] : *english) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(chinese->count(key));
        const auto& en = std::get<std::string>(value);
        const auto& zh = std::get<std::string>(chinese->at(key));
        EXPECT_FALSE(zh.empty());
        EXPECT_EQ(placeholders(en), placeholders(zh));
    }
    EXPECT_EQ(chinese->size(), english->size()) << "no stray keys";
}

// The restart back to HID mode of a headset switched for configuration, in Chinese: a refused restart
// is asked again for the headset's usual mode, and a headset unplugged while the window waits for it is
// told unplugged.
TEST_F(ChineseConfigWindowTest, TheRestartBackToHidModeIsToldInChinese) {
    MakeChinese();
    Open();
    Device()->SetMode(ModeType::USB_DFU_8670);
    world_->Fault(headset_, {.kind = sim::FaultKind::Stall, .on = sim::Operation::HciCommand});
    Click(Ui().CloseButton);
    ASSERT_TRUE(
        RunUntil([&] { return window_->HeadsetWorkUnderWay() == 0 && Ui().CloseButton->isEnabled(); }));
    ASSERT_FALSE(world_->Presenter().Boxes().empty());
    EXPECT_EQ(world_->Presenter().Boxes().back().informativeText,
              "请断开耳机后重新连接，使其以正常模式重新启动。");

    world_->Fault(headset_, {.kind = sim::FaultKind::Error, .on = sim::Operation::HciCommand});
    Click(Ui().CloseButton);
    ASSERT_TRUE(RunUntil([&] { return window_->IsAwaitingReturn(); }));
    EXPECT_EQ(Prompt(), "请勿断开耳机。");
    world_->Unplug(headset_);
    ASSERT_TRUE(RunUntil([&] { return !window_->IsWindowVisible(); }));
    EXPECT_EQ(world_->Presenter().Boxes().back().messageText, "Kestrel 52 在从更新模式恢复之前被断开。");
    EXPECT_EQ(world_->Presenter().Boxes().back().informativeText, "请重新连接耳机。");
}

}  // namespace
