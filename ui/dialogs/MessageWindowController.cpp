/*
 * Runs the common life of a message window: awakeFromNib shows the subclass's document and writes
 * it to disk, OKButtonClicked applies the box and closes, and a delayed task drops the owner's
 * reference. Subclasses supply the widgets, document, path and storage through virtual methods.
 * The device is the one field guarded by a mutex; work sent to the main queue holds weak pointers,
 * so a pending task does not prolong the window's life.
 */
#include "ui/dialogs/MessageWindowController.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTextEdit>
#include <QWidget>

#include <filesystem>

#include "device/SimpleDevice.h"
#include "foundation/Logger.h"
#include "platform/dispatch/Queue.h"
#include "platform/store/Places.h"
#include "ui/dialogs/DocumentView.h"
#include "ui/dialogs/GuiThread.h"

// The two pointers are stored without copying the text, so the strings must outlive the
// controller, as string literals do.
MessageWindowController::MessageWindowController(const char* className, const char* flagWord)
    : className_(className), flagWord_(flagWord) {}

std::shared_ptr<SimpleDevice> MessageWindowController::CurrentDevice() const {
    std::lock_guard guard(mutex_);
    return currentDevice_;
}

void MessageWindowController::SetCurrentDevice(std::shared_ptr<SimpleDevice> device) {
    std::lock_guard guard(mutex_);
    currentDevice_ = std::move(device);
}

void MessageWindowController::CloseOnMainQueue() {
    // If the controller is gone by the time the task runs, the lock fails and nothing happens.
    std::weak_ptr<WindowController> weak = weak_from_this();
    platform::MainQueue().Async([weak] {
        if (auto self = weak.lock()) self->CloseWindow();
    });
}

void MessageWindowController::awakeFromNib() {
    gui::AssertGuiThread("MessageWindowController::awakeFromNib");
    TraceScope trace(className_, "awakeFromNib");
    // With window() as the context object, Qt drops the connection when the window is destroyed,
    // so the captured this is not used after that.
    QObject::connect(OkButton(), &QPushButton::clicked, window(), [this] { OKButtonClicked(); });
    const SharedBytes document = Document();
    if (!document) {
        Logger::Warn(std::string(className_) + " awakeFromNib(): data is nil");
        return;
    }
    // A document that is no RTF leaves the text view as the interface file made it; its file is
    // written all the same.
    DocumentView::AppendRtf(*TextView(), QByteArrayView(reinterpret_cast<const char*>(document->data()),
                                                        static_cast<qsizetype>(document->size())));
    // Asked for after the text is shown, so a document without a usable path is still displayed,
    // just not kept.
    const auto path = DocumentPath();
    if (!path) {
        Logger::Warn(std::string(className_) + " awakeFromNib(): the document has no plain file name");
        return;
    }
    platform::store::CreateFolderIfMissing(std::filesystem::path(*path).parent_path().string());
    std::error_code ignored;
    // The error_code overload does not throw; whatever the removal gives, the write below goes
    // ahead.
    std::filesystem::remove(*path, ignored);
    platform::store::WriteFileAtomically(*path, std::string(document->begin(), document->end()));
}

void MessageWindowController::OKButtonClicked() {
    gui::AssertGuiThread("MessageWindowController::OKButtonClicked");
    TraceScope trace(className_, "OKButtonClicked");
    // The local shared_ptr keeps the device alive to the end of the handler, even if another
    // thread replaces the current one.
    const auto device = CurrentDevice();
    if (!device) {
        Logger::Warn(std::string(className_) + " OKButtonClicked(): currentDevice is null");
    } else if (DontShowBox()->checkState() == Qt::Checked) {
        Logger::Debug(std::string(className_) + " OKButtonClicked(): set " + flagWord_ + " for " +
                      device->Name() + " to false");
        StoreDontShow(device->Name());
    } else {
        Logger::Debug(std::string(className_) + " OKButtonClicked(): leave " + flagWord_ + " for " +
                      device->Name() + " as true");
    }
    CloseWindow();
    ScheduleRelease();
}

bool MessageWindowController::windowShouldClose() {
    ScheduleRelease();
    return true;
}

void MessageWindowController::ScheduleRelease() {
    // A second later, so that an owner waiting for this window sees it go; on the main queue, where
    // owners open their windows, and only while the reference still holds this window.
    std::weak_ptr<WindowController> weak = weak_from_this();
    platform::MainQueue().AsyncAfter(platform::Seconds(kReleaseSeconds), [weak] {
        // The cast holds because the weak pointer was made from this very object, and self keeps
        // it alive until ReleaseReference has returned.
        if (auto self = weak.lock()) static_cast<MessageWindowController&>(*self).ReleaseReference();
    });
}
