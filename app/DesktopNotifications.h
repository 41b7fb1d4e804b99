#pragma once

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "app/NotificationsClass.h"

// Banners as desktop notifications: org.freedesktop.Notifications over the session bus. When no
// notification service answers (no bus, no service, an error), the banner is shown inside the
// application instead, by `fallback` on the main queue.
class DesktopNotifications final : public QObject, public BannerCentre {
    Q_OBJECT

  public:
    using Fallback = std::function<void(const Banner& banner)>;
    // `clicked` runs on the main thread when the user activates a banner.
    DesktopNotifications(QDBusConnection bus, Fallback fallback, std::function<void()> clicked);

    // Called from the banner queue's background thread; blocks it until the service answered.
    void Present(const Banner& banner) override;

    static constexpr int kCallTimeoutMs = 5000;

  private slots:
    void ActionInvoked(uint id, const QString& action);

  private:
    QDBusConnection bus_;
    Fallback fallback_;
    std::function<void()> clicked_;
    std::mutex mutex_;
    bool capabilitiesAsked_ = false;
    bool bodyMarkup_ = false;
    std::set<uint> shown_;
};
