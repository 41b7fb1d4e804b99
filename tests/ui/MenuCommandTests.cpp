// The menu's options, the release note and the questions of closing the window.
#include <QCloseEvent>

#include "device/FirmwareForDownload.h"
#include "foundation/Message.h"
#include "model/Firmware.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/system/WebAddress.h"
#include "tests/ui/MainWindowTest.h"
#include "updates/FWChecker.h"

namespace {

using namespace testsupport;

// Drives the main window's commands on simulated headsets and checks what they leave in
// GlobalInfo, in the recorded menu, on the window's buttons and in the presenter's message boxes.
// Each test calls Make and waits for its rows before acting, because the devices it changes are
// taken from those rows. Settle then runs the window work a command has queued, without moving the
// clock. For links, RecordingOpener takes the place of the browser through SetUrlOpener: it keeps
// each address it is asked to open and gives the answer fixed at its construction.
class RecordingOpener final : public platform::system::UrlOpener {
  public:
    explicit RecordingOpener(bool succeeds) : succeeds_(succeeds) {}
    bool Open(const std::string& address) override {
        // Recorded before answering, so a failed opening is seen too: the http case below expects
        // its address here although Open returned false.
        opened.push_back(address);
        return succeeds_;
    }
    std::vector<std::string> opened;

  private:
    bool succeeds_;
};

using MenuCommandTest = MainWindowTest;

TEST_F(MenuCommandTest, TheFirmwareCheckIntervalIsStoredTickedAndScheduled) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    auto& info = GlobalInfo::SharedInstance();
    // An hour ahead is far from the day ahead that the daily option sets, so a date moved by the
    // manual option would show.
    const auto before = platform::WallTime() + std::chrono::hours(1);
    info.SetNextFirmwareCheckDate(before);

    controller_->FirmwareUpdateOptionManually();
    Settle();
    EXPECT_EQ(info.FirmwareUpdateCheckOption(), 0);
    EXPECT_EQ(info.NextFirmwareCheckDate(), before) << "manual checks leave the date alone";
    EXPECT_EQ(menu_.firmwareCheckOption, 0);
    EXPECT_EQ(menu_.Value("CheckLatestVersionVisible"), true);
    EXPECT_TRUE(controller_->btnCheckLatestVersion()->isVisible());

    controller_->FirmwareUpdateOptionDaily();
    Settle();
    EXPECT_EQ(info.FirmwareUpdateCheckOption(), 86400);
    const auto next = info.NextFirmwareCheckDate();
    ASSERT_TRUE(next);
    // 86400 seconds is 24 hours. The stored date was worked out from an earlier reading of the
    // clock than this one, so the difference may fall slightly short; five seconds are allowed for
    // that.
    EXPECT_NEAR(std::chrono::duration<double>(*next - platform::WallNow()).count(), 86400, 5);
    EXPECT_EQ(menu_.firmwareCheckOption, 86400);
    EXPECT_EQ(menu_.Value("CheckLatestVersionVisible"), false);
    EXPECT_FALSE(controller_->btnCheckLatestVersion()->isVisible());

    // No Settle here: the stored option and the menu's mark must both have changed by the time the
    // command returns.
    controller_->BackupOff();
    EXPECT_EQ(info.BackupOption(), UserYesNoChoice::No);
    EXPECT_EQ(menu_.backupOption, UserYesNoChoice::No);
    controller_->BackupOn();
    EXPECT_EQ(info.BackupOption(), UserYesNoChoice::Yes);
}

TEST_F(MenuCommandTest, OnlyAWebAddressOfTheReleaseNoteIsOpened) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    // The firmware checker found a firmware with a release note: the form offers the note.
    const auto firmware = std::make_shared<Firmware>();
    firmware->FirmwareId = 3;
    firmware->VersionString = "1.3";
    firmware->URLReleaseNote = "https://support.example.com/notes/1.3";
    firmware->DFUFile = ByteData(std::vector<std::uint8_t>{1, 2, 3});
    // The notification carries the same shared Firmware that the loop below edits, so each new
    // address reaches the window without another post.
    platform::NotificationCenter::Default().Post(
        "Instance_AnyFWVersionDetected",
        {{"firmware", std::make_shared<FirmwareForDownload>(firmware, Rows()[0]->Device)}});
    ASSERT_TRUE(RunUntil([&] { return controller_->btnReleaseNote()->isEnabled(); }));
    ASSERT_TRUE(controller_->btnReleaseNote()->isVisible());
    // Whatever the service's record then holds, the button's command checks it.
    struct Case {
        std::string address;
        bool opens;  // the opener answers
        // The addresses the opener must have been asked for; an empty list means the command
        // stopped before reaching it.
        std::vector<std::string> opened;
        std::optional<MessageType> box;
    };
    // Two failures are told apart: an address that is refused never reaches the opener, while a
    // web address the opener cannot open is recorded and then answered with the missing browser's
    // message.
    const Case cases[] = {
        {"https://support.example.com/notes/1.3",
         true,
         {"https://support.example.com/notes/1.3"},
         std::nullopt},
        {"file:///etc/passwd", true, {}, MessageType::ReleaseNoteLinkIsIncorrect},
        {"/usr/bin/xterm", true, {}, MessageType::ReleaseNoteLinkIsIncorrect},
        {"", true, {}, MessageType::ReleaseNoteLinkIsIncorrect},
        {"http://support.example.com/notes",
         false,
         {"http://support.example.com/notes"},
         MessageType::NoDefaultBrowserFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        firmware->URLReleaseNote = c.address;
        // A fresh opener for each case, so that its list holds this case's address alone.
        auto opener = std::make_shared<RecordingOpener>(c.opens);
        platform::system::SetUrlOpener(opener);
        // The presenter keeps the boxes of earlier cases, so a case is judged by how many were
        // added.
        const auto boxes = world_->Presenter().Boxes().size();
        controller_->btnReleaseNote()->click();
        EXPECT_EQ(opener->opened, c.opened);
        const auto shown = world_->Presenter().Boxes();
        if (!c.box) {
            EXPECT_EQ(shown.size(), boxes);
        } else {
            ASSERT_EQ(shown.size(), boxes + 1);
            EXPECT_EQ(shown.back().messageText, Language::Instance().GetMessage(*c.box).Title);
        }
    }
    // The opener is set globally and would otherwise still be this test's when the next one runs.
    platform::system::SetUrlOpener(nullptr);
}

TEST_F(MenuCommandTest, ClosingAsksWhileTheFirstBusyHeadsetIsBusy) {
    Make(2);
    ASSERT_TRUE(WaitRows(2));
    // The states are set through the rows because closing looks at the rows in their order, and
    // that order need not be the order of the simulated headsets.
    const auto first = Rows()[0]->Device->SimpDevice();
    const auto second = Rows()[1]->Device->SimpDevice();
    struct Case {
        GlobalState::Value first;
        GlobalState::Value second;
        std::size_t answer;  // 0 Yes, 1 No
        std::optional<MessageType> asked;
        bool closes;
    };
    // Traced for Downloading then DeviceConfiguration with answer 1: the first row raises no
    // question, the second raises PSKeyExit, the answer is No, and windowShouldClose returns
    // false.
    const Case cases[] = {
        // The first busy row decides: a configuration is asked about, not the update after it.
        {GlobalState::DeviceConfiguration, GlobalState::Downloading, 0, MessageType::PSKeyExit, true},
        {GlobalState::DeviceConfiguration, GlobalState::Idle, 1, MessageType::PSKeyExit, false},
        // An update goes on when the window closes: nothing is asked about it (the application's end
        // asks), and a configuration after it still is.
        {GlobalState::Idle, GlobalState::Verifying, 0, std::nullopt, true},
        {GlobalState::Idle, GlobalState::Downloading, 0, std::nullopt, true},
        {GlobalState::DownloadingVerifying, GlobalState::Idle, 0, std::nullopt, true},
        {GlobalState::ResetUpdate, GlobalState::Idle, 0, std::nullopt, true},
        {GlobalState::Downloading, GlobalState::DeviceConfiguration, 1, MessageType::PSKeyExit, false},
        {GlobalState::Idle, GlobalState::Idle, 0, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(GlobalState(c.first).ToString() + " " + GlobalState(c.second).ToString());
        first->SetCurrentState(c.first);
        second->SetCurrentState(c.second);
        // An answer is prepared only where a question is expected.
        if (c.asked) world_->Presenter().Answer(c.answer);
        const auto boxes = world_->Presenter().Boxes().size();
        EXPECT_EQ(controller_->windowShouldClose(), c.closes);
        const auto shown = world_->Presenter().Boxes();
        if (!c.asked) {
            EXPECT_EQ(shown.size(), boxes);
        } else {
            ASSERT_EQ(shown.size(), boxes + 1);
            EXPECT_EQ(shown.back().messageText, Language::Instance().GetMessage(*c.asked).Title);
        }
    }
}

TEST_F(MenuCommandTest, ClosedAndReopenedTheWindowRunsItsOpeningPassAgain) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    EXPECT_TRUE(GlobalInfo::SharedInstance().IsUpdaterFormOpened());
    EXPECT_TRUE(controller_->window()->close());
    Settle();
    EXPECT_FALSE(GlobalInfo::SharedInstance().IsUpdaterFormOpened());
    EXPECT_EQ(menu_.Value("OpenZyrUpdater"), true);
    EXPECT_EQ(menu_.Value("Buttons"), false);

    const auto headset = Rows()[0]->Device->SimpDevice();
    // Set while the window is closed, so that only the opening pass of the next show can turn it
    // back to Idle.
    headset->SetCurrentState(GlobalState::DeviceConfigurationReset);
    controller_->window()->show();
    Settle();
    EXPECT_TRUE(GlobalInfo::SharedInstance().IsUpdaterFormOpened());
    EXPECT_EQ(headset->CurrentState(), GlobalState::Idle) << "a stale state is cleared at the opening";
    EXPECT_EQ(menu_.Value("OpenZyrUpdater"), false);
    EXPECT_EQ(controller_->window()->windowTitle().toStdString(), "Corvane Updater");
}

}  // namespace
