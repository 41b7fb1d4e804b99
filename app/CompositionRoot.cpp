/*
 * Describes how the long-lived services start, which of them the main window gets, and how they
 * stop. Starts() creates nothing itself: each entry fills members when the caller runs it, and
 * later entries read what earlier ones stored, so the list has to run in order and while this root
 * lives, as the lambdas hold `this`. HandTo() passes on whatever the members hold at that moment,
 * so it belongs after the starts. EndSteps() is static and goes through the shared instances
 * instead, so it needs no root.
 */
#include "app/CompositionRoot.h"

#include <string>

#include "app/NotificationsClass.h"
#include "app/PlatformBindings.h"
#include "device/DeviceManager.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/Logger.h"
#include "platform/dispatch/Jobs.h"
#include "platform/system/PrivilegedRunner.h"
#include "service/FWServerData.h"
#include "ui/dialogs/DialogWindows.h"
#include "ui/dialogs/UpdateNotificationViewController.h"
#include "ui/main/ViewController.h"
#include "updates/CheckerDeviceHooks.h"
#include "updates/CheckerUpdateHooks.h"
#include "updates/DriverChecker.h"
#include "updates/FWChecker.h"
#include "updates/VersionChecker.h"

std::vector<CompositionRoot::Start> CompositionRoot::Starts() {
    return {
        {"FWChecker", [this] { firmware_ = FWChecker::SharedInstance().shared_from_this(); }},
        {"FWServerData",
         [this] {
             service_ = FWServerData::SharedInstance().shared_from_this();
             devices_ = DeviceManager::SharedInstance().shared_from_this();
             // Reads firmware_, which the "FWChecker" entry has filled; run before it, the device
             // core would be bound to a null checker. The reloader stays null here because
             // drivers_ does not exist until the last checker's entry.
             devices_->Bind({.windows = std::make_shared<DialogWindows>(),
                             .checks = firmware_,
                             .reloader = nullptr,
                             .service = service_});
         }},
        {"VersionChecker",
         [this] {
             versions_ = VersionChecker::SharedInstance().shared_from_this();
             versions_->SetUpdateNotificationFactory(&UpdateNotificationViewController::CreateForChecker);
         }},
        {"DriverChecker",
         [this] {
             drivers_ = DriverChecker::Instance().shared_from_this();
             drivers_->SetUpdateNotificationFactory(&UpdateNotificationViewController::CreateForChecker);
             // Both checkers exist: the service's offers and the device core's driver requests reach them.
             service_->SetUpdateHooks(std::make_shared<CheckerUpdateHooks>(versions_, drivers_));
             // Fills in the reloader that Bind was given as null.
             devices_->SetDriverReloader(std::make_shared<DriverReloadHooks>(drivers_));
         }},
        {"NotificationsClass", [] { NotificationsClass::Run(); }},
    };
}

void CompositionRoot::HandTo(ViewController& window) const {
    window.SetFirmwareChecks(firmware_);
    window.SetVersionChecker(versions_);
}

platform::EndSteps CompositionRoot::EndSteps() {
    using std::chrono::milliseconds;
    platform::EndSteps steps;
    steps.first.push_back({"the update steps", [](milliseconds left) {
                               Logger::Info("Application ends: the services stop");
                               return DeviceManager::SharedInstance().Shutdown(left);
                           }});
    // An administrator's prompt still up goes with the application: answered later, it would restart
    // the driver host or install a driver with no one told. The end began: nothing acts on its failure.
    steps.first.push_back({"the administrator's prompt",
                           [](milliseconds left) { return platform::system::EndPrivilegedRuns(left); }});
    // A job may be waiting for the main thread, which serves its loop only while the queues end.
    steps.beforeQueues.emplace_back([] { GlobalDefinitions::BackgroundJobs().Stop(milliseconds(0)); });
    // The second Stop with a zero wait: the one in beforeQueues drops its result, this one returns
    // it as the outcome of the step.
    steps.last.push_back({"the background jobs", [](milliseconds) {
                              return GlobalDefinitions::BackgroundJobs().Stop(milliseconds(0));
                          }});
    // Listed behind the background jobs, which may still use the bindings until they have stopped.
    steps.last.push_back({"the bindings to the machine", [](milliseconds) {
                              UnbindPlatform();
                              return true;
                          }});
    steps.stillRunning = [](const std::string& running) {
        Logger::Warn("Application ends: background work still runs at the end of the wait: " + running);
    };
    return steps;
}
