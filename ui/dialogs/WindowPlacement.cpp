#include "ui/dialogs/WindowPlacement.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLayout>
#include <QMainWindow>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include <algorithm>

#include "ui/dialogs/GuiThread.h"

namespace placement {

namespace {

// A window of ours a box or another window may belong to: no tool tip, splash or banner.
bool CanOwn(const QWidget* window) {
    if (window == nullptr || !window->isVisible() || !window->isWindow()) return false;
    const Qt::WindowType type = window->windowType();
    return type == Qt::Window || type == Qt::Dialog;
}

QRect AvailableAround(const QRect& frame) {
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry() : QRect();
}

// The frame moved, and if need be shrunk, to lie wholly inside `available`.
QRect KeptInside(QRect frame, const QRect& available) {
    if (available.isEmpty()) return frame;
    frame.setWidth(std::min(frame.width(), available.width()));
    frame.setHeight(std::min(frame.height(), available.height()));
    frame.moveLeft(std::clamp(frame.left(), available.left(), available.right() - frame.width() + 1));
    frame.moveTop(std::clamp(frame.top(), available.top(), available.bottom() - frame.height() + 1));
    return frame;
}

// Keeps a window transient for the window it belongs to. The desktop reads the owner when the
// window is mapped, from a native window that is made anew when the widget's is re-created: so it is
// set again each time the window is shown, just before it is mapped.
class TransientOwner final : public QObject {
  public:
    explicit TransientOwner(QWidget& window) : QObject(&window), window_(window) {
        setObjectName(kName);
        window.installEventFilter(this);
    }

    static TransientOwner& Of(QWidget& window) {
        if (auto* kept = window.findChild<QObject*>(kName, Qt::FindDirectChildrenOnly))
            return *static_cast<TransientOwner*>(kept);
        return *new TransientOwner(window);
    }

    void SetOwner(QWidget* owner) {
        owner_ = owner;
        Apply();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_ && (event->type() == QEvent::Show || event->type() == QEvent::WinIdChange))
            Apply();
        return false;
    }

  private:
    static inline const QString kName = QStringLiteral("TransientOwner");

    void Apply() {
        QWindow* handle = window_.windowHandle();
        if (handle == nullptr) return;
        QWindow* owner = owner_ != nullptr ? owner_->windowHandle() : nullptr;
        if (handle->transientParent() != owner) handle->setTransientParent(owner);
    }

    QWidget& window_;
    QPointer<QWidget> owner_;
};

}  // namespace

QWidget* MainWindow() {
    gui::AssertGuiThread("placement::MainWindow");
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMainWindow*>(window) != nullptr && window->isVisible()) return window;
    }
    return nullptr;
}

QWidget* OwnerOfNewBox() {
    gui::AssertGuiThread("placement::OwnerOfNewBox");
    if (QWidget* modal = QApplication::activeModalWidget(); CanOwn(modal)) return modal;
    if (QWidget* active = QApplication::activeWindow(); CanOwn(active)) return active;
    return MainWindow();
}

QRect CentredFrame(const QSize& frameSize, const QRect& parentFrame, const QRect& available) {
    QRect frame(QPoint(0, 0), frameSize);
    frame = KeptInside(frame, available);  // its size first, then its place
    frame.moveCenter(!parentFrame.isEmpty() ? parentFrame.center() : available.center());
    return KeptInside(frame, available);
}

void PlaceOnParent(QWidget& window, QWidget* parent) {
    gui::AssertGuiThread("placement::PlaceOnParent");
    if (parent != nullptr) parent = parent->window();
    if (parent == &window) parent = nullptr;
    window.ensurePolished();
    if (QLayout* layout = window.layout()) layout->activate();
    window.winId();  // the native window the desktop is told about
    TransientOwner::Of(window).SetOwner(parent);
    // Before it is shown the window has no frame of its own yet: count it as its parent's.
    QSize margins;
    QPoint topLeftMargin;
    QRect parentFrame;
    if (parent != nullptr) {
        parentFrame = parent->frameGeometry();
        margins = parentFrame.size() - parent->geometry().size();
        topLeftMargin = parent->geometry().topLeft() - parentFrame.topLeft();
    }
    const QSize frameSize = window.size() + margins;
    const QRect available =
        AvailableAround(parent != nullptr ? parentFrame : QRect(QCursor::pos(), QSize(1, 1)));
    const QRect frame = CentredFrame(frameSize, parentFrame, available);
    // Placed by its contents, which mean the same on every desktop; the frame goes around them.
    window.setGeometry(QRect(frame.topLeft() + topLeftMargin, frame.size() - margins));
}

void RestoreOnScreen(QWidget& window) {
    gui::AssertGuiThread("placement::RestoreOnScreen");
    const QRect client = window.geometry();
    const QRect frame = window.frameGeometry();
    const QRect kept = KeptInside(frame, AvailableAround(frame));
    window.setGeometry(QRect(client.topLeft() + (kept.topLeft() - frame.topLeft()),
                             client.size() - (frame.size() - kept.size())));
}

int WidthForTitle(const QString& title) {
    QFont font = QApplication::font();
    // Title bars commonly set their text in bold.
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(title) + kTitleBarDecorations;
}

}  // namespace placement
