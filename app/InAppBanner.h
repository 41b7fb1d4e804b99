#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "app/NotificationsClass.h"

class QLabel;
namespace platform {
class Timer;
}

// A banner shown by the application itself when the desktop has no notification service, gone after
// the banner's 6 s. It never hides what the main window shows: it sits in the free band at the main
// window's bottom edge, or just below the window when that band is too small, and at the top right of
// the screen while the main window is closed.
class InAppBanner final : public QWidget {
    Q_OBJECT

  public:
    explicit InAppBanner(std::function<void()> clicked);
    ~InAppBanner() override;

    // Shows `banner` on `anchor` (the main window when it is on screen), replacing the one shown.
    void ShowBanner(const Banner& banner, QWidget* anchor);

    static constexpr int kMargin = 12;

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
