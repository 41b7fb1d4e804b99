#include "app/InAppBanner.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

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
                                                   false, [this] { hide(); });
}

InAppBanner::~InAppBanner() = default;

void InAppBanner::ShowBanner(const Banner& banner, QWidget* anchor) {
    title_->setText(QString::fromStdString(banner.title));
    text_->setText(QString::fromStdString(banner.informativeText));
    adjustSize();
    if (anchor != nullptr) anchor = anchor->window();
    QScreen* screen = anchor != nullptr ? anchor->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect();
    QPoint at(available.right() - width() - 16, available.top() + 16);
    if (anchor != nullptr && anchor->isVisible()) {
        QWidget* content = anchor;
        if (auto* main = qobject_cast<QMainWindow*>(anchor);
            main != nullptr && main->centralWidget() != nullptr)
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
        if (top > contentBottom + kMargin / 2 && anchor->width() >= width() + 2 * kMargin) {
            at = anchor->mapToGlobal(QPoint(anchor->width() - width() - kMargin, top));
        } else {
            // No room inside: just below the window, or above it at the screen's foot.
            const QRect frame = anchor->frameGeometry();
            int y = frame.bottom() + 1 + kMargin / 2;
            if (!available.isEmpty() && y + height() > available.bottom())
                y = frame.top() - height() - kMargin / 2;
            if (!available.isEmpty()) y = std::clamp(y, available.top(), available.bottom() - height());
            at = QPoint(frame.right() - width(), y);
        }
    }
    move(at);
    show();
    raise();
    hideTimer_->Start();
}

QString InAppBanner::Title() const { return title_->text(); }

QString InAppBanner::Text() const { return text_->text(); }

void InAppBanner::mousePressEvent(QMouseEvent* event) {
    event->accept();
    hide();
    if (clicked_) clicked_();
}
