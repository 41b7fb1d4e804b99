#include "app/ApplicationMain.h"

#include <QApplication>
#include <QDBusConnection>
#include <QIcon>
#include <QWidget>

#include <QSocketNotifier>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "app/AppDelegate.h"
#include "app/CompositionRoot.h"
#include "app/DesktopNotifications.h"
#include "app/MainWindowShell.h"
#include "app/NotificationsClass.h"
#include "app/PlatformBindings.h"
#include "app/QtMainLoop.h"
#include "app/SingleInstance.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "native/LoggerObjc.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/end/ProgramEnd.h"

namespace {

// The session's end (SIGTERM), Ctrl-C (SIGINT) and a closed terminal (SIGHUP) quit as the menu's Quit
// does after its question: the event loop ends and the program with it. Blocked before any thread
// starts, so that every thread leaves them to the descriptor.
sigset_t TerminationSignals() {
    sigset_t terminating;
    sigemptyset(&terminating);
    sigaddset(&terminating, SIGTERM);
    sigaddset(&terminating, SIGINT);
    sigaddset(&terminating, SIGHUP);
    return terminating;
}

// A request to end that comes while the application still starts: QCoreApplication::exit does nothing
// before the event loop runs (and the loop forgets one made in a loop nested in the start), so it is
// kept here for the start to see.
bool terminationRequested = false;

void QuitOnTerminationSignals(QObject* owner) {
    const sigset_t terminating = TerminationSignals();
    const int descriptor = signalfd(-1, &terminating, SFD_CLOEXEC | SFD_NONBLOCK);
    if (descriptor < 0) return;
    auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [descriptor] {
        signalfd_siginfo info{};
        while (::read(descriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        terminationRequested = true;
        QCoreApplication::exit(0);
    });
}

// The application from its start to its end, once it has started; a start that ends early leaves the
// end to the caller.
int Run(int argc, char** argv, const std::function<void(MainWindowShell&)>& shown,
        const std::function<void(int)>& ended) {
    const sigset_t terminating = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &terminating, nullptr);
    // A second start hands over to the running application before it makes a window of its own.
    SingleInstance instance(SingleInstance::DefaultPlaces());
    const SingleInstance::Role role = instance.Claim();
    if (role == SingleInstance::Role::Second) {
        std::string why;
        if (instance.HandOver(&why)) return EXIT_SUCCESS;
        std::fprintf(stderr, "corvane-updater: another instance runs but did not come forward: %s\n",
                     why.c_str());
        return EXIT_FAILURE;
    }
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
    std::weak_ptr<AppDelegate> weakDelegate;
    std::unique_ptr<MainWindowShell> mainWindow;
    // The windows go once nothing runs any more that may show one, before the log's writer ends; not
    // when a library ends the program: its display may be gone.
    const auto end = [&](int status, bool windowsGo) {
        platform::EndSteps steps = CompositionRoot::EndSteps();
        // No banner is shown any more: the desktop notifications let go of the session bus however the
        // program ends.
        steps.last.push_back({"the desktop notifications", [](std::chrono::milliseconds) {
                                  NotificationsClass::SetCentre(nullptr);
                                  return true;
                              }});
        if (windowsGo) {
            steps.last.push_back({"the windows", [&](std::chrono::milliseconds) {
                                      // The presenters behind the settings go before the application object.
                                      GlobalInfo::SharedInstance().SetAppDelegate(nullptr);
                                      weakDelegate.reset();
                                      mainWindow.reset();
                                      delegate.reset();
                                      return true;
                                  }});
        }
        const int result =
            platform::EndProgram(status, platform::EndBudget(CompositionRoot::kEndBudget), steps);
        if (ended) ended(result);
        return result;
    };
    // Before the first thread of the program (the log's writer, the pool, the HTTP worker, the USB
    // monitor). A thread held in exit() waits for the main thread as long as the end may take.
    const platform::EndOnExit libraryExit([&end](int status) { return end(status, false); },
                                          platform::EndBudget(CompositionRoot::kEndBudget));

    std::string notServing;
    if (role == SingleInstance::Role::First) {
        const bool serving = instance.Serve([&delegate] {
            // The menu lives in the main window here: a start that found only other windows open
            // brings the main window back with it.
            if (delegate)
                delegate->applicationShouldHandleReopen(delegate->wnd() != nullptr &&
                                                        delegate->wnd()->isVisible());
        });
        if (!serving) {
            notServing = "a second start will not find this one: " + instance.Why();
            std::fprintf(stderr, "corvane-updater: %s\n", notServing.c_str());
        }
    }

    QtMainLoop::Install();
    LoggerObjc::Install();
    BindPlatform();

    AppDelegate::Options options;
    options.exit = [](int status) { QCoreApplication::exit(status); };
    CompositionRoot root;
    options.services = root.Starts();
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
    // The log has its files only now.
    if (!notServing.empty()) Logger::Error("SingleInstance " + notServing);
    GlobalInfo::SharedInstance().SetAppDelegate(delegate);
    QApplication::setWindowIcon(QIcon(":/images/CorvaneUpdater.png"));
    delegate->applicationDidFinishLaunching();

    mainWindow = std::make_unique<MainWindowShell>(delegate);
    root.HandTo(mainWindow->Controller());
    mainWindow->Load();
    if (shown) shown(*mainWindow);

    const int status = terminationRequested ? EXIT_SUCCESS : QApplication::exec();
    return end(status, true);
}

}  // namespace

int RunApplication(int argc, char** argv, const std::function<void(MainWindowShell&)>& shown,
                   const std::function<void(int)>& ended) {
    int status = Run(argc, argv, shown, ended);
    // Whichever way it went (a second start hands over and ends at once), no thread of the program
    // outlives this function: exit's destructors would pull what they use from under them. Once Run has
    // ended the program, it is not ended again.
    if (!platform::HasProgramEnded()) {
        status = platform::EndProgram(status, platform::EndBudget(CompositionRoot::kEndBudget));
        if (ended) ended(status);
    }
    // The application object and the windows are gone; the libraries' statics are not yet.
    platform::CheckForLeaks();
    return status;
}
