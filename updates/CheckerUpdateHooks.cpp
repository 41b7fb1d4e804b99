/*
 * Passes update requests from the service client on to the driver checker or the version checker.
 * Each call first turns the weak reference into a shared one, which keeps the checker alive until
 * the call returns; when that fails, the request ends there and the caller is not told.
 */
#include "updates/CheckerUpdateHooks.h"

#include "service/FWServerData.h"
#include "updates/DriverChecker.h"
#include "updates/VersionChecker.h"

CheckerUpdateHooks::CheckerUpdateHooks(std::weak_ptr<VersionChecker> versionChecker,
                                       std::weak_ptr<DriverChecker> driverChecker)
    : versionChecker_(std::move(versionChecker)), driverChecker_(std::move(driverChecker)) {}

void CheckerUpdateHooks::DownloadDriverPackageViaNotification(const std::shared_ptr<AvailableUpdate>& update,
                                                              bool isOpenManually) {
    if (auto checker = driverChecker_.lock())
        checker->DownloadDriverPackageViaNotification(update, isOpenManually);
}

void CheckerUpdateHooks::NewVersionDownloadThread(
    const std::shared_ptr<ApplicationUpdate>& applicationUpdate,
    const std::shared_ptr<ApplicationUpdateInfo>& applicationUpdateInfo, bool isManually) {
    if (auto checker = versionChecker_.lock())
        checker->NewVersionDownloadThread(applicationUpdate, applicationUpdateInfo, isManually);
}
