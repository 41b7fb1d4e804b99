#include "app/CompositionRoot.h"

#include <algorithm>

#include "app/NotificationsClass.h"
#include "device/DeviceManager.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/Logger.h"
#include "platform/dispatch/End.h"
#include "platform/dispatch/Jobs.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/http/HttpClient.h"
#include "platform/log/LogFramework.h"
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
             devices_->SetDriverReloader(std::make_shared<DriverReloadHooks>(drivers_));
         }},
        {"NotificationsClass", [] { NotificationsClass::Run(); }},
    };
}

void CompositionRoot::HandTo(ViewController& window) const {
    window.SetFirmwareChecks(firmware_);
    window.SetVersionChecker(versions_);
}

bool CompositionRoot::Stop(std::chrono::milliseconds budget) {
    using std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    const auto left = [deadline] {
        return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                             deadline - std::chrono::steady_clock::now()));
    };
    Logger::Info("Application ends: the services stop");
    bool stopped = DeviceManager::SharedInstance().Shutdown(left());
    // Requests under way are answered as failed before the work that waits for them is waited for.
    stopped = platform::http::HttpClient::StopShared(left()) && stopped;
    stopped = GlobalDefinitions::BackgroundJobs().Stop(left()) && stopped;
    // Then the threads behind them all: the delayed work, the queues and their pool.
    // A task may be waiting for the main thread: it serves its loop meanwhile.
    stopped = platform::EndDispatch(deadline, [] { platform::RunLoop::Main().RunPending(); }) && stopped;
    if (!stopped) Logger::Warn("Application ends: background work still runs at the end of the wait");
    platform::log::Framework::Flush();
    return stopped;
}
