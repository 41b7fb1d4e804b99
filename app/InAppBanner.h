#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "app/NotificationsClass.h"

class QLabel;
namespace platform {
class Timer;
}

// A banner shown by the application itself when the desktop has no notification service, gone after
// the banner's 6 s. It never hides what the main window shows: it sits in the free band at the main
// window's bottom edge, or just below the window when that band is too small, and at the top right of
// the screen while the main window is closed. Nor does it cover another window of the application:
// where one lies it takes the nearest free place on the screen, moving as windows open and move, and
// with no free place left it waits, hidden, until one frees (its 6 s count from when it shows).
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

    bool eventFilter(QObject* watched, QEvent* event) override;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    // Puts the banner where it covers no window of the application, or hides it to wait.
    void Place();
    // The places that leave the anchor's contents free, best first.
    std::vector<QRect> PreferredPlaces(const QRect& available) const;
    // Done with the banner: hidden, and no longer waiting for a place.
    void Dismiss();

    QLabel* title_;
    QLabel* text_;
    std::function<void()> clicked_;
    std::unique_ptr<platform::Timer> hideTimer_;
    QPointer<QWidget> anchor_;
    bool pending_ = false;  // a banner to show, shown or waiting for a free place
    bool placing_ = false;
    bool waiting_ = false;  // hidden by Place, to show again when a place frees
};
