/*
 * Sends banners to the desktop's notification service over D-Bus and brings clicks on them back.
 * Present() asks once what the service can do, sends the banner and keeps the id from the reply;
 * ActionInvoked() accepts only ids kept that way. The two run on different threads, so mutex_
 * guards the ids and the capability flags.
 */
#include "app/DesktopNotifications.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

#include "foundation/Logger.h"
#include "platform/dispatch/Queue.h"

namespace {
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, Fallback fallback,
                                           std::function<void()> clicked)
    : bus_(std::move(bus)), fallback_(std::move(fallback)), clicked_(std::move(clicked)) {
    // SLOT matches by text at run time, so renaming ActionInvoked or changing its parameters would
    // still compile but lose the clicks.
    if (bus_.isConnected())
        bus_.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(ActionInvoked(uint, QString)));
}

void DesktopNotifications::Present(const Banner& banner) {
    bool delivered = false;
    if (bus_.isConnected()) {
        bool markup = false;
        {
            std::lock_guard guard(mutex_);
            // Asked once per object: if the call fails, bodyMarkup_ stays false for later banners
            // too.
            if (!capabilitiesAsked_) {
                capabilitiesAsked_ = true;
                const QDBusMessage ask =
                    QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
                const QDBusReply<QStringList> capabilities = bus_.call(ask, QDBus::Block, kCallTimeoutMs);
                bodyMarkup_ = capabilities.isValid() && capabilities.value().contains("body-markup");
            }
            markup = bodyMarkup_;
        }
        // A service that reads markup must show our text as it stands.
        QString body = QString::fromStdString(banner.informativeText);
        // For example, "a < b" is sent as "a &lt; b"; without markup the escapes themselves would
        // show.
        if (markup) body = body.toHtmlEscaped();
        QVariantMap hints;
        hints.insert("desktop-entry", "corvane-updater");
        if (banner.soundName == "default") hints.insert("sound-name", "message-new-instant");
        QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
        // The interface fixes the order and types, hence the casts: 0 replaces no earlier banner,
        // -1 leaves the expiry to the service, and actions come as key and label pairs.
        notify << QString::fromStdString(banner.title) << uint(0) << QString("corvane-updater")
               << QString::fromStdString(banner.title) << body << QStringList{"default", "Open"} << hints
               << int(-1);
        // A timeout comes back as an error message, not a reply. The first banner may block for
        // both calls, 2 x 5000 ms.
        const QDBusMessage reply = bus_.call(notify, QDBus::Block, kCallTimeoutMs);
        delivered = reply.type() == QDBusMessage::ReplyMessage;
        if (delivered && !reply.arguments().isEmpty()) {
            std::lock_guard guard(mutex_);
            shown_.insert(reply.arguments().front().toUInt());
        }
        if (!delivered)
            Logger::Debug("DesktopNotifications Present(): no notification service: " +
                          reply.errorName().toStdString());
    }
    // Both captures are copies, so the queued task does not depend on this object still existing.
    if (!delivered && fallback_) {
        platform::MainQueue().Async([fallback = fallback_, banner] { fallback(banner); });
    }
}

void DesktopNotifications::ActionInvoked(uint id, const QString& action) {
    {
        // The signal may reach every client of the service: only our own banners count.
        std::lock_guard guard(mutex_);
        if (shown_.count(id) == 0) return;
    }
    // Runs after the lock is released, so the callback may itself lead to Present() without a
    // deadlock.
    if (action == "default" && clicked_) clicked_();
}
