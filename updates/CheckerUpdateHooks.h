#pragma once

#include <memory>

#include "service/FWServerHooks.h"

class DriverChecker;
class VersionChecker;

// What the list of available updates asks of the checkers, handed to the service client
// (FWServerData::SetUpdateHooks), which GlobalInfo reaches through its update services. The hooks
// hold the checkers weakly: an offer that arrives after a checker is gone is dropped.
class CheckerUpdateHooks final : public ServiceUpdateHooks {
  public:
    CheckerUpdateHooks(std::weak_ptr<VersionChecker> versionChecker,
                       std::weak_ptr<DriverChecker> driverChecker);

    void DownloadDriverPackageViaNotification(const std::shared_ptr<AvailableUpdate>& update,
                                              bool isOpenManually) override;
    void NewVersionDownloadThread(const std::shared_ptr<ApplicationUpdate>& applicationUpdate,
                                  const std::shared_ptr<ApplicationUpdateInfo>& applicationUpdateInfo,
                                  bool isManually) override;

  private:
    std::weak_ptr<VersionChecker> versionChecker_;
    std::weak_ptr<DriverChecker> driverChecker_;
};
