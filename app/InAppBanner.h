#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "app/NotificationsClass.h"

class QLabel;
namespace platform {
class Timer;
}

// A banner shown by the application itself when the desktop has no notification service: a small
// window at the top right of the main window (or of the screen), gone after the banner's 6 s.
class InAppBanner final : public QWidget {
    Q_OBJECT

  public:
    explicit InAppBanner(std::function<void()> clicked);
    ~InAppBanner() override;

    // Shows `banner` near `anchor` (the main window when it is on screen), replacing the one shown.
    void ShowBanner(const Banner& banner, QWidget* anchor);

    QString Title() const;
    QString Text() const;

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    QLabel* title_;
    QLabel* text_;
    std::function<void()> clicked_;
    std::unique_ptr<platform::Timer> hideTimer_;
};
