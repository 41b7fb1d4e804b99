/*
 * Shows the user an available application or driver update and reports the chosen option once the
 * window has closed. UpdateNotification stores the update and its flags on the main queue and
 * loads the window; loading queues FillWindow, which picks the texts, size and controls and then
 * shows it. Closing leads through windowWillClose to ReturnSelectedValue, which hands the choice
 * to a background task. That task calls the bound listener if there is one, else VersionChecker or
 * DriverChecker. Window state belongs to the GUI thread, while the listener is shared between
 * threads under a mutex.
 */
#include "ui/dialogs/UpdateNotificationViewController.h"

#include <QLayout>
#include <QWidget>

#include <mutex>

#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/AvailableUpdate.h"
#include "platform/dispatch/Queue.h"
#include "ui/dialogs/DocumentView.h"
#include "ui/dialogs/GuiThread.h"
#include "ui/dialogs/WindowPlacement.h"
#include "ui_UpdateNotificationWindow.h"
#include "updates/DriverChecker.h"
#include "updates/VersionChecker.h"

namespace {

constexpr char kNotificationClass[] = "UpdateNotificationViewController";

// Guards the listener pointer, which SetListener writes and the background task of
// ReturnSelectedValue reads.
std::mutex listenerMutex;
std::shared_ptr<UpdateNotificationViewController::Listener>& BoundListener() {
    // Not freed, so a report still running in the background during exit finds the pointer intact.
    static auto* listener = new std::shared_ptr<UpdateNotificationViewController::Listener>();
    return *listener;
}

QString MainText(MessageType type) {
    return QString::fromStdString(Language::Instance().GetMessage(type).Main);
}

// A null version and a version without text both give an empty string, so callers can format the
// result without a check.
std::string VersionText(const std::shared_ptr<Version>& version) {
    return version && version->StringVersion ? *version->StringVersion : std::string();
}

void Debug(const std::string& text) {
    if (Logger::IsEnabled(LogLevels::Debug))
        Logger::Debug(std::string(kNotificationClass) + " UpdateNotification(): " + text);
}

}  // namespace

// A bound listener receives the result in place of VersionChecker and DriverChecker; passing null
// hands the reports back to them.
void UpdateNotificationViewController::SetListener(std::shared_ptr<Listener> listener) {
    std::lock_guard guard(listenerMutex);
    BoundListener() = std::move(listener);
}

std::shared_ptr<UpdateNotificationViewController> UpdateNotificationViewController::Create() {
    return std::shared_ptr<UpdateNotificationViewController>(new UpdateNotificationViewController());
}

UpdateNotificationViewController::UpdateNotificationViewController()
    : ui_(std::make_unique<Ui::UpdateNotificationWindow>()) {}

UpdateNotificationViewController::~UpdateNotificationViewController() = default;

void UpdateNotificationViewController::UpdateNotification(const std::shared_ptr<AvailableUpdate>& update,
                                                          bool isOpenManually, bool isNullPassed) {
    // The strong reference keeps the controller alive until the queued block has run. It needs an
    // object already owned by a shared_ptr, which Create provides. The cast is there because
    // shared_from_this yields the base class WindowController.
    auto self = std::static_pointer_cast<UpdateNotificationViewController>(shared_from_this());
    platform::MainQueue().Async([self, update, isOpenManually, isNullPassed] {
        TraceScope trace(kNotificationClass, "UpdateNotification");
        // These fields are set before window() is called, because FillWindow, queued by the
        // loading, reads them.
        self->update = update;
        self->isNullPassed = isNullPassed;
        self->isOpenManually = isOpenManually;
        QWidget* window = self->window();
        window->setWindowTitle(
            QString::fromStdString(GlobalInfo::SharedInstance().ProductName().value_or("")));
        // Loaded, and shown only by the filling queued behind this. Shown and hidden at once here, the
        // window could be lost: a window manager that takes the hide before it has managed the first show
        // may leave the second unmapped.
    });
}

void UpdateNotificationViewController::LoadInterface(QWidget& window) {
    gui::AssertGuiThread("UpdateNotificationViewController::LoadInterface");
    ui_->setupUi(&window);
    // The order matters: FillWindow preselects index 0, which is DownloadUpdateNow. The localised
    // text of an entry is also the value reported on OK, so whoever receives it has to compare it
    // with the same messages.
    for (MessageType type :
         {MessageType::DownloadUpdateNow, MessageType::RememberMeInAHour, MessageType::RememberMeInADay,
          MessageType::RememberMeInAWeek, MessageType::RememberMeInAMonth}) {
        ui_->ComboBoxOption->addItem(MainText(type));
    }
    // Passing the window as context makes Qt drop the connection when the window is destroyed, so
    // the captured this is not used through a dead window's buttons.
    QObject::connect(ui_->OKButton, &QPushButton::clicked, &window, [this] { OKButton_Click(); });
    QObject::connect(ui_->CancelButton, &QPushButton::clicked, &window, [this] { CancelButton_Click(); });
    awakeFromNib();
}

void UpdateNotificationViewController::awakeFromNib() {
    // Held weakly, so a controller released before its turn on the queue is simply not filled.
    std::weak_ptr<WindowController> weak = weak_from_this();
    platform::MainQueue().Async([weak] {
        if (auto self = weak.lock()) static_cast<UpdateNotificationViewController&>(*self).FillWindow();
    });
}

// Application data takes precedence over driver data: an update carrying both is described as an
// application update and its driver is not mentioned. With no update, or one with none of the
// three parts, the description keeps the text from the interface file and the window is still
// shown, in its small form.
void UpdateNotificationViewController::FillWindow() {
    gui::AssertGuiThread("UpdateNotificationViewController::FillWindow");
    ui_->ComboBoxOption->setCurrentIndex(0);
    window()->setWindowTitle(QString::fromStdString(GlobalInfo::SharedInstance().ProductName().value_or("")));
    SharedBytes releaseNote;
    bool hasReleaseNote = false;
    const ApplicationUpdate* application = update ? update->ApplicationUpdateData.get() : nullptr;
    const ApplicationUpdateInfo* info = update ? update->ApplicationUpdateInfoData.get() : nullptr;
    const Driver* driver = update ? update->DriverData.get() : nullptr;
    if (application != nullptr || info != nullptr) {
        // ApplicationUpdateData wins when both application parts are set. Where it is null, the
        // enclosing condition guarantees that info is not, so each of these choices can
        // dereference it.
        const bool isCritical = application != nullptr ? application->IsCritical : info->IsCritical;
        const auto criticalMessage =
            application != nullptr ? application->CriticalMessage : info->CriticalMessage;
        const std::string version =
            VersionText(application != nullptr ? application->VersionData() : info->VersionData());
        Debug("applicationUpdate = " + version + ", isOpenManually = " + Bool::ToString(isOpenManually));
        if (!isCritical) {
            Debug("Description = SoftwareVersionDetected");
            ui_->labelDescription->setText(QString::fromStdString(Message::Format(
                Language::Instance().GetMessage(MessageType::SoftwareVersionDetected).Main, {version})));
        } else {
            Debug("applicationUpdate is Critical, description = " + criticalMessage.value_or(""));
            // A critical update shows its own message instead of the standard one; without a
            // message the label is empty.
            ui_->labelDescription->setText(QString::fromStdString(criticalMessage.value_or("")));
        }
        releaseNote = application != nullptr ? application->ReleaseNoteDocumentBytes()
                                             : info->ReleaseNoteDocumentBytes();
        // Presence is what counts, not length: a document of zero bytes still selects the tall
        // window.
        hasReleaseNote = releaseNote != nullptr;
        if (hasReleaseNote) {
            Debug(application != nullptr ? "applicationUpdate ReleaseNoteDocument is not null"
                                         : "applicationUpdateInfo ReleaseNoteDocument is not null");
        }
    } else if (driver != nullptr) {
        const std::string name = driver->Name.value_or("");
        const std::string version = VersionText(driver->VersionData());
        Debug("driver name = " + name + ", driver version = " + version +
              ", isOpenManually = " + Bool::ToString(isOpenManually));
        Debug("Description = DriverUpdateDetected");
        ui_->labelDescription->setText(QString::fromStdString(Message::Format(
            Language::Instance().GetMessage(MessageType::DriverUpdateDetected).Main, {name, version})));
        releaseNote = driver->ReleaseNoteDocumentBytes();
        hasReleaseNote = releaseNote != nullptr;
        if (hasReleaseNote) Debug("driver ReleaseNoteDocument is not null");
    }
    if (hasReleaseNote) {
        // The view borrows the bytes without copying them, so releaseNote has to stay in scope
        // until the call returns.
        DocumentView::AppendRtf(*ui_->ReleaseNoteText,
                                QByteArrayView(reinterpret_cast<const char*>(releaseNote->data()),
                                               static_cast<qsizetype>(releaseNote->size())));
        SwitchToMaximizedState();
    } else {
        Debug("ReleaseNoteDocument is null");
        SwitchToMinimizedState();
    }
    // Has to follow the size switch: both set the width of the option list, and the later call
    // wins, leaving kComboWidthNotManually instead of kComboWidth.
    if (!isOpenManually) SwithToNotManuallyState();
    window()->show();
    window()->raise();
    window()->activateWindow();
}

void UpdateNotificationViewController::SetFrame(int height) {
    gui::AssertGuiThread("UpdateNotificationViewController::SetFrame");
    QWidget* shown = window();
    // The layout's minimum follows what is shown now (a hidden release-note area takes no room).
    if (QLayout* layout = shown->layout()) layout->activate();
    // The height is a request: Qt enlarges a geometry that is below the widget's minimum size,
    // which is why the layout is brought up to date first. The origin is provisional, as the
    // placement below moves the window.
    shown->setGeometry(0, 0, kWidth, height);
    shown->repaint();
    // Centred as soon as it has its size: on the main window while that shows, else on the screen,
    // and wholly on it (at the origin its title bar would lie above the screen).
    placement::PlaceOnParent(*shown, placement::MainWindow());
}

void UpdateNotificationViewController::SwitchToMinimizedState() {
    gui::AssertGuiThread("UpdateNotificationViewController::SwitchToMinimizedState");
    TraceScope trace(kNotificationClass, "SwitchToMinimizedState");
    ui_->ComboBoxOption->setFixedWidth(kComboWidth);
    // Hidden before SetFrame runs, because its layout pass would otherwise still reserve room for
    // the release note and could keep the window taller than kMinimizedHeight.
    ui_->ReleaseNoteGrid->setHidden(true);
    ui_->ReleaseNoteGrid->setMaximumHeight(0);
    SetFrame(kMinimizedHeight);
}

// Leaves the visibility and maximum height of ReleaseNoteGrid alone, so it does not undo
// SwitchToMinimizedState. FillWindow calls just one of the two in a pass.
void UpdateNotificationViewController::SwitchToMaximizedState() {
    gui::AssertGuiThread("UpdateNotificationViewController::SwitchToMaximizedState");
    TraceScope trace(kNotificationClass, "SwitchToMaximizedState");
    ui_->ComboBoxOption->setFixedWidth(kComboWidth);
    SetFrame(kMaximizedHeight);
}

void UpdateNotificationViewController::SwithToNotManuallyState() {
    gui::AssertGuiThread("UpdateNotificationViewController::SwithToNotManuallyState");
    TraceScope trace(kNotificationClass, "SwithToNotManuallyState");
    ui_->ComboBoxOption->setFixedWidth(kComboWidthNotManually);
    ui_->ComboBoxOption->setEnabled(true);
    ui_->CancelButton->setHidden(true);
}

void UpdateNotificationViewController::OKButton_Click() {
    gui::AssertGuiThread("UpdateNotificationViewController::OKButton_Click");
    // Stored before closing, because the close triggers the report, which copies this value.
    selected = ui_->ComboBoxOption->currentText().toStdString();
    CloseWindow();
}

// Leaves selected as it was; the close is still reported.
void UpdateNotificationViewController::CancelButton_Click() { CloseWindow(); }

void UpdateNotificationViewController::windowWillClose() { ReturnSelectedValue(); }

void UpdateNotificationViewController::ReturnSelectedValue() {
    // One report per window, whichever way it closed: a second one would start a second download.
    if (std::exchange(reported_, true)) return;
    // The task captures copies and not this, so it can run after the controller is gone.
    GlobalDefinitions::RunInBackground(
        0.0, [update = update, selected = selected, isNullPassed = isNullPassed] {
            if (!update) return;
            std::shared_ptr<Listener> listener;
            {
                // The lock covers only the copy. The listener is called outside it, so it may call
                // SetListener without deadlock, and the copy keeps it alive during the call even
                // if another replaces it.
                std::lock_guard guard(listenerMutex);
                listener = BoundListener();
            }
            // Same precedence as in FillWindow, so the report matches what was shown: with
            // application and driver data both set, only the application report is made. An update
            // with neither is dropped. The isNullPassed flag travels only with driver reports.
            const bool application = update->ApplicationUpdateData || update->ApplicationUpdateInfoData;
            if (!application && !update->DriverData) return;
            if (listener) {
                if (application) {
                    listener->ApplicationUpdateNotificationIsClosed(update, selected);
                } else {
                    listener->DriverUpdateNotificationIsClosed(update, selected, isNullPassed);
                }
            } else if (application) {
                VersionChecker::SharedInstance().UpdateNotificationIsClosed(update, selected);
            } else {
                DriverChecker::Instance().UpdateNotificationIsClosed(update, selected, isNullPassed);
            }
        });
}
