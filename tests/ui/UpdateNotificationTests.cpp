/*
 * Opens the update notice window for application, driver and empty updates and checks what it
 * shows and what it reports once it is closed. The fixture installs a fresh recording listener on
 * the controller class before each test; the notices are opened from a second thread and the main
 * run loop is then pumped by hand to load, fill and show them. Closing a window leads to a
 * callback that arrives some time later, so the tests poll for it. To prove that no further report
 * is coming, they watch the owner count of the update, which pending work still holds.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QWidget>

#include <mutex>
#include <vector>

#include "foundation/Message.h"
#include "model/AvailableUpdate.h"
#include "platform/dispatch/RunLoop.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/WidgetInput.h"
#include "ui/dialogs/UpdateNotificationViewController.h"
#include "ui_UpdateNotificationWindow.h"

using testsupport::Choose;
using testsupport::Eventually;

namespace {

using testsupport::kPatience;

// Stores each callback in order of arrival. The mutex lets callbacks come in on another thread
// while the test thread polls.
class RecordingListener final : public UpdateNotificationViewController::Listener {
  public:
    struct Report {
        bool application;
        std::shared_ptr<AvailableUpdate> update;
        std::string selected;
        // Means something for driver reports only: the application callback has no such argument,
        // so its reports store false.
        bool isNullPassed;
    };
    void ApplicationUpdateNotificationIsClosed(const std::shared_ptr<AvailableUpdate>& update,
                                               const std::string& selected) override {
        std::lock_guard guard(mutex_);
        reports_.push_back({true, update, selected, false});
    }
    void DriverUpdateNotificationIsClosed(const std::shared_ptr<AvailableUpdate>& update,
                                          const std::string& selected, bool isNullPassed) override {
        std::lock_guard guard(mutex_);
        reports_.push_back({false, update, selected, isNullPassed});
    }
    // Returns a copy, so the caller can walk it without the lock. Each copied report is one more
    // owner of its update, which matters to any check of use_count.
    std::vector<Report> Reports() const {
        std::lock_guard guard(mutex_);
        return reports_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

std::string MainOf(MessageType type) { return Language::Instance().GetMessage(type).Main; }

// Takes the characters without the terminating zero. The text must not be null; callers test for
// that first.
ByteData Rtf(const char* text) {
    const std::string rtf = text;
    return ByteData(Bytes(rtf.begin(), rtf.end()));
}

// A null releaseNote leaves the document unset, which is the case without a note. The critical
// message is filled in even when critical is false, so a window that showed it for an ordinary
// update would fail the description check.
std::shared_ptr<ApplicationUpdate> Application(const char* version, bool critical, const char* releaseNote) {
    auto update = std::make_shared<ApplicationUpdate>();
    update->ApplicationUpdateId = 7;
    update->VersionString = version;
    update->IsCritical = critical;
    update->CriticalMessage = "Install this version now: the old one stops working.";
    if (releaseNote != nullptr) update->ReleaseNoteDocument = Rtf(releaseNote);
    return update;
}

std::shared_ptr<Driver> DriverRecord(const char* releaseNote) {
    auto driver = std::make_shared<Driver>();
    driver->DriverId = 3;
    driver->Name = "ZyrUSBDriver";
    driver->VersionString = "3.1.0";
    if (releaseNote != nullptr) driver->ReleaseNoteDocument = Rtf(releaseNote);
    return driver;
}

class UpdateNotificationTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        listener_ = std::make_shared<RecordingListener>();
        UpdateNotificationViewController::SetListener(listener_);
    }
    void TearDown() override {
        // The listener is set on the class, not on one controller, so it would otherwise outlast
        // this test and receive reports from the next one's windows.
        UpdateNotificationViewController::SetListener(nullptr);
        CorvaneTest::TearDown();
    }
    // Opens the notice as a checker does, from another thread, and lets the main queue fill it.
    std::shared_ptr<UpdateNotificationViewController> Open(std::shared_ptr<AvailableUpdate> update,
                                                           bool manually, bool isNullPassed = true) {
        auto controller = UpdateNotificationViewController::Create();
        // The join comes before the main loop is pumped, so the lambda's references stay valid and
        // the request has been made in full by then.
        std::thread([&] { controller->UpdateNotification(update, manually, isNullPassed); }).join();
        // The two passes cannot be merged: after the first the window is loaded but still hidden,
        // and only the second brings it on screen.
        platform::RunLoop::Main().RunPending();
        EXPECT_TRUE(controller->IsWindowLoaded());
        EXPECT_FALSE(controller->IsWindowVisible()) << "ordered out until filled";
        platform::RunLoop::Main().RunPending();
        EXPECT_TRUE(controller->IsWindowVisible());
        return controller;
    }
    // Waits until the work that reports a closed window has let go of `update`, which then has
    // `owners` owners; false when a report arrived meanwhile.
    bool ReportWorkEnded(const std::shared_ptr<AvailableUpdate>& update, long owners) {
        // The count is taken before waiting, so a report arriving during the wait ends it early
        // and makes the result false. The parameter is a reference and adds no owner of its own;
        // `owners` must include the caller's variable.
        const auto reports = ReportCount();
        const bool ended =
            Eventually([&] { return ReportCount() != reports || update.use_count() == owners; }, kPatience);
        return ended && ReportCount() == reports;
    }
    // Without a copy of the reports kept: they hold the updates too.
    std::size_t ReportCount() const { return listener_->Reports().size(); }
    std::shared_ptr<RecordingListener> listener_;
};

TEST_F(UpdateNotificationTest, DescriptionReleaseNoteAndLayoutFollowTheUpdate) {
    struct Case {
        const char* name;
        std::shared_ptr<AvailableUpdate> update;
        bool manually;
        std::string description;
        int height;
        bool releaseNoteShown;
    };
    // The space after the control word is RTF's delimiter and not text, so the plain text expected
    // below starts at "Faster".
    const char* note = "{\\rtf1 Faster updates.}";
    const Case cases[] = {
        {"application with a note",
         AvailableUpdate::initWithType(AvailableUpdateType::ApplicationUpdate, nullptr,
                                       Application("105.0.0", false, note), nullptr),
         true, Message::Format(MainOf(MessageType::SoftwareVersionDetected), {"105.0.0"}), 367, true},
        {"application without a note",
         AvailableUpdate::initWithType(AvailableUpdateType::ApplicationUpdate, nullptr,
                                       Application("105.0.0", false, nullptr), nullptr),
         true, Message::Format(MainOf(MessageType::SoftwareVersionDetected), {"105.0.0"}), 150, false},
        {"critical application",
         AvailableUpdate::initWithType(AvailableUpdateType::ApplicationUpdateCritical, nullptr,
                                       Application("106.0.0", true, note), nullptr),
         false, "Install this version now: the old one stops working.", 367, true},
        {"driver",
         AvailableUpdate::initWithType(AvailableUpdateType::DriverUpdate, DriverRecord(note), nullptr,
                                       nullptr),
         false, Message::Format(MainOf(MessageType::DriverUpdateDetected), {"ZyrUSBDriver", "3.1.0"}), 367,
         true},
    };
    for (const Case& c : cases) {
        auto controller = Open(c.update, c.manually);
        Ui::UpdateNotificationWindow& outlets = controller->Outlets();
        EXPECT_EQ(outlets.labelDescription->text().toStdString(), c.description) << c.name;
        EXPECT_EQ(controller->window()->size(), QSize(455, c.height)) << c.name;
        EXPECT_EQ(outlets.ReleaseNoteGrid->isHidden(), !c.releaseNoteShown) << c.name;
        if (c.releaseNoteShown) {
            EXPECT_EQ(outlets.ReleaseNoteText->document()->toPlainText(), "Faster updates.") << c.name;
        }
        // The manual check offers download or cancel; the scheduled one offers the reminders.
        EXPECT_EQ(outlets.CancelButton->isHidden(), !c.manually) << c.name;
        EXPECT_EQ(outlets.ComboBoxOption->isEnabled(), !c.manually) << c.name;
        // The option box gives up 90 pixels when Cancel is shown: 327 alone, 237 beside the
        // button.
        EXPECT_EQ(outlets.ComboBoxOption->maximumWidth(), c.manually ? 237 : 327) << c.name;
        EXPECT_EQ(outlets.ComboBoxOption->currentText().toStdString(),
                  MainOf(MessageType::DownloadUpdateNow));
        // Stops the test unless there are exactly five entries, so that index 4 below is the last
        // one.
        ASSERT_EQ(outlets.ComboBoxOption->count(), 5);
        EXPECT_EQ(outlets.ComboBoxOption->itemText(4).toStdString(), MainOf(MessageType::RememberMeInAMonth));
        controller->window()->close();
    }
}

TEST_F(UpdateNotificationTest, EachWayOfClosingReportsTheChoiceOnceToTheCheckerThatOpenedIt) {
    auto application = AvailableUpdate::initWithType(AvailableUpdateType::ApplicationUpdate, nullptr,
                                                     Application("105.0.0", false, nullptr), nullptr);
    auto driver = AvailableUpdate::initWithType(AvailableUpdateType::DriverUpdate, DriverRecord(nullptr),
                                                nullptr, nullptr);
    // Both application forms and a driver: shown and reported as the application update.
    auto mixed = AvailableUpdate::initWithType(AvailableUpdateType::ApplicationUpdate, DriverRecord(nullptr),
                                               Application("105.0.0", false, nullptr), nullptr);
    // A second application form with a different version: if the window took its text from here,
    // the label would name 999.0.0 and not the 105.0.0 checked below.
    mixed->ApplicationUpdateInfoData = std::make_shared<ApplicationUpdateInfo>();
    mixed->ApplicationUpdateInfoData->VersionString = "999.0.0";

    // Opened as a scheduled check, because a manual one disables the option box. Entry 2 is the
    // reminder in a day.
    auto ok = Open(application, false);
    Choose(ok->Outlets().ComboBoxOption, 2);
    ok->Outlets().OKButton->click();
    // Opened manually, since Cancel is hidden otherwise. The flag is false, unlike the default of
    // Open, so the check below shows that the caller's value reaches the listener.
    auto cancelled = Open(driver, true, false);
    cancelled->Outlets().CancelButton->click();
    auto closed = Open(mixed, false);
    closed->window()->close();  // the title bar's close button
    ASSERT_TRUE(Eventually([&] { return listener_->Reports().size() == 3; }, kPatience))
        << listener_->Reports().size() << " reports; windows visible: " << ok->IsWindowVisible()
        << cancelled->IsWindowVisible() << closed->IsWindowVisible();

    const auto reports = listener_->Reports();
    // Looks reports up by the identity of their update, so the order in which the three arrive
    // does not matter. The empty report returned after a failure lets the remaining expectations
    // run.
    const auto find = [&](const std::shared_ptr<AvailableUpdate>& update) {
        for (const auto& report : reports)
            if (report.update == update) return report;
        ADD_FAILURE() << "no report";
        return RecordingListener::Report{};
    };
    EXPECT_TRUE(find(application).application);
    EXPECT_EQ(find(application).selected, MainOf(MessageType::RememberMeInADay));
    EXPECT_FALSE(find(driver).application);
    // Cancel and the title bar's button both report an empty choice, although the option box has
    // an entry selected.
    EXPECT_EQ(find(driver).selected, "");
    EXPECT_FALSE(find(driver).isNullPassed);
    EXPECT_TRUE(find(mixed).application);
    EXPECT_EQ(find(mixed).selected, "");
    EXPECT_EQ(closed->Outlets().labelDescription->text().toStdString(),
              Message::Format(MainOf(MessageType::SoftwareVersionDetected), {"105.0.0"}));

    // Nothing more arrives later: one report per window. Each update is held by the test, its window,
    // its report and the copy of the reports above, once no more work to report it holds it.
    platform::RunLoop::Main().RunPending();
    // The three controllers and `reports` must still be alive here, or the count would fall below
    // 4 and the wait would run out. The loop goes over addresses, as copying the pointers would
    // add owners.
    for (const auto* update : {&application, &driver, &mixed})
        EXPECT_TRUE(ReportWorkEnded(*update, 4));
    EXPECT_EQ(listener_->Reports().size(), 3u);
}

TEST_F(UpdateNotificationTest, AnUpdateWithoutAnyRecordIsShownMinimizedAndReportsNothing) {
    auto empty = std::make_shared<AvailableUpdate>();
    auto controller = Open(empty, true);
    EXPECT_EQ(controller->Outlets().labelDescription->text(), "An update is available.");
    EXPECT_EQ(controller->window()->size(), QSize(455, 150));
    // Taken while the window is open, so it covers whatever the window itself holds; work started
    // by the click can only add to it for a while.
    const long owners = empty.use_count();
    controller->Outlets().OKButton->click();
    platform::RunLoop::Main().RunPending();
    // Without this wait, an empty list could just mean that a report was still on its way.
    ASSERT_TRUE(ReportWorkEnded(empty, owners));
    EXPECT_TRUE(listener_->Reports().empty());
}

}  // namespace
