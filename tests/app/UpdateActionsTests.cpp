// The menu's download actions while headsets are listed, on the headset test world.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "app/AppDelegate.h"
#include "app/CompositionRoot.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "model/AvailableUpdate.h"
#include "platform/record/Record.h"
#include "platform/system/LoginItem.h"
#include "tests/support/HeadsetWorld.h"
#include "ui/dialogs/SplashScreen.h"

namespace {

using namespace testsupport;

// Notes the text of every message box the next moments open, and answers it.
class BoxWatcher {
  public:
    // A message box holds up the call that opened it, so the test cannot answer it from the next
    // line. The timer is served by the box's own event loop and reaches it from there.
    BoxWatcher() {
        QObject::connect(&poll_, &QTimer::timeout, [this] {
            // The cast gives null when no modal widget is up or when it is not a message box; the
            // next tick then looks again.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            texts.push_back(box->text().toStdString());
            // The text is noted before the click, since the click closes the box and lets the
            // waiting action go on.
            box->buttons().front()->click();
        });
        poll_.start(1);
    }
    std::vector<std::string> texts;

  private:
    // Declared after texts and so destroyed before it: no tick can write to a vector that is gone.
    QTimer poll_;
};

// Reports each login item as already present and accepts changes without making any.
class NoLoginItems final : public platform::system::LoginItems {
  public:
    bool Contains(const std::string&) override { return true; }
    bool Add(const std::string&) override { return true; }
    bool Remove(const std::string&) override { return true; }
};

TEST(UpdateActionsTest, DownloadsWaitWhileAListedHeadsetIsUpdatingOrBusy) {
    HeadsetWorld world(1);
    ASSERT_TRUE(world.WaitListed(1));
    platform::system::SetLoginItems(std::make_shared<NoLoginItems>());
    AppDelegate::Options options;
    options.redirectConsoleLog = false;
    options.applicationPath = "/opt/corvane/corvane-updater";
    options.banners = [](const std::string&, const std::string&) {};
    const auto delegate = AppDelegate::Create(std::move(options));
    GlobalInfo::SharedInstance().SetAppDelegate(delegate);
    const auto device = world.Devices().front()->SimpDevice();

    struct Case {
        GlobalState state;
        // Each row must name a box, because the loop dereferences this without a check.
        std::optional<MessageType> box;
    };
    const Case cases[] = {
        {GlobalState::Downloading, MessageType::NotificationUpdateProcessCheck},
        {GlobalState::DeviceConfiguration, MessageType::NotificationDeviceConfigurationCheck},
        {GlobalState::VerifyingExternalFlash, MessageType::NotificationUpdateProcessCheck}};
    for (const Case& c : cases) {
        device->SetCurrentState(c.state);
        // Both actions are held to the same box for a state, which makes 3 * 2 = 6 runs.
        for (auto action : {&AppDelegate::DownloadSoftwareUpdate, &AppDelegate::DownloadDriverUpdate}) {
            // A new watcher for each action starts with no texts, so a size of 1 means that this
            // action alone opened exactly one box.
            BoxWatcher watcher;
            ((*delegate).*action)();
            ASSERT_EQ(watcher.texts.size(), 1u) << c.state.description();
            EXPECT_EQ(watcher.texts[0],
                      Message::Format(Language::Instance().GetMessage(*c.box).Title, {world::kModelName}));
        }
    }
    // The state was set by hand, with no update behind it, so it is put back before the world is
    // taken down.
    device->SetCurrentState(GlobalState::Idle);

    GlobalInfo::SharedInstance().SetAppDelegate(nullptr);
    SplashScreen::SetInstance(nullptr);
    platform::system::SetLoginItems(nullptr);
}

TEST(UpdateActionsTest, TheLongLivedServicesStartInTheirOrder) {
    std::vector<std::string> names;
    CompositionRoot root;
    // Only the names are read and no start is called, so the order is checked without bringing a
    // service up. A missing, added or swapped entry fails the comparison.
    for (const auto& [name, start] : root.Starts())
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"FWChecker", "FWServerData", "VersionChecker", "DriverChecker",
                                               "NotificationsClass"}));
}

}  // namespace
