// The firmware message, the after-update message and the DFU prompt, on the headset test world.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "model/Catalogue.h"
#include "model/DeviceModel.h"
#include "model/Firmware.h"
#include "platform/store/Localization.h"
#include "service/FWServerData.h"
#include "tests/support/HeadsetWorld.h"
#include "ui/dialogs/DFUPromptViewController.h"
#include "ui/dialogs/DialogWindows.h"
#include "ui/dialogs/DocumentView.h"
#include "ui/dialogs/FirmwareMessageAfterUpdateViewController.h"
#include "ui/dialogs/FirmwareMessageViewController.h"
#include "ui_DFUPromptWindow.h"
#include "ui_FirmwareMessage.h"
#include "ui_FirmwareMessageAfterUpdate.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Opens the firmware message, the after-update message and the DFU prompt for one listed headset,
// and checks the text shown, the file written and the choice kept in GlobalInfo. A test builds RTF
// bytes, puts them on a Firmware or on the device's model, calls ShowForm and works the window
// through its outlets. Closing a window and dropping the shared reference to it are separate
// steps, the second waiting on the world's clock, so tests call OneSecondLater before looking at
// the reference. The last test puts the demo catalogue's own documents through the same windows.
ByteData RtfDocument(const std::string& text) { return ByteData(Bytes(text.begin(), text.end())); }

// Read in binary so that the bytes compare exactly as written. A file that cannot be opened reads
// as an empty string, which is why the readers of the demo catalogue and of the form check that
// they got something.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A firmware with both documents and their file names. The version matters as well: it is the
// outer key under which a "don't show" choice is stored, as in "1.3", then the model's name, then
// false.
std::shared_ptr<Firmware> FirmwareWithMessages(const char* version) {
    auto firmware = std::make_shared<Firmware>();
    firmware->VersionString = version;
    firmware->MessageHelpDocumentConnect = RtfDocument("{\\rtf1 Before you update: charge the headset.}");
    firmware->NameMessageHelpDocumentConnect = "k52-connect.rtf";
    firmware->MessageHelpDocumentAfterUpdate = RtfDocument("{\\rtf1 Pair the headset again.}");
    firmware->NameMessageHelpDocumentAfterUpdate = "k52-after.rtf";
    return firmware;
}

// One listed headset and its device, with the real dialog windows given to the device manager, so
// that a window the manager opens can be cast to its own type and operated.
class MessageWindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        world_ = std::make_unique<HeadsetWorld>(1);
        // Asserted, not just expected: the next line takes the front of the device list, which
        // must not be empty.
        ASSERT_TRUE(world_->WaitListed(1));
        device_ = world_->Devices().front()->SimpDevice();
        // The stored choices are looked up by world::kModelName, so the device has to carry that
        // very name.
        ASSERT_EQ(device_->Name(), world::kModelName);
        world_->Manager().SetWindows(std::make_shared<DialogWindows>());
    }
    void TearDown() override {
        // The after-update instance and the preferred languages are static state that outlives the
        // fixture; left set, they would reach into the next test.
        FirmwareMessageAfterUpdateViewController::SetInstance(nullptr);
        platform::store::SetPreferredLanguagesForTesting(std::nullopt);
        world_.reset();
    }
    // One second on the world's clock, and the main queue served.
    void OneSecondLater() {
        world_->Clock().Advance(1s);
        // The condition is true at once, so this call is made for the serving it does and not to
        // wait for anything.
        world_->ServeUntil([] { return true; });
        platform::RunLoop::Main().RunPending();
    }

    std::unique_ptr<HeadsetWorld> world_;
    std::shared_ptr<SimpleDevice> device_;
};

// ShowForm must refuse for each missing part: the device, the firmware, or the document inside the
// firmware. A refusal comes before the window is loaded and before the messages folder is made.
TEST_F(MessageWindowsTest, NothingToShowAnswersFalseAndLoadsNothing) {
    auto empty = std::make_shared<Firmware>();
    const auto message = FirmwareMessageViewController::Create();
    EXPECT_FALSE(message->ShowForm(nullptr, FirmwareWithMessages("1.3")));
    EXPECT_FALSE(message->ShowForm(device_, nullptr));
    EXPECT_FALSE(message->ShowForm(device_, empty));
    EXPECT_FALSE(message->IsWindowLoaded());
    const auto after = FirmwareMessageAfterUpdateViewController::Create();
    EXPECT_FALSE(after->ShowForm(device_, empty, true));
    EXPECT_FALSE(after->IsWindowLoaded());
    const auto prompt = DFUPromptViewController::Create();
    EXPECT_FALSE(prompt->ShowForm(nullptr));
    EXPECT_FALSE(prompt->ShowForm(device_)) << "the world's model has no DFU help document";
    EXPECT_FALSE(prompt->IsWindowLoaded());
    EXPECT_FALSE(std::filesystem::exists(GlobalDefinitions::MessagesFolderPath()));

    // A present but empty document is something to show: an empty window and an empty file.
    empty->MessageHelpDocumentConnect = ByteData(Bytes{});
    empty->NameMessageHelpDocumentConnect = "empty.rtf";
    // The controller that refused three times above now opens, so a refusal leaves it usable.
    EXPECT_TRUE(message->ShowForm(device_, empty));
    EXPECT_TRUE(message->Outlets().FirmwareMessageText->document()->isEmpty());
    EXPECT_EQ(ReadFile(GlobalDefinitions::MessagesFolderPath() + "/empty.rtf"), "");
}

TEST_F(MessageWindowsTest, TheFirmwareMessageOpensThroughTheDeviceManagerAndRemembersNoPerVersion) {
    GlobalInfo& info = GlobalInfo::SharedInstance();
    // A choice for another version and another model, put in beforehand to show that storing the
    // new one adds to the map and does not replace it.
    info.SetIsShowMessagePromptConnect(GlobalInfo::PromptMap{{"1.2", {{"Meridian", false}}}});
    std::filesystem::create_directories(GlobalDefinitions::MessagesFolderPath());
    // An older file under the same name, with other content, shows that opening the message
    // overwrites what is there.
    std::ofstream(GlobalDefinitions::MessagesFolderPath() + "/k52-connect.rtf") << "stale";
    const auto firmware = FirmwareWithMessages("1.3");

    // Called from a second thread and joined at once. The window is not expected to exist when the
    // thread ends; it appears while this thread serves the main queue in the wait below.
    std::thread([&] { world_->Manager().ShowMessagePromptWindow(device_, firmware); }).join();
    ASSERT_TRUE(world_->ServeUntil([&] { return world_->Manager().FirmwareMessageController() != nullptr; }));
    // The manager hands back a more general type, so a cast is needed to reach the outlets.
    auto window = std::dynamic_pointer_cast<FirmwareMessageViewController>(
        world_->Manager().FirmwareMessageController());
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->IsWindowVisible());
    EXPECT_EQ(window->currentDevice(), device_);
    EXPECT_EQ(window->Outlets().FirmwareMessageText->document()->toPlainText(),
              "Before you update: charge the headset.");
    EXPECT_EQ(ReadFile(GlobalDefinitions::MessagesFolderPath() + "/k52-connect.rtf"),
              "{\\rtf1 Before you update: charge the headset.}");

    // The box alone stores nothing; the choice is written when OK is pressed with the box on, and
    // it is written as false, meaning the message is not to be shown again.
    window->Outlets().DontShow->setChecked(true);
    window->Outlets().OkButton->click();
    EXPECT_FALSE(window->IsWindowVisible());
    const auto prompts = info.IsShowMessagePromptConnect();
    EXPECT_EQ(prompts.at("1.3").at(world::kModelName), false);
    EXPECT_EQ(prompts.at("1.2").at("Meridian"), false) << "another version's choice stays";

    // The manager's reference goes a second after the window closed, not before.
    world_->Clock().Advance(900ms);
    platform::RunLoop::Main().RunPending();
    EXPECT_EQ(world_->Manager().FirmwareMessageController(), window);
    OneSecondLater();
    EXPECT_EQ(world_->Manager().FirmwareMessageController(), nullptr);
}

// Storing needs both the ticked box and OK. The first window has OK without the tick, the second
// the tick without OK, and neither may leave an entry.
TEST_F(MessageWindowsTest, OkWithTheBoxOffAndTheCloseButtonStoreNothing) {
    GlobalInfo& info = GlobalInfo::SharedInstance();
    const auto firmware = FirmwareWithMessages("1.3");
    auto off = FirmwareMessageViewController::Create();
    ASSERT_TRUE(off->ShowForm(device_, firmware));
    off->OkButtonClick();
    auto closed = FirmwareMessageViewController::Create();
    ASSERT_TRUE(closed->ShowForm(device_, firmware));
    closed->Outlets().DontShow->setChecked(true);
    // Given to the manager by hand, since this window was not opened through it; the end of the
    // test then shows that the title bar's button also leads to the reference being dropped.
    world_->Manager().SetFirmwareMessageController(closed);
    closed->window()->close();  // the title bar's close button
    EXPECT_TRUE(info.IsShowMessagePromptConnect().empty());
    OneSecondLater();
    EXPECT_EQ(world_->Manager().FirmwareMessageController(), nullptr);
}

TEST_F(MessageWindowsTest, TheAfterUpdateMessageShowsItsBoxOnlyWhenAsked) {
    const auto firmware = FirmwareWithMessages("1.3");
    auto hidden = FirmwareMessageAfterUpdateViewController::Create();
    // The third argument decides about the box: nullopt hides it, true shows it.
    ASSERT_TRUE(hidden->ShowForm(device_, firmware, std::nullopt));
    EXPECT_TRUE(hidden->Outlets().DontShowPrompt->isHidden());
    hidden->Outlets().OkButton->click();

    auto shown = FirmwareMessageAfterUpdateViewController::Create();
    // Registered as the static instance so that there is a reference to drop; a second after OK it
    // must be null.
    FirmwareMessageAfterUpdateViewController::SetInstance(shown);
    ASSERT_TRUE(shown->ShowForm(device_, firmware, true));
    EXPECT_FALSE(shown->Outlets().DontShowPrompt->isHidden());
    EXPECT_EQ(shown->Outlets().FirmwareMessageTextView->document()->toPlainText(), "Pair the headset again.");
    shown->Outlets().DontShowPrompt->setChecked(true);
    shown->Outlets().OkButton->click();
    EXPECT_EQ(GlobalInfo::SharedInstance().IsShowMessagePromptAfterUpdate().at("1.3").at(world::kModelName),
              false);
    // The after-update choices have a map of their own: an entry there must not silence the
    // message shown on connecting.
    EXPECT_TRUE(GlobalInfo::SharedInstance().IsShowMessagePromptConnect().empty());
    OneSecondLater();
    EXPECT_EQ(FirmwareMessageAfterUpdateViewController::Instance(), nullptr);
}

TEST_F(MessageWindowsTest, TheDfuPromptShowsTheDocumentOfTheLanguageAndAsksNoMoreForThatHeadset) {
    const auto model = device_->CurrentDeviceModel();
    model->DFUHelpDocument = RtfDocument("{\\rtf1 Hold the call button for five seconds.}");
    model->DFUHelpDocumentName = "k52-dfu.rtf";
    // A record without a document, placed ahead of the real one in the list, so the Chinese case
    // passes only if the prompt goes on to a record that has one.
    DFUHelpDocumentChinese missing;
    DFUHelpDocumentChinese chinese;
    // The escapes are bytes in code page 936, two to a character, so these four must come out as
    // the two characters the zh_CN case expects.
    chinese.DFUHelpChineseDocument = RtfDocument("{\\rtf1\\ansicpg936 \\'b0\\'b4\\'d7\\'a1}");
    model->DFUHelpDocumentChineseData = std::vector<DFUHelpDocumentChinese*>{&missing, &chinese};
    GlobalInfo::SharedInstance().SetIsShowDFUPrompt(std::map<std::string, bool>{{"Meridian", false}});

    struct Case {
        const char* language;
        const char16_t* text;
    };
    for (const Case& c : {Case{"en_US", u"Hold the call button for five seconds."}, Case{"zh_CN", u"按住"}}) {
        // Set before the prompt is made and shown, because the document is chosen by the preferred
        // language.
        platform::store::SetPreferredLanguagesForTesting(std::vector<std::string>{c.language});
        auto prompt = DFUPromptViewController::Create();
        ASSERT_TRUE(prompt->ShowForm(device_)) << c.language;
        EXPECT_EQ(prompt->Outlets().DFUHelpTextView->document()->toPlainText(), QString::fromUtf16(c.text));
        // The file always takes the model's document name.
        EXPECT_TRUE(std::filesystem::exists(GlobalDefinitions::DFUHelpFolderPath() + "/k52-dfu.rtf"));
        // OK with the box off: after both languages there must still be no entry for this model.
        prompt->Outlets().OkButton->click();
    }
    EXPECT_EQ(GlobalInfo::SharedInstance().IsShowDFUPrompt().count(world::kModelName), 0u);

    auto prompt = DFUPromptViewController::Create();
    ASSERT_TRUE(prompt->ShowForm(device_));
    prompt->Outlets().DontShowCheckBox->setChecked(true);
    prompt->Outlets().OkButton->click();
    const auto choices = GlobalInfo::SharedInstance().IsShowDFUPrompt();
    EXPECT_EQ(choices.at(world::kModelName), false);
    EXPECT_EQ(choices.at("Meridian"), false) << "other headsets' choices stay";
    const auto boxes = world_->Presenter().Boxes();
    // One box for three prompts: the two closed with the box off tell the user nothing, and only
    // the ticked one says where the help can be found again.
    ASSERT_EQ(boxes.size(), 1u);
    const Message& told = Language::Instance().GetMessage(MessageType::DFUHelpDocumentPrompt);
    EXPECT_EQ(boxes[0].messageText, Message::Format(told.Title, {"Corvane Updater"}));
    EXPECT_EQ(boxes[0].informativeText, Message::Format(told.Main, {GlobalDefinitions::DFUHelpFolderPath()}));
}

TEST_F(MessageWindowsTest, ThePromptTheDeviceManagerClosesLeavesItsReferenceToTheManager) {
    const auto model = device_->CurrentDeviceModel();
    model->DFUHelpDocument = RtfDocument("{\\rtf1 Hold the call button.}");
    model->DFUHelpDocumentName = "k52-dfu.rtf";
    auto prompt = DFUPromptViewController::Create();
    ASSERT_TRUE(prompt->ShowForm(device_));
    world_->Manager().SetDFUPromptController(prompt);
    // From the event pass's thread, as the device manager does when the headset comes back in DFU mode.
    std::thread([&] { prompt->Close(); }).join();
    // The close was asked for on another thread, so the window is checked only after the main loop
    // has run its queued work.
    platform::RunLoop::Main().RunPending();
    EXPECT_FALSE(prompt->IsWindowVisible());
    OneSecondLater();
    EXPECT_EQ(world_->Manager().DFUPromptController(), prompt) << "the manager clears it, not the window";
    // Here the test plays the manager's part and drops the reference itself.
    world_->Manager().SetDFUPromptController(nullptr);
}

TEST_F(MessageWindowsTest, ADocumentNameThatIsNoPlainFileNameWritesNoFile) {
    auto firmware = FirmwareWithMessages("1.3");
    // Joined to the messages folder, this name would lead to the folder above it. No file may
    // appear there, yet the window must still open, as its text does not depend on the file being
    // written.
    firmware->NameMessageHelpDocumentConnect = "../escaped.rtf";
    auto message = FirmwareMessageViewController::Create();
    ASSERT_TRUE(message->ShowForm(device_, firmware));
    EXPECT_FALSE(std::filesystem::exists(GlobalDefinitions::DocFolderPath() + "/escaped.rtf"));
    EXPECT_EQ(message->Outlets().FirmwareMessageText->document()->toPlainText(),
              "Before you update: charge the headset.");
}

// One answer of the demo catalogue of the embedded world (tests/demo/catalogue), read as the service
// client reads the answer of `operation`.
template <typename T>
std::vector<std::shared_ptr<T>> DemoRecords(const std::string& operation) {
    const std::string answer =
        ReadFile(std::string(CORVANE_SOURCE_DIR) + "/tests/demo/catalogue/" + operation + ".json");
    // GetJSONText takes the JSON out of the service's answer first; only that inner text is parsed
    // into records.
    auto records = T::ListFromJsonText(FWServerData::GetJSONText(answer));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one.
    EXPECT_FALSE(records.empty()) << operation;
    return records;
}

// The text a window shows of an RTF document.
QString Shown(const ByteData& document) {
    QTextEdit view;
    const auto bytes = document.Get();
    // An absent document gives an empty text; a present one goes on to be parsed even if it has no
    // bytes.
    if (!bytes) return {};
    // The view passed here does not own its bytes, so the local holding them must stay alive
    // through the call.
    EXPECT_TRUE(DocumentView::AppendRtf(view, QByteArrayView(reinterpret_cast<const char*>(bytes->data()),
                                                             static_cast<qsizetype>(bytes->size()))));
    return view.document()->toPlainText();
}

// What the main window's Update button says (resources/ui/Main.ui).
std::string UpdateButtonText() {
    const std::string form = ReadFile(std::string(CORVANE_SOURCE_DIR) + "/resources/ui/Main.ui");
    // The text property must be the first thing after the button's name, with only white space
    // between, so another widget's text is not picked up. The group captures the label, as
    // "Update" from <string>Update</string>.
    static const std::regex button(
        R"(name="btnUpdate">\s*<property name="text">\s*<string>([^<]*)</string>)");
    // The match points into the form's text, so the label is copied out with str() before that
    // text goes away.
    std::smatch found;
    return std::regex_search(form, found, button) ? found[1].str() : std::string();
}

// What a newcomer reads first in scripts/run's world: its catalogue's documents are words, not placeholders,
// and the windows show them as written; the firmware message names the button that starts the update, and
// the update-mode help says the same in Chinese.
TEST_F(MessageWindowsTest, TheDemoCataloguesDocumentsAreWordsAndShowAsWritten) {
    CatalogueLists lists;
    lists.firmwaresDto = DemoRecords<Firmware>("GetFirmwareBasedOnClientTypeDto");
    lists.deviceModelsDto = DemoRecords<DeviceModel>("GetDeviceModelsDto");
    lists.dFUHelpDocumentChineseDto = DemoRecords<DFUHelpDocumentChinese>("GetDFUHelpDocumentChineseDto");
    // Linking takes the lists over; from here on the records are reached through the catalogue,
    // which must outlive the pointers collected below.
    const auto catalogue = Catalogue::Link(std::move(lists));

    // Every document reads as at least a sentence.
    std::vector<std::pair<std::string, const ByteData*>> documents;
    for (const Firmware* firmware : catalogue->Records<Firmware>()) {
        documents.emplace_back("firmware connect message", &firmware->MessageHelpDocumentConnect);
        documents.emplace_back("firmware after-update message", &firmware->MessageHelpDocumentAfterUpdate);
    }
    for (const DeviceModel* model : catalogue->Records<DeviceModel>())
        documents.emplace_back("update-mode help of " + model->Name.value_or(""), &model->DFUHelpDocument);
    for (const DFUHelpDocumentChinese* help : catalogue->Records<DFUHelpDocumentChinese>())
        documents.emplace_back("Chinese update-mode help", &help->DFUHelpChineseDocument);
    for (const auto& [what, document] : documents) {
        // A record need not have every document; only those present are held to the rule.
        if (!document->IsPresent()) continue;
        const QString text = Shown(*document);
        // Two word characters and then a full stop, Latin or Chinese, all on one line. By default
        // \w matches only ASCII here, so the Chinese help passes by its third step, with the 3,
        // the U of USB and the closing 。
        EXPECT_TRUE(text.contains(QRegularExpression(R"(\w.*\w.*[.。])")))
            << what << ": " << text.toStdString();
    }

    // The firmware offered, as the window opened for it shows its message.
    ASSERT_FALSE(catalogue->Records<Firmware>().empty());
    // The window takes a shared pointer while the catalogue lists plain ones, so Share supplies
    // one for the record.
    auto firmware = catalogue->Share(catalogue->Records<Firmware>().front());
    auto message = FirmwareMessageViewController::Create();
    ASSERT_TRUE(message->ShowForm(device_, firmware));
    const std::string shown = message->Outlets().FirmwareMessageText->document()->toPlainText().toStdString();
    EXPECT_EQ(shown,
              "Kestrel 52 firmware 1.3\nSelect the headset and press Update to install it. Keep the headset "
              "connected and charged while it updates; it restarts by itself when the update is done.\n");
    ASSERT_FALSE(UpdateButtonText().empty());
    // The label is read from the form itself, so renaming the button without changing the message
    // fails here: with "Update" the text looked for is "press Update to install it".
    EXPECT_NE(shown.find("press " + UpdateButtonText() + " to install it"), std::string::npos)
        << "the button is called " << UpdateButtonText();
    message->CloseWindow();

    // The update-mode help of the demo headset's model, in English and in Chinese, as the DFU prompt shows
    // it.
    const auto& models = catalogue->Records<DeviceModel>();
    const auto found = std::find_if(models.begin(), models.end(),
                                    [](const DeviceModel* model) { return model->Name == "Zyr Kestrel 52"; });
    // Asserted because the iterator is dereferenced just below.
    ASSERT_NE(found, models.end());
    // The prompt takes its documents from the device's model, so the demo model's are put on the
    // simulated headset's. The Chinese records are still the catalogue's, which stays alive
    // through the loop.
    const auto model = device_->CurrentDeviceModel();
    model->DFUHelpDocument = (*found)->DFUHelpDocument;
    model->DFUHelpDocumentName = (*found)->DFUHelpDocumentName;
    model->DFUHelpDocumentChineseData = (*found)->DFUHelpDocumentChineseData;
    struct Case {
        const char* language;
        const char16_t* text;
    };
    // The numbers of the RTF list are part of the text shown, each followed by a tab, so the steps
    // are compared with their numbering.
    for (const Case& c :
         {Case{"en_US",
               u"Put the headset into update mode\n1.\tSwitch the headset off.\n2.\tHold the call and "
               u"volume-up buttons together.\n3.\tConnect the USB cable while you hold them, until the "
               u"light flashes red and blue.\n"},
          Case{"zh_CN",
               u"将耳机切换到更新模式\n1.\t关闭耳机。\n2.\t同时按住通话键和音量加键。\n3."
               u"\t按住这两个键的同时连接 "
               u"USB 数据线，直到指示灯红蓝交替闪烁。\n"}}) {
        platform::store::SetPreferredLanguagesForTesting(std::vector<std::string>{c.language});
        auto prompt = DFUPromptViewController::Create();
        ASSERT_TRUE(prompt->ShowForm(device_)) << c.language;
        EXPECT_EQ(prompt->Outlets().DFUHelpTextView->document()->toPlainText(), QString::fromUtf16(c.text))
            << c.language;
        prompt->CloseWindow();
    }
}

}  // namespace
