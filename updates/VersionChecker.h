#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updates/UpdateNotificationWindow.h"

class ApplicationUpdate;
class ApplicationUpdateInfo;
class AvailableUpdate;
class FWServerData;
namespace CheckerSupport {
class CheckTimer;
class NoticeSlot;
}  // namespace CheckerSupport

// Looks for newer versions of the application among the updates the service publishes for the
// running system, on two schedules tested once a minute: the normal one and the one for critical
// updates. A newer version goes to GlobalInfo::AddAvailableUpdate, which may ask this class to open the
// update notice; the user's choice there moves the dates or opens the update's web address. The
// timers run on the run loop of the thread that creates the checker, in the online edition only.
class VersionChecker : public std::enable_shared_from_this<VersionChecker> {
  public:
    using UpdateList = std::optional<std::vector<std::shared_ptr<ApplicationUpdate>>>;

    // The process's checker, created on first use (by the start-up, on the main thread).
    static VersionChecker& SharedInstance();
    static void Run();
    // A checker of its own for tests and tools; none uses the service client singleton.
    static std::shared_ptr<VersionChecker> Create(std::shared_ptr<FWServerData> service);
    ~VersionChecker();
    VersionChecker(const VersionChecker&) = delete;
    VersionChecker& operator=(const VersionChecker&) = delete;

    // The menu's check: CompareVersions on a background thread.
    void CompareVersionAsync();
    void _CheckTimer_Elapsed();
    void _CheckCriticalTimer_Elapsed();
    // The newest usable update of the running system newer than the application (critical only when
    // asked); of equal versions the first listed.
    std::shared_ptr<ApplicationUpdate> GetNewVersion(bool isCriticalRequired);
    std::shared_ptr<ApplicationUpdate> GetNewVersion(const UpdateList& list, bool isCriticalRequired);
    void CompareVersions();
    bool CompareVersionsCritical();

    // Opens the update notice from a background thread; returns at once.
    void NewVersionDownloadThread(const std::shared_ptr<ApplicationUpdate>& applicationUpdate,
                                  const std::shared_ptr<ApplicationUpdateInfo>& applicationUpdateInfo,
                                  bool isManually);
    void NewVersionDownload(const std::shared_ptr<ApplicationUpdate>& applicationUpdate,
                            const std::shared_ptr<ApplicationUpdateInfo>& applicationUpdateInfo,
                            bool isManually);
    void UpdateNotificationIsClosed(const std::shared_ptr<AvailableUpdate>& update,
                                    const std::optional<std::string>& selected);
    void NewVersionDownloadContinue(const std::shared_ptr<ApplicationUpdate>& applicationUpdate,
                                    const std::shared_ptr<ApplicationUpdateInfo>& applicationUpdateInfo,
                                    const std::optional<std::string>& result);

    bool IsNoticeOpen() const;
    // The update notice windows; without a factory no notice opens.
    void SetUpdateNotificationFactory(UpdateNotificationFactory factory);

  private:
    explicit VersionChecker(std::shared_ptr<FWServerData> service);
    void Start();
    std::shared_ptr<FWServerData> Service() const;

    std::shared_ptr<FWServerData> service_;
    std::unique_ptr<CheckerSupport::CheckTimer> checkTimer_;
    std::unique_ptr<CheckerSupport::CheckTimer> checkCriticalTimer_;

    std::unique_ptr<CheckerSupport::NoticeSlot> wnd_;
};
