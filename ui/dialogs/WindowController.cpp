#include "ui/dialogs/WindowController.h"

#include <QCloseEvent>
#include <QWidget>

#include <utility>

#include "platform/dispatch/Queue.h"
#include "ui/dialogs/BundleResources.h"
#include "ui/dialogs/GuiThread.h"
#include "ui/dialogs/WindowPlacement.h"

// The top-level widget of a controller's window: it hands the close request to the controller, if
// the controller still exists. A dialog, as the desktop knows it: only a dialog is kept above the
// window it belongs to, a plain window is stacked on its own whatever its owner.
class WindowController::Window final : public QWidget {
  public:
    explicit Window(std::weak_ptr<WindowController> controller)
        : QWidget(nullptr, Qt::Dialog), controller_(std::move(controller)) {}

  protected:
    void closeEvent(QCloseEvent* event) override {
        auto controller = controller_.lock();
        if (!controller) {
            event->accept();
            return;
        }
        const bool fromCode = std::exchange(controller->closingFromCode_, false);
        if (!fromCode && !controller->windowShouldClose()) {
            event->ignore();
            return;
        }
        controller->windowWillClose();
        event->accept();
    }

  private:
    std::weak_ptr<WindowController> controller_;
};

WindowController::~WindowController() {
    if (window_ == nullptr) return;
    // The last owner may let go on any thread, or inside one of the window's own events.
    QWidget* window = window_;
    platform::MainQueue().Async([window] { delete window; });
}

QWidget* WindowController::window() {
    gui::AssertGuiThread("WindowController::window");
    if (window_ == nullptr) {
        InitBundleResources();
        auto* created = new Window(weak_from_this());
        window_ = created;
        LoadInterface(*created);
    }
    return window_;
}

void WindowController::ShowWindow() {
    gui::AssertGuiThread("WindowController::ShowWindow");
    QWidget* shown = window();
    // Opened anew: on the main window it belongs to; a window already up stays where the user put it.
    if (!shown->isVisible()) placement::PlaceOnParent(*shown, placement::MainWindow());
    shown->show();
    shown->raise();
    shown->activateWindow();
}

void WindowController::CloseWindow() {
    gui::AssertGuiThread("WindowController::CloseWindow");
    if (window_ == nullptr || !window_->isVisible()) return;
    closingFromCode_ = true;
    window_->close();
    closingFromCode_ = false;
}

bool WindowController::IsWindowVisible() const {
    gui::AssertGuiThread("WindowController::IsWindowVisible");
    return window_ != nullptr && window_->isVisible();
}
