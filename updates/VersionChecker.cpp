/*
 * Runs two timed checks for newer application versions and handles the notice that offers one.
 * Each timer handler reads its option and due date from GlobalInfo, compares versions when the
 * date has come, stores the next date and arms its own timer again. A version that passes the
 * filters goes to GlobalInfo::AddAvailableUpdate. The notice takes a separate path:
 * NewVersionDownload opens it through the NoticeSlot, and the window answers through
 * UpdateNotificationIsClosed, which moves the dates or leads on to the web address. Timers and
 * background tasks hold the checker weakly, so it has to be owned by a shared_ptr before Start
 * runs.
 */
#include "updates/VersionChecker.h"

#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/ApplicationSettings.h"
#include "model/ApplicationUpdate.h"
#include "model/ApplicationUpdateInfo.h"
#include "model/AvailableUpdate.h"
#include "model/Catalogue.h"
#include "model/OS.h"
#include "platform/dispatch/Queue.h"
#include "platform/system/WebAddress.h"
#include "service/FWServerData.h"
#include "updates/CheckerSupport.h"
#include "updates/FWChecker.h"

namespace {

using CheckerSupport::IsOnline;
using CheckerSupport::VersionText;

// Both handlers arm their timers again with this value. The due dates in GlobalInfo decide whether
// a tick does any comparing, so this only bounds how late a due check can start.
constexpr double kCriticalCheckInterval = 60.0;
// The normal schedule is first tested a second after the critical one.
constexpr double kFirstCheckInterval = 61.0;

using CheckerSupport::Text;

// One critical part is enough, and either pointer may be null. The notice type and the handling of
// the user's choice both use this test, so they agree about the same update.
bool IsCritical(const std::shared_ptr<ApplicationUpdate>& update,
                const std::shared_ptr<ApplicationUpdateInfo>& info) {
    return (update && update->IsCritical) || (info && info->IsCritical);
}

}  // namespace

// --- Creation

VersionChecker& VersionChecker::SharedInstance() {
    return CheckerSupport::ProcessInstance<VersionChecker>([] { return Create(nullptr); });
}

// The returned reference is dropped on purpose: the call matters for creating the checker, which
// arms the timers.
void VersionChecker::Run() { SharedInstance(); }

std::shared_ptr<VersionChecker> VersionChecker::Create(std::shared_ptr<FWServerData> service) {
    // The constructor is private, so make_shared cannot reach it. Start must come after the
    // shared_ptr exists, because weak_from_this is empty until then and the timers would never
    // find their checker.
    std::shared_ptr<VersionChecker> checker(new VersionChecker(std::move(service)));
    checker->Start();
    return checker;
}

// The notice slot is made here and not in Start, so wnd_ is set even when Start returns early and
// leaves both timers null.
VersionChecker::VersionChecker(std::shared_ptr<FWServerData> service)
    : service_(std::move(service)), wnd_(std::make_unique<CheckerSupport::NoticeSlot>()) {}

// Defined here because the header only declares CheckTimer and NoticeSlot, and a unique_ptr needs
// the complete type to delete its object.
VersionChecker::~VersionChecker() = default;

void VersionChecker::Start() {
    TraceScope trace("VersionChecker", "init");
    if (!IsOnline()) return;
    // The checker owns the timers, so a strong reference in their callbacks would be a cycle that
    // keeps the checker alive for good.
    std::weak_ptr<VersionChecker> weak = weak_from_this();
    checkCriticalTimer_ = std::make_unique<CheckerSupport::CheckTimer>([weak] {
        if (auto self = weak.lock()) self->_CheckCriticalTimer_Elapsed();
    });
    checkTimer_ = std::make_unique<CheckerSupport::CheckTimer>([weak] {
        if (auto self = weak.lock()) self->_CheckTimer_Elapsed();
    });
    checkCriticalTimer_->Arm(kCriticalCheckInterval);
    checkTimer_->Arm(kFirstCheckInterval);
}

std::shared_ptr<FWServerData> VersionChecker::Service() const { return CheckerSupport::ServiceOf(service_); }

void VersionChecker::SetUpdateNotificationFactory(UpdateNotificationFactory factory) {
    wnd_->SetFactory(std::move(factory));
}

bool VersionChecker::IsNoticeOpen() const { return wnd_->IsOpen(); }

// --- Schedules

void VersionChecker::_CheckTimer_Elapsed() {
    TraceScope trace("VersionChecker", "_CheckTimer_Elapsed");
    auto& info = GlobalInfo::SharedInstance();
    const std::int64_t option = info.SoftwareUpdateCheckOption();
    Logger::Debug("VersionChecker _CheckTimer_Elapsed(): SoftwareUpdateCheckOption = " +
                  std::to_string(option));
    if (option > 0) {
        // Without a stored date the tick only logs a warning. The date is moved after a check, so
        // this handler does not create a first one.
        const auto next = info.NextSoftwareUpdateCheckDate();
        if (!next) {
            Logger::Warn("VersionChecker _CheckTimer_Elapsed(): NextSoftwareUpdateCheckDate is null");
        } else {
            Logger::Debug("VersionChecker _CheckTimer_Elapsed(): NextSoftwareUpdateCheckDate = " +
                          GlobalDefinitions::DateText(next));
            if (CheckerSupport::IsDue(*next)) {
                Logger::Debug("VersionChecker _CheckTimer_Elapsed(): Call CompareVersions");
                CompareVersions();
                // The date moves whether or not a version was found; otherwise the same date would
                // still be due at the next tick. The option is read afresh, so a change made
                // during the comparison counts.
                const auto date = FWChecker::GetNextScheduledDate(info.SoftwareUpdateCheckOption());
                info.SetNextSoftwareUpdateCheckDate(date);
                Logger::Debug("VersionChecker _CheckTimer_Elapsed(): NextSoftwareUpdateCheckDate = " +
                              GlobalDefinitions::DateText(date));
            }
        }
    }
    // Arming comes last, so the next tick is counted from the end of this one, however long the
    // comparison took. The timer is null when Start returned early, and this public method can
    // still be called then.
    if (checkTimer_) checkTimer_->Arm(kCriticalCheckInterval);
}

void VersionChecker::_CheckCriticalTimer_Elapsed() {
    TraceScope trace("VersionChecker", "_CheckCriticalTimer_Elapsed");
    constexpr const char* kPrefix = "VersionChecker _CheckCriticalTimer_Elapsed(): ";
    auto& info = GlobalInfo::SharedInstance();
    const std::int64_t option = info.SoftwareUpdateCheckCriticalOption();
    Logger::Debug(std::string(kPrefix) + "SoftwareUpdateCheckCriticalOption = " + std::to_string(option));
    // A switched-off option and a missing date both end up as an empty value, so a single test
    // below covers them.
    const auto next = option > 0 ? info.NextSoftwareUpdateCheckCriticalDate() : std::nullopt;
    if (next) {
        Logger::Debug(std::string(kPrefix) +
                      "NextSoftwareUpdateCheckCriticalDate = " + GlobalDefinitions::DateText(next));
        if (CheckerSupport::IsDue(*next)) {
            Logger::Debug(std::string(kPrefix) + "Call CompareVersionsCritical()");
            const bool found = CompareVersionsCritical();
            // The service's settings replace both stored options before the next date is worked
            // out, so new intervals apply at once. When there are no settings, the stored options
            // stay as they were.
            if (const auto settings = Service()->CurrentApplicationSettings()) {
                info.SetSoftwareUpdateCheckCriticalOption(settings->SoftwareUpdateCheckCriticalOption);
                Logger::Debug(std::string(kPrefix) + "Set SoftwareUpdateCheckCriticalOption to " +
                              std::to_string(info.SoftwareUpdateCheckCriticalOption()));
                info.SetSoftwareUpdateNextCheckCriticalOption(
                    settings->SoftwareUpdateNextCheckCriticalOption);
                Logger::Debug(std::string(kPrefix) + "Set SoftwareUpdateNextCheckCriticalOption to " +
                              std::to_string(info.SoftwareUpdateNextCheckCriticalOption()));
            }
            if (found) Logger::Debug(std::string(kPrefix) + "Detected Critical Update!");
            // The outcome picks the interval. If the settings gave 600 as the check option and
            // 3600 as the next-check option, a find schedules with 3600 and no find with 600.
            const auto date =
                FWChecker::GetNextScheduledDate(found ? info.SoftwareUpdateNextCheckCriticalOption()
                                                      : info.SoftwareUpdateCheckCriticalOption());
            info.SetNextSoftwareUpdateCheckCriticalDate(date);
            Logger::Debug(std::string(kPrefix) + "Set NextSoftwareUpdateCheckCriticalDate to " +
                          GlobalDefinitions::DateText(date));
        }
    }
    if (checkCriticalTimer_) checkCriticalTimer_->Arm(kCriticalCheckInterval);
}

// --- Comparison

std::shared_ptr<ApplicationUpdate> VersionChecker::GetNewVersion(bool isCriticalRequired) {
    TraceScope trace("VersionChecker", "GetNewVersion");
    Logger::Debug("VersionChecker GetNewVersion(): isCriticalRequired = " +
                  Bool::ToString(isCriticalRequired));
    if (IsOnline()) {
        // The system record is asked for at every call and may be null, which ends in the same
        // null result as finding nothing.
        if (const auto system = Service()->CurrentOperatingSystem()) {
            UpdateList list;
            if (system->ApplicationUpdates) {
                // The list becomes a value, possibly an empty one, only if the system has an
                // update collection. Without one it stays unset, and the overload below returns
                // null at once.
                list.emplace();
                for (ApplicationUpdate* update : *system->ApplicationUpdates)
                    if (update != nullptr) list->push_back(HoldLinked(system, update));
            }
            if (auto found = GetNewVersion(list, isCriticalRequired)) {
                Logger::Debug("VersionChecker GetNewVersion(): return maxUpdate = " +
                              VersionText(found->VersionData()));
                return found;
            }
        } else {
            Logger::Warn("VersionChecker GetNewVersion(): currentOS is null");
        }
    }
    Logger::Debug("VersionChecker GetNewVersion(): return null");
    return nullptr;
}

std::shared_ptr<ApplicationUpdate> VersionChecker::GetNewVersion(const UpdateList& list,
                                                                 bool isCriticalRequired) {
    Logger::Debug("VersionChecker GetNewVersion(list): isCriticalRequired = " +
                  Bool::ToString(isCriticalRequired));
    if (!list) return nullptr;
    auto& info = GlobalInfo::SharedInstance();
    const bool allowDisabled = info.IsDisabledItemsAllowed();
    // The running version is the floor for every candidate, so an equal or older update is dropped
    // even when it is the only one listed.
    const auto running = info.ProductVersion();
    std::shared_ptr<ApplicationUpdate> maxUpdate;
    for (const auto& update : *list) {
        // A disabled update passes only while GlobalInfo allows disabled items. The critical
        // filter applies on top of that and never lets a disabled one through by itself.
        if (!update || !(update->IsEnabled || allowDisabled) || (isCriticalRequired && !update->IsCritical))
            continue;
        const auto version = update->VersionData();
        if (!Version::IsGreater(version, running)) continue;
        // The comparison is strict, so the first of equal versions is kept. With 2.0 running and
        // 1.9, 2.1, 2.3, 2.3 listed, 1.9 is skipped, 2.1 is taken, the first 2.3 replaces it and
        // the second does not.
        if (!maxUpdate || Version::IsGreater(version, maxUpdate->VersionData())) maxUpdate = update;
    }
    if (!maxUpdate) {
        Logger::Debug("VersionChecker GetNewVersion(list): return null");
        return nullptr;
    }
    Logger::Debug("VersionChecker GetNewVersion(list): return maxUpdate = " +
                  VersionText(maxUpdate->VersionData()));
    return maxUpdate;
}

void VersionChecker::CompareVersions() {
    TraceScope trace("VersionChecker", "CompareVersions");
    if (!IsOnline()) return;
    auto& info = GlobalInfo::SharedInstance();
    // Passing false lets critical updates through too, so the normal check can report the same
    // update as the critical one.
    if (const auto update = GetNewVersion(false)) {
        Logger::Debug("VersionChecker CompareVersions(): New version detected " +
                      VersionText(update->VersionData()));
        info.AddAvailableUpdate(update, false, false);
    } else if (info.SoftwareUpdateCheckOption() == 0) {
        // The tool tip appears only while the option is 0. The timer calls this method only with
        // an option above 0, so a scheduled check that finds nothing normally stays silent, as
        // does a menu check made while the schedule is on.
        Logger::Debug("VersionChecker CompareVersions(): Show LatestSoftwareIsAlreadyInstalled message");
        info.ShowToolTipMessage(Text(MessageType::LatestSoftwareIsAlreadyInstalled).Main);
    }
}

bool VersionChecker::CompareVersionsCritical() {
    TraceScope trace("VersionChecker", "CompareVersionsCritical");
    // Being offline and finding nothing both give false. The caller uses the result to choose the
    // next interval, and no message is shown here.
    const auto update = IsOnline() ? GetNewVersion(true) : nullptr;
    if (!update) {
        Logger::Debug("VersionChecker CompareVersionsCritical(): return false");
        return false;
    }
    Logger::Debug("VersionChecker CompareVersionsCritical(): New version critical detected " +
                  VersionText(update->VersionData()));
    GlobalInfo::SharedInstance().AddAvailableUpdate(update, false, false);
    Logger::Debug("VersionChecker CompareVersionsCritical(): return true");
    return true;
}

void VersionChecker::CompareVersionAsync() {
    TraceScope trace("VersionChecker", "CompareVersionAsync");
    std::weak_ptr<VersionChecker> weak = weak_from_this();
    // The task may run after the checker is gone, in which case it does nothing. The online test
    // is made inside the task, when the work starts.
    GlobalDefinitions::RunInBackground(0.0, [weak] {
        if (auto self = weak.lock(); self && IsOnline()) self->CompareVersions();
    });
}

// --- The update notice

void VersionChecker::NewVersionDownloadThread(
    const std::shared_ptr<ApplicationUpdate>& applicationUpdate,
    const std::shared_ptr<ApplicationUpdateInfo>& applicationUpdateInfo, bool isManually) {
    TraceScope trace("VersionChecker", "NewVersionDownloadThread");
    std::weak_ptr<VersionChecker> weak = weak_from_this();
    // Both update pointers are captured by value, so the objects stay alive until the background
    // task has used them.
    GlobalDefinitions::RunInBackground(0.0, [weak, applicationUpdate, applicationUpdateInfo, isManually] {
        if (auto self = weak.lock())
            self->NewVersionDownload(applicationUpdate, applicationUpdateInfo, isManually);
    });
}

void VersionChecker::NewVersionDownload(const std::shared_ptr<ApplicationUpdate>& applicationUpdate,
                                        const std::shared_ptr<ApplicationUpdateInfo>& applicationUpdateInfo,
                                        bool isManually) {
    TraceScope trace("VersionChecker", "NewVersionDownload");
    const auto type = IsCritical(applicationUpdate, applicationUpdateInfo)
                          ? AvailableUpdateType::ApplicationUpdateCritical
                          : AvailableUpdateType::ApplicationUpdate;
    const auto update =
        AvailableUpdate::initWithType(type, nullptr, applicationUpdate, applicationUpdateInfo);
    // The slot remembers this update object as the open notice, and UpdateNotificationIsClosed
    // must be given the same one to be accepted. Open can give no window, for example without a
    // factory, and then nothing is shown.
    if (auto window = wnd_->Open(update)) window->UpdateNotification(update, isManually, true);
}

void VersionChecker::UpdateNotificationIsClosed(const std::shared_ptr<AvailableUpdate>& update,
                                                const std::optional<std::string>& selected) {
    TraceScope trace("VersionChecker", "UpdateNotificationIsClosed");
    // A window may report its closing twice; only the first report of the open notice counts, so a
    // choice never opens the download twice.
    if (!update || !wnd_->Close(update)) {
        Logger::Debug("VersionChecker UpdateNotificationIsClosed(): not the open notice, ignored");
        return;
    }
    // A missing choice becomes empty text for the log and the reminder lookup only. The optional
    // itself is passed on below, so the download step can still tell that nothing was chosen.
    const std::string selection = selected.value_or("");
    Logger::Debug("VersionChecker UpdateNotificationIsClosed(): User selected " + selection);
    const auto& application = update->ApplicationUpdateData;
    const auto& applicationInfo = update->ApplicationUpdateInfoData;
    const bool critical = IsCritical(application, applicationInfo);
    // Only a choice that yields a reminder time changes the schedule; after other choices the
    // stored dates stay as they are.
    if (const auto reminder = CheckerSupport::ReminderSeconds(selection, critical)) {
        auto& info = GlobalInfo::SharedInstance();
        if (critical) {
            const auto date = FWChecker::GetNextScheduledDate(*reminder);
            info.SetNextSoftwareUpdateCheckCriticalDate(date);
            Logger::Debug("Set NextSoftwareUpdateCheckCriticalDate to " + GlobalDefinitions::DateText(date));
        }
        // The normal date moves for a critical update as well. The normal check accepts critical
        // updates, so it could otherwise bring the notice back before the reminder time.
        const auto date = FWChecker::GetNextScheduledDate(*reminder);
        info.SetNextSoftwareUpdateCheckDate(date);
        Logger::Debug("VersionChecker UpdateNotificationIsClosed(): Set NextSoftwareUpdateCheckDate to " +
                      GlobalDefinitions::DateText(date));
    }
    // Called for every accepted choice, reminders included; the method itself filters out all but
    // the download choice.
    NewVersionDownloadContinue(application, applicationInfo, selected);
}

void VersionChecker::NewVersionDownloadContinue(
    const std::shared_ptr<ApplicationUpdate>& applicationUpdate,
    const std::shared_ptr<ApplicationUpdateInfo>& applicationUpdateInfo,
    const std::optional<std::string>& result) {
    TraceScope trace("VersionChecker", "NewVersionDownloadContinue");
    if (!CheckerSupport::IsDownloadNow(result)) return;
    Logger::Debug("VersionChecker NewVersionDownload(): Download update now");
    std::string address;
    // The update takes precedence over the info object. If it is present but has no address, the
    // info object's address is not tried, and the empty text goes on to the address test.
    if (applicationUpdate) {
        address = applicationUpdate->URLApplicationUpdate.value_or("");
    } else if (applicationUpdateInfo) {
        address = applicationUpdateInfo->URLApplicationUpdate.value_or("");
    }
    auto& info = GlobalInfo::SharedInstance();
    const std::vector<std::string> ok{Text(MessageType::Yes).Main};
    // Only a web address goes to the desktop's opener: an address from the service must never start a
    // program or open a local file.
    if (!platform::system::IsWebAddress(address)) {
        Logger::Debug("VersionChecker NewVersionDownload(): show : UpdateLinkIsIncorrect");
        const auto& message = Text(MessageType::UpdateLinkIsIncorrect);
        info.ShowMessageBox(message.Title, message.Main, ok);
        return;
    }
    // Reached only with a web address that the system could not open. The message has the address
    // formatted into it, so the user still gets to see it.
    if (!platform::system::OpenWebAddress(address)) {
        Logger::Debug("VersionChecker NewVersionDownload(): Automatic download is not valid");
        const auto& message = Text(MessageType::AutomaticDownloadIsNotValid);
        info.ShowMessageBox(message.Title, Message::Format(message.Main, {address}), ok);
    }
}
