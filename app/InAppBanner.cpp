#include "app/InAppBanner.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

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
    QRect area;
    if (anchor != nullptr && anchor->isVisible()) {
        area = anchor->frameGeometry();
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        area = screen->availableGeometry();
    }
    move(area.right() - width() - 16, area.top() + 16);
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
