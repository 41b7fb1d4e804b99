// Quit from the application's menu (and its Ctrl+Q) while a firmware update runs: the application's end
// gives the update up, so that is what Quit asks about, in the update's words; No leaves the update running
// to its end. With no update running, Quit asks its own question.
#include <gtest/gtest.h>

#include <QAction>
#include <QKeySequence>

#include <optional>
#include <vector>

#include "app/AppDelegate.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "platform/store/Localization.h"
#include "platform/system/LoginItem.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/UpdateWatch.h"
#include "ui/dialogs/SplashScreen.h"
#include "ui_MainMenu.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Stands in for the desktop's login items: it reports nothing as registered and accepts each
// change, so the delegate alters no real entry of the user running the test.
class QuitTestLoginItems final : public platform::system::LoginItems {
  public:
    bool Contains(const std::string&) override { return false; }
    bool Add(const std::string&) override { return true; }
    bool Remove(const std::string&) override { return true; }
};

// A missing product name becomes an empty string, so the expected text can still be built where
// value() would throw.
std::string QuitProductName() { return GlobalInfo::SharedInstance().ProductName().value_or(""); }

// Each case builds a new world and delegate, drives a real update session to the chosen moment,
// and triggers Quit there. The moment is reached by running the world until a condition holds, not
// by waiting a fixed time.
TEST(QuitTest, QuitDuringAnUpdateAsksAboutTheUpdateAndNoLetsItRunToItsEnd) {
    enum class Moment { WaitingForTheFirstBlock, WritingTheImage, AfterTheLastBlock };
    struct Case {
        const char* name;
        Moment moment;
        std::size_t answer;  // 0 Yes, 1 No
    };
    const Case cases[] = {
        {"waiting for the first block, No", Moment::WaitingForTheFirstBlock, 1},
        {"writing the image, No", Moment::WritingTheImage, 1},
        {"after the last block, No", Moment::AfterTheLastBlock, 1},
        {"writing the image, Yes", Moment::WritingTheImage, 0},
    };
    // The language is fixed so that the machine's own setting does not choose the texts; nullopt
    // at the end takes this back.
    platform::store::SetPreferredLanguagesForTesting(std::vector<std::string>{"en_US"});
    platform::system::SetLoginItems(std::make_shared<QuitTestLoginItems>());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadsetWorld world(1);
        ASSERT_TRUE(world.WaitListed(1));
        std::vector<int> exits;
        AppDelegate::Options options;
        options.redirectConsoleLog = false;
        options.applicationPath = "/opt/corvane/corvane-updater";
        // Ending the process would end the test, so the status is only noted. The vector is
        // declared before the delegate and so outlives the lambda's use of it.
        options.exit = [&exits](int status) { exits.push_back(status); };
        options.banners = [](const std::string&, const std::string&) {};
        // Its boxes are the world's presenter's: the delegate is not the announcer here.
        const auto delegate = AppDelegate::Create(std::move(options));
        // The test triggers the menu's action directly; the shortcut check ties Ctrl+Q to that
        // same action.
        QAction* quit = delegate->Outlets().MenuItemExit;
        ASSERT_EQ(quit->shortcut(), QKeySequence("Ctrl+Q"));

        const auto headset = world.Headset(0);
        const auto entry = world.Devices().front();
        // The image has 12 * 1023 = 12276 bytes. Sent in pieces of 1023 bytes it would take 12
        // requests, so a stop at the fourth would leave 8 to come.
        const auto file = HeadsetWorld::FirmwareImage(12 * 1023, 23);
        entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));
        UpdateWatch watch(world, entry);
        watch.Session()->Start();
        const auto state = [&] { return entry->SimpDevice()->CurrentState(); };
        switch (c.moment) {
            case Moment::WaitingForTheFirstBlock:
                // Both conditions are needed: the state tells what the application believes, the
                // mode tells that the simulated headset has really changed over to Dfu.
                ASSERT_TRUE(world.RunUntil([&] {
                    return state() == GlobalState::Downloading && headset->Mode() == sim::HeadsetMode::Dfu;
                }));
                break;
            case Moment::WritingTheImage:
                ASSERT_TRUE(
                    world.RunUntil([&] { return headset->CountRequests(sim::Operation::DfuDnload) >= 4; }));
                break;
            case Moment::AfterTheLastBlock:
                ASSERT_TRUE(world.RunUntil([&] { return state() == GlobalState::DownloadingVerifying; }));
                break;
        }
        // Boxes shown earlier stay in the presenter's list, so the test compares with this count.
        // The answer is set before the trigger because the box is asked and answered inside that
        // call: the list is read right after it, with no loop run between.
        const auto boxes = world.Presenter().Boxes().size();
        world.Presenter().Answer(c.answer);
        quit->trigger();
        const auto asked = world.Presenter().Boxes();
        ASSERT_EQ(asked.size(), boxes + 1);
        const auto& question = Language::Instance().GetMessage(MessageType::DFUExit);
        EXPECT_EQ(asked.back().messageText, question.Title);
        EXPECT_EQ(asked.back().informativeText, Message::Format(question.Main, {QuitProductName()}));
        // Yes must have called exit exactly once, with status 0, by the time the trigger returns.
        if (c.answer == 0) {
            EXPECT_EQ(exits, std::vector<int>{0});
        } else {
            EXPECT_TRUE(exits.empty()) << "No ends nothing";
            // The update stood still while the question was asked; Run now carries it on to its
            // outcome. Comparing the headset's firmware with the file's payload shows that the
            // image arrived whole despite the interruption.
            ASSERT_EQ(watch.Run(), UpdateOutcome::Succeeded) << watch.Trail();
            EXPECT_EQ(headset->Firmware(), HeadsetWorld::PayloadOf(file));
            // Nothing runs any more: Quit asks its own question.
            world.Presenter().Answer(1);
            quit->trigger();
            const auto& own = Language::Instance().GetMessage(MessageType::CloseAppQuestion);
            // One box for the update's question and one for this make boxes + 2, so the update's
            // end may not have added a box of its own.
            ASSERT_EQ(world.Presenter().Boxes().size(), boxes + 2);
            EXPECT_EQ(world.Presenter().Boxes().back().messageText, own.Title);
            EXPECT_EQ(world.Presenter().Boxes().back().informativeText,
                      Message::Format(own.Main, {QuitProductName()}));
            EXPECT_TRUE(exits.empty());
        }
        // The splash screen's instance is shared by the whole process, so it is cleared before the
        // next case creates its delegate.
        SplashScreen::SetInstance(nullptr);
    }
    platform::system::SetLoginItems(nullptr);
    platform::store::SetPreferredLanguagesForTesting(std::nullopt);
}

}  // namespace
