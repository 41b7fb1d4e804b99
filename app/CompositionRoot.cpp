#include "app/CompositionRoot.h"

#include <algorithm>
#include <string>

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
    std::string running;  // what still runs at the end of the wait
    const auto wait = [&running](bool stopped, const char* what) {
        if (!stopped) running += running.empty() ? what : std::string(", ") + what;
    };
    wait(DeviceManager::SharedInstance().Shutdown(left()), "the update steps");
    // Requests under way are answered as failed before the work that waits for them is waited for.
    wait(platform::http::HttpClient::StopShared(left()), "the HTTP client");
    // The background jobs are asked to stop, and waited for with everything else on the queues: a job
    // may be waiting for the main thread, which serves its loop only while the queues end.
    GlobalDefinitions::BackgroundJobs().Stop(milliseconds(0));
    wait(platform::EndDispatch(deadline, [] { platform::RunLoop::Main().RunPending(); }), "the queues");
    wait(GlobalDefinitions::BackgroundJobs().Stop(milliseconds(0)), "the background jobs");
    const bool stopped = running.empty();
    if (!stopped)
        Logger::Warn("Application ends: background work still runs at the end of the wait: " + running);
    platform::log::Framework::Flush();
    return stopped;
}
