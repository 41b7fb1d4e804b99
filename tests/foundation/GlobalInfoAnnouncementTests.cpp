/*
 * Checks how GlobalInfo hands message boxes, banners and menu refreshes to the delegate set on it,
 * and what its callers get back. The fixture installs a ScriptedAnnouncer before each test; a test
 * queues button answers, calls GlobalInfo, then compares what the announcer recorded. GlobalInfo,
 * the main run loop and the shutdown request are shared by the whole process, so whatever a test
 * changes there has to be undone before the next one runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "foundation/GlobalInfo.h"
#include "platform/dispatch/Jobs.h"
#include "platform/dispatch/RunLoop.h"
#include "tests/foundation/ScriptedAnnouncer.h"
#include "tests/support/TestEnvironment.h"

namespace {

class AnnouncementTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        GlobalInfo::SharedInstance().SetAppDelegate(announcer_);
    }
    // A shutdown request left standing would make AskMessageBox answer nullopt in later tests, and
    // the singleton would otherwise go on holding this test's announcer.
    void TearDown() override {
        platform::ResetShutdownForTesting();
        GlobalInfo::SharedInstance().SetAppDelegate(nullptr);
        CorvaneTest::TearDown();
    }
    GlobalInfo& Info() { return GlobalInfo::SharedInstance(); }

    std::shared_ptr<ScriptedAnnouncer> announcer_ = std::make_shared<ScriptedAnnouncer>();
};

TEST_F(AnnouncementTest, MessageBoxAnswersThousandPlusTheButtonIndex) {
    announcer_->Answer(0);
    // Queued answers are used in order: the first box gets 0 and returns 1000, the second gets 1
    // and returns 1001.
    announcer_->Answer(1);
    EXPECT_EQ(Info().ShowMessageBox("Update?", "", std::vector<std::string>{"Yes", "No"}), 1000);
    EXPECT_EQ(Info().ShowMessageBox("Update?", "Really?", std::vector<std::string>{"Yes", "No"}), 1001);
    const auto boxes = announcer_->Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].informativeText, std::nullopt) << "an empty informative text is not set";
    EXPECT_EQ(boxes[1].informativeText, "Really?");
    EXPECT_EQ(boxes[1].buttons, (std::vector<std::string>{"Yes", "No"}));
    EXPECT_TRUE(boxes[0].onMainThread);
}

TEST_F(AnnouncementTest, MessageBoxWithoutTextOrButtonsShowsNothing) {
    // An opened box would take this answer and return 1001, so the 1000 below shows that nobody
    // was asked.
    announcer_->Answer(1);
    EXPECT_EQ(Info().ShowMessageBox(std::nullopt, "info", std::vector<std::string>{"Yes", "No"}), 1000);
    EXPECT_EQ(Info().ShowMessageBox("text", "info", std::nullopt), 1000);
    EXPECT_TRUE(announcer_->Boxes().empty());
}

TEST_F(AnnouncementTest, WorkerWaitsForTheMainThreadToAnswer) {
    announcer_->Answer(2);
    std::atomic<bool> returned{false};
    const auto handedToMain = std::make_shared<std::atomic<bool>>(false);
    // Installed before the worker starts, or its wake-up could be missed. The handler shares
    // ownership of the flag, so a late call never touches a dead local.
    platform::RunLoop::Main().SetWakeUpHandler([handedToMain] { *handedToMain = true; });
    auto answer = std::async(std::launch::async, [&] {
        auto result = Info().ShowMessageBox("Pick", std::nullopt, std::vector<std::string>{"A", "B", "C"});
        returned = true;
        return result;
    });
    // The box is handed to the main thread, which has not served its queue yet.
    const bool handed = testsupport::Eventually([&] { return handedToMain->load(); });
    platform::RunLoop::Main().SetWakeUpHandler(nullptr);
    ASSERT_TRUE(handed);
    EXPECT_FALSE(returned) << "the box runs only when the main thread serves its queue";
    // The main queue has to be served before answer.get(): the worker waits for the main thread,
    // so blocking here on the future would leave both waiting forever.
    ASSERT_TRUE(RunMainUntil([&] { return returned.load(); }));
    EXPECT_EQ(answer.get(), 1002);
    ASSERT_EQ(announcer_->Boxes().size(), 1u);
    EXPECT_TRUE(announcer_->Boxes()[0].onMainThread);
}

TEST_F(AnnouncementTest, AQuestionTheUserDidNotAnswerHasNoAnswer) {
    const std::vector<std::string> buttons{"Yes", "No"};
    announcer_->Answer(1);
    EXPECT_EQ(Info().AskMessageBox("Update?", std::nullopt, buttons), 1001) << "answered";

    // The program's end closes the open box with its escape button.
    announcer_->WhileOpen([] { platform::RequestShutdown(); });
    // The same queued 1 that counted as an answer above yields nullopt here, because shutdown was
    // requested while the box was open.
    announcer_->Answer(1);
    EXPECT_EQ(Info().AskMessageBox("Update?", std::nullopt, buttons), std::nullopt);
    announcer_->WhileOpen(nullptr);
    // Once it ends, nothing is shown.
    EXPECT_EQ(Info().AskMessageBox("Update?", std::nullopt, buttons), std::nullopt);
    // ShowMessageBox still returns a number when no box can open: 1000 plus 1, the index of the
    // escape button "No". The box count below stays at 2, one answered and one closed by the
    // shutdown.
    EXPECT_EQ(Info().ShowMessageBox("Update?", std::nullopt, buttons), 1001)
        << "the escape answer, as always";
    EXPECT_EQ(announcer_->Boxes().size(), 2u);
    platform::ResetShutdownForTesting();

    Info().SetAppDelegate(nullptr);
    EXPECT_EQ(Info().AskMessageBox("Update?", std::nullopt, buttons), std::nullopt) << "nobody to ask";
    EXPECT_EQ(Info().AskMessageBox(std::nullopt, std::nullopt, buttons), std::nullopt);
}

TEST_F(AnnouncementTest, TooltipTextsArePlainText) {
    Info().ShowToolTipMessage("100%@ sure %d %s");
    Info().RefreshNotifyMenu();
    EXPECT_EQ(announcer_->Banners(), (std::vector<std::string>{"100%@ sure %d %s"}));
    EXPECT_EQ(announcer_->MenuRefreshes(), 1);
}

TEST_F(AnnouncementTest, WithoutPresenterNothingBreaks) {
    Info().SetAppDelegate(nullptr);
    Info().ShowToolTipMessage("nobody listens");
    Info().RefreshNotifyMenu();
    EXPECT_EQ(Info().ShowMessageBox("text", std::nullopt, std::vector<std::string>{"Yes", "No"}), 1000);
}

}  // namespace
