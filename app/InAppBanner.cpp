#include "app/InAppBanner.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHideEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"

InAppBanner::InAppBanner(std::function<void()> clicked)
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      title_(new QLabel(this)),
      text_(new QLabel(this)),
      clicked_(std::move(clicked)) {
    setObjectName("InAppBanner");
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(
        "#InAppBanner { background-color: #2b2b2b; border: 1px solid #555; border-radius: 8px; }"
        "QLabel { color: white; }");
    title_->setObjectName("BannerTitle");
    title_->setStyleSheet("font-weight: bold;");
    text_->setObjectName("BannerText");
    text_->setWordWrap(true);
    text_->setTextFormat(Qt::PlainText);
    title_->setTextFormat(Qt::PlainText);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 12);
    layout->addWidget(title_);
    layout->addWidget(text_);
    setFixedWidth(340);
    hideTimer_ = std::make_unique<platform::Timer>(platform::RunLoop::Main(),
                                                   platform::Seconds(NotificationsClass::kBannerSeconds),
                                                   false, [this] { Dismiss(); });
}

InAppBanner::~InAppBanner() {
    if (QCoreApplication* application = QCoreApplication::instance()) application->removeEventFilter(this);
}

namespace {

// Room left between the banner and a window it keeps clear of.
constexpr int kGap = InAppBanner::kMargin / 2;

// The frames of the application's windows shown now, which the banner must leave free: windows and
// dialogs, not tool tips, menus or the banner itself.
std::vector<std::pair<const QWidget*, QRect>> OpenWindows(const QWidget* banner) {
    std::vector<std::pair<const QWidget*, QRect>> windows;
    for (const QWidget* window : QApplication::topLevelWidgets()) {
        if (window == banner || !window->isWindow() || !window->isVisible()) continue;
        const Qt::WindowType type = window->windowType();
        if (type == Qt::ToolTip || type == Qt::Popup || type == Qt::Desktop) continue;
        windows.emplace_back(window, window->frameGeometry());
    }
    return windows;
}

// Whether `place` covers none of `windows`; `inside` is the window whose free band it lies in.
bool IsFree(const QRect& place, const std::vector<std::pair<const QWidget*, QRect>>& windows,
            const QWidget* inside = nullptr) {
    return std::none_of(windows.begin(), windows.end(), [&](const auto& window) {
        return window.first != inside && window.second.intersects(place);
    });
}

// The free place of `size` on `available` nearest to `wanted`: beside a window's edge or at the
// screen's, as only there a free place may begin.
std::optional<QRect> NearestFreePlace(const QSize& size, const QPoint& wanted, const QRect& available,
                                      const std::vector<std::pair<const QWidget*, QRect>>& windows) {
    std::vector<int> xs{wanted.x(), available.left(), available.right() - size.width() + 1};
    std::vector<int> ys{wanted.y(), available.top(), available.bottom() - size.height() + 1};
    for (const auto& window : windows) {
        const QRect& frame = window.second;
        xs.insert(xs.end(), {frame.left() - size.width() - kGap, frame.right() + 1 + kGap});
        ys.insert(ys.end(), {frame.top() - size.height() - kGap, frame.bottom() + 1 + kGap});
    }
    std::optional<QRect> nearest;
    int nearestDistance = 0;
    for (const int x : xs) {
        for (const int y : ys) {
            const QRect place(QPoint(x, y), size);
            if (!available.contains(place) || !IsFree(place, windows)) continue;
            const int distance = (place.topLeft() - wanted).manhattanLength();
            if (!nearest || distance < nearestDistance) {
                nearest = place;
                nearestDistance = distance;
            }
        }
    }
    return nearest;
}

}  // namespace

void InAppBanner::ShowBanner(const Banner& banner, QWidget* anchor) {
    title_->setText(QString::fromStdString(banner.title));
    text_->setText(QString::fromStdString(banner.informativeText));
    adjustSize();
    anchor_ = anchor != nullptr ? anchor->window() : nullptr;
    // A new banner has its own 6 s, counted from when it shows.
    hideTimer_->Stop();
    if (!pending_) qApp->installEventFilter(this);
    pending_ = true;
    Place();
}

std::vector<QRect> InAppBanner::PreferredPlaces(const QRect& available) const {
    QWidget* anchor = anchor_;
    if (anchor == nullptr || !anchor->isVisible())
        return {QRect(QPoint(available.right() - width() - 16, available.top() + 16), size())};
    std::vector<QRect> places;
    QWidget* content = anchor;
    if (auto* main = qobject_cast<QMainWindow*>(anchor); main != nullptr && main->centralWidget() != nullptr)
        content = main->centralWidget();
    // Down through the containers that only hold the form, to the widgets it shows.
    while (true) {
        QWidget* only = nullptr;
        int shownChildren = 0;
        for (QWidget* child : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child->isHidden()) continue;
            ++shownChildren;
            only = child;
        }
        if (shownChildren != 1 || only->geometry() != content->rect()) break;
        content = only;
    }
    // The band below the last thing the window shows, at its bottom edge.
    const QRect shown = content->childrenRect();
    const int contentBottom = content->mapTo(anchor, QPoint(0, shown.isEmpty() ? 0 : shown.bottom())).y();
    const int top = anchor->height() - height() - kMargin;
    if (top > contentBottom + kMargin / 2 && anchor->width() >= width() + 2 * kMargin)
        places.emplace_back(anchor->mapToGlobal(QPoint(anchor->width() - width() - kMargin, top)), size());
    // No room inside: just below the window, or above it at the screen's foot.
    const QRect frame = anchor->frameGeometry();
    for (int y : {frame.bottom() + 1 + kGap, frame.top() - height() - kGap}) {
        if (!available.isEmpty()) y = std::clamp(y, available.top(), available.bottom() - height());
        places.emplace_back(QPoint(frame.right() - width(), y), size());
    }
    return places;
}

void InAppBanner::Place() {
    if (!pending_ || placing_) return;
    placing_ = true;
    QWidget* anchor = anchor_;
    QScreen* screen = anchor != nullptr ? anchor->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect();
    const auto windows = OpenWindows(this);
    const std::vector<QRect> preferred = PreferredPlaces(available);
    std::optional<QRect> place;
    for (const QRect& candidate : preferred) {
        // The band inside the anchor leaves its contents free; every other place keeps off it.
        const QWidget* inside =
            anchor != nullptr && anchor->isVisible() && anchor->frameGeometry().contains(candidate) ? anchor
                                                                                                    : nullptr;
        if (IsFree(candidate, windows, inside)) {
            place = candidate;
            break;
        }
    }
    if (!place && !available.isEmpty())
        place = NearestFreePlace(size(), preferred.front().topLeft(), available, windows);
    if (place) {
        move(place->topLeft());
        if (!isVisible()) show();
        raise();
        if (!hideTimer_->IsActive()) hideTimer_->Start();
    } else if (isVisible()) {
        // Nowhere free: it waits, hidden, for a window to close or move.
        waiting_ = true;
        hide();
        waiting_ = false;
    }
    placing_ = false;
}

void InAppBanner::Dismiss() {
    pending_ = false;
    hideTimer_->Stop();
    qApp->removeEventFilter(this);
    hide();
}

bool InAppBanner::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Move:
        case QEvent::Resize:
            break;
        default:
            return false;
    }
    const auto* window = qobject_cast<QWidget*>(watched);
    if (window != nullptr && window != this && window->isWindow()) Place();
    return false;
}

void InAppBanner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Hidden from outside, it is done; hidden to wait, it comes back.
    if (!waiting_ && !event->spontaneous() && pending_) {
        pending_ = false;
        hideTimer_->Stop();
        qApp->removeEventFilter(this);
    }
}

QString InAppBanner::Title() const { return title_->text(); }

QString InAppBanner::Text() const { return text_->text(); }

void InAppBanner::mousePressEvent(QMouseEvent* event) {
    event->accept();
    Dismiss();
    if (clicked_) clicked_();
}
