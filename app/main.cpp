#include <QApplication>
#include <QDBusConnection>
#include <QIcon>
#include <QWidget>

#include <QSocketNotifier>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/AppDelegate.h"
#include "app/DesktopNotifications.h"
#include "app/MainWindowShell.h"
#include "app/NotificationsClass.h"
#include "app/PlatformBindings.h"
#include "app/QtMainLoop.h"
#include "app/SingleInstance.h"
#include "foundation/GlobalInfo.h"
#include "native/LoggerObjc.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/log/LogFramework.h"

namespace {

// The session's end (SIGTERM) and Ctrl-C (SIGINT) quit as the menu's Quit does after its question:
// the event loop ends and the log is written out. Blocked before any thread starts, so that every
// thread leaves them to the descriptor.
sigset_t TerminationSignals() {
    sigset_t terminating;
    sigemptyset(&terminating);
    sigaddset(&terminating, SIGTERM);
    sigaddset(&terminating, SIGINT);
    return terminating;
}

void QuitOnTerminationSignals(QObject* owner) {
    const sigset_t terminating = TerminationSignals();
    const int descriptor = signalfd(-1, &terminating, SFD_CLOEXEC | SFD_NONBLOCK);
    if (descriptor < 0) return;
    auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [descriptor] {
        signalfd_siginfo info{};
        while (::read(descriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        QCoreApplication::exit(0);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t terminating = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &terminating, nullptr);
    // A second start hands over to the running application before it makes a window of its own.
    SingleInstance instance(SingleInstance::DefaultFolder().value_or(""), SingleInstance::DefaultKey());
    const SingleInstance::Role role = instance.Claim();
    if (role == SingleInstance::Role::Second) return instance.HandOver() ? EXIT_SUCCESS : EXIT_FAILURE;
    if (role == SingleInstance::Role::Alone)
        std::fprintf(stderr,
                     "corvane-updater: no private folder for the instance lock; a second start will not "
                     "find this one\n");

    platform::RunLoop::BindMainThread();
    QApplication application(argc, argv);
    QApplication::setApplicationName("Corvane Updater");
    QApplication::setDesktopFileName("corvane-updater");
    // The application keeps checking for updates with its windows closed, until the user quits.
    QApplication::setQuitOnLastWindowClosed(false);
    QuitOnTerminationSignals(&application);

    std::shared_ptr<AppDelegate> delegate;
    if (role == SingleInstance::Role::First) {
        instance.Serve([&delegate] {
            // The menu lives in the main window here: a start that found only other windows open
            // brings the main window back with it.
            if (delegate)
                delegate->applicationShouldHandleReopen(delegate->wnd() != nullptr &&
                                                        delegate->wnd()->isVisible());
        });
    }

    QtMainLoop::Install();
    LoggerObjc::Install();
    BindPlatform();

    AppDelegate::Options options;
    options.exit = [](int status) { QCoreApplication::exit(status); };
    options.services = AppDelegate::LongLivedServices();
    std::weak_ptr<AppDelegate> weakDelegate;
    NotificationsClass::SetCentre(std::make_shared<DesktopNotifications>(
        QDBusConnection::sessionBus(),
        [&weakDelegate](const Banner& banner) {
            if (auto shown = weakDelegate.lock())
                shown->ShowInAppBanner(banner.title, banner.informativeText);
        },
        [&weakDelegate] {
            if (auto clicked = weakDelegate.lock()) clicked->userNotificationCenterDidActivateNotification();
        }));

    delegate = AppDelegate::Create(std::move(options));
    weakDelegate = delegate;
    GlobalInfo::SharedInstance().SetAppDelegate(delegate);
    QApplication::setWindowIcon(QIcon(":/images/CorvaneUpdater.png"));
    delegate->applicationDidFinishLaunching();

    MainWindowShell mainWindow(delegate);
    mainWindow.Load();

    const int status = QApplication::exec();
    platform::log::Framework::Flush();
    // Services hold threads blocked in device and network waits: end without unwinding them.
    std::_Exit(status);
}
