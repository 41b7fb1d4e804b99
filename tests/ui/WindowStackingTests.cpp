// The windows that belong to the main window are dialogs transient for it, as the desktop sees them:
// the type and the owner of their native windows, kept across hiding and a new native window.
#include <QWindow>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "model/AvailableUpdate.h"
#include "model/DeviceModel.h"
#include "model/Firmware.h"
#include "tests/ui/MainWindowTest.h"
#include "ui/config/ConfigViewController.h"
#include "ui/dialogs/AboutViewController.h"
#include "ui/dialogs/CustomFirmwareController.h"
#include "ui/dialogs/DFUPromptViewController.h"
#include "ui/dialogs/FirmwareMessageAfterUpdateViewController.h"
#include "ui/dialogs/FirmwareMessageViewController.h"
#include "ui/dialogs/HelpViewController.h"
#include "ui/dialogs/UpdateNotificationViewController.h"
#include "ui_ConfigureWindow.h"

namespace {

// The bytes are the characters of the text alone; no terminating zero is added, so the document's
// length is the string's.
ByteData Rtf(const std::string& text) { return ByteData(Bytes(text.begin(), text.end())); }

class WindowStackingTest : public MainWindowTest {
  protected:
    void SetUp() override { ConfigViewController::Register(); }
    void TearDown() override {
        // The instance may be absent, or present without a loaded window; both are checked before
        // the window is asked for, so teardown works for a test that stopped early.
        if (const auto open = ConfigViewController::Instance(); open && open->IsWindowLoaded())
            open->window()->hide();
        // These instances are static and outlive the test. They are cleared before the base
        // fixture tears down, so that the next test does not start with a controller from this
        // one.
        ConfigViewController::SetInstance(nullptr);
        CustomFirmwareController::SetInstance(nullptr);
        FirmwareMessageAfterUpdateViewController::SetInstance(nullptr);
        ConfigurationWindow::SetFactory(nullptr);
        MainWindowTest::TearDown();
    }

    // What the desktop is told of `window`: a dialog whose owner is the main window's native window.
    ::testing::AssertionResult DialogOfMainWindow(QWidget* window) {
        // The checks run from the most basic to the most specific, and the first that fails gives
        // the message. A widget that was never shown may have no native window at all, so the
        // handle is tested for null before its type and owner are read.
        if (!window->isVisible()) return ::testing::AssertionFailure() << "not shown";
        const QWindow* handle = window->windowHandle();
        if (handle == nullptr) return ::testing::AssertionFailure() << "no native window";
        if (handle->type() != Qt::Dialog)
            return ::testing::AssertionFailure()
                   << "a window of type " << int(handle->type()) << ", not a dialog";
        // Compares native windows, not widget parents: a dialog can have the right QWidget parent
        // while its QWindow has lost its owner, and the desktop stacks by the latter.
        if (handle->transientParent() != controller_->window()->windowHandle())
            return ::testing::AssertionFailure()
                   << "transient for " << handle->transientParent() << ", not for the main window";
        return ::testing::AssertionSuccess();
    }
};

TEST_F(WindowStackingTest,
       EveryWindowOfTheMainWindowStaysADialogTransientForItAcrossHidingAndANewNativeWindow) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    controller_->tableView()->selectRow(0);
    Settle();
    // The device of the one row serves the firmware message, the after-update message and the DFU
    // prompt, so the help documents set below must be in place before the cases run.
    const auto device = Rows().front()->Device->SimpDevice();
    auto firmware = std::make_shared<Firmware>();
    firmware->VersionString = "1.3";
    firmware->MessageHelpDocumentConnect = Rtf("{\\rtf1 Charge the headset first.}");
    firmware->NameMessageHelpDocumentConnect = "stacking-connect.rtf";
    firmware->MessageHelpDocumentAfterUpdate = Rtf("{\\rtf1 Pair the headset again.}");
    firmware->NameMessageHelpDocumentAfterUpdate = "stacking-after.rtf";
    device->CurrentDeviceModel()->DFUHelpDocument = Rtf("{\\rtf1 Hold the call button.}");
    device->CurrentDeviceModel()->DFUHelpDocumentName = "stacking-dfu.rtf";
    auto driver = std::make_shared<Driver>();
    driver->Name = "ZyrUSBDriver";
    driver->VersionString = "3.1.0";

    struct Case {
        const char* what;
        std::function<std::shared_ptr<WindowController>()> open;
    };
    // The lambdas only describe how to open each window; nothing opens until the loop below calls
    // them. Those that capture by reference rely on the device, firmware and driver above, which
    // live until the test ends.
    const Case cases[] = {
        {"help",
         [] {
             auto help = HelpViewController::Create();
             help->ShowWindow();
             return help;
         }},
        {"about",
         [] {
             auto about = AboutViewController::Create();
             about->ShowWindow();
             return about;
         }},
        {"firmware message",
         [&] {
             auto message = FirmwareMessageViewController::Create();
             // An EXPECT and not an ASSERT, here and in the other cases: a fatal assertion returns
             // without a value, which a lambda that returns a controller cannot do.
             EXPECT_TRUE(message->ShowForm(device, firmware));
             return message;
         }},
        {"after-update message",
         [&] {
             auto message = FirmwareMessageAfterUpdateViewController::Create();
             EXPECT_TRUE(message->ShowForm(device, firmware, true));
             return message;
         }},
        {"DFU prompt",
         [&] {
             auto prompt = DFUPromptViewController::Create();
             EXPECT_TRUE(prompt->ShowForm(device));
             return prompt;
         }},
        {"driver update notice",
         [&] {
             auto notice = UpdateNotificationViewController::Create();
             // The notice is raised from a thread other than the one that runs the widgets. The
             // join blocks this thread without running its event loop, so the call must not wait
             // for an answer from it; Settle comes after the join, when the call has returned.
             std::thread([&] {
                 notice->UpdateNotification(AvailableUpdate::initWithType(AvailableUpdateType::DriverUpdate,
                                                                          driver, nullptr, nullptr),
                                            true, false);
             }).join();
             Settle();
             return notice;
         }},
        {"custom firmware",
         [&] {
             auto custom = CustomFirmwareController::Create();
             CustomFirmwareController::SetInstance(custom);
             custom->ShowForm(controller_.get());
             return custom;
         }},
        {"configuration window",
         [&] {
             controller_->btnConfigure()->click();
             // The click alone does not promise a window, so the case waits until the instance
             // exists and is visible. If that never happens, the wait fails the test, and a null
             // instance is caught by the assertion in the loop.
             EXPECT_TRUE(world_->ServeUntil([] {
                 const auto open = ConfigViewController::Instance();
                 return open && open->IsWindowVisible();
             }));
             return std::static_pointer_cast<WindowController>(ConfigViewController::Instance());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::shared_ptr<WindowController> controller = c.open();
        ASSERT_NE(controller, nullptr);
        QWidget* window = controller->window();
        EXPECT_TRUE(DialogOfMainWindow(window)) << "opened";

        // A plain hide and show, with no change of parent or flags in between; the harder case,
        // where the native window is replaced, follows.
        window->hide();
        window->show();
        EXPECT_TRUE(DialogOfMainWindow(window)) << "hidden and shown again";

        // A spell as a child drops the native window's owner: it is set again when the window shows.
        window->hide();
        // Saved first because setParent with one argument clears the window type from the flags,
        // and the Dialog type could not be recovered afterwards.
        const Qt::WindowFlags flags = window->windowFlags();
        {
            // The window must leave the holder before this block ends, since a QWidget deletes the
            // children it still has when it is destroyed.
            QWidget holder;
            window->setParent(&holder);
            window->setParent(nullptr, flags);
        }
        // Changing the parent hides a widget, so it has to be shown explicitly before it can be
        // checked.
        window->show();
        EXPECT_TRUE(DialogOfMainWindow(window)) << "shown with a new native window";

        // The configuration window is closed by its own button, and the loop waits until its
        // shared instance is gone. The others are closed through their controller. Either way one
        // case's window is closed before the next opens.
        if (ConfigViewController::Instance() == controller) {
            ConfigViewController::Instance()->Outlets().CloseButton->click();
            ASSERT_TRUE(RunUntil([&] { return !ConfigViewController::Instance(); }));
        } else {
            controller->CloseWindow();
        }
        Settle();
    }
}

}  // namespace
