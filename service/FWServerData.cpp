// The singleton and its read cycle.
#include "service/FWServerData.h"

#include <utility>

#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/AvailableUpdate.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/http/HttpClient.h"
#include "platform/notify/NotificationCenter.h"
#include "service/ServiceTls.h"

namespace {

constexpr double kReadDelaySeconds = 25.0;
constexpr std::int64_t kCatalogueTimeout = 20;
constexpr std::int64_t kDeviceModelsTimeout = 30;
constexpr std::int64_t kLastUpdateAfterFailureTimeout = 10;
constexpr std::int64_t kLastUpdateTimeout = 100;
constexpr std::int64_t kDefaultDatabaseCheckTimeout = 300;
// Seconds until the next read after a failed read at start: these 20, or the 600 below when the
// service still named a usable update.
constexpr std::int64_t kRetryAfterFailure = 20;
constexpr std::int64_t kRetryAfterOffer = 600;
constexpr std::int64_t kLastUpdateCheckInterval = 1200;

// Empty for no update as well as for one without a version; IsUsableUpdate refuses an update on
// that empty text.
std::string VersionText(const std::shared_ptr<ApplicationUpdateInfo>& update) {
    const auto version = update ? update->VersionData() : nullptr;
    return version ? version->ToString() : std::string();
}

// The pending application updates: the listed entries of either application kind, in list order.
std::vector<std::shared_ptr<AvailableUpdate>> PendingApplicationUpdates() {
    std::vector<std::shared_ptr<AvailableUpdate>> pending;
    for (auto& update : GlobalInfo::SharedInstance().AvailableUpdates()) {
        const auto type = update->Type();
        if (type == AvailableUpdateType::ApplicationUpdate ||
            type == AvailableUpdateType::ApplicationUpdateCritical)
            pending.push_back(std::move(update));
    }
    return pending;
}

// Offer `update` when nothing is pending or when it is newer than the first pending update.
bool IsOffered(const std::vector<std::shared_ptr<AvailableUpdate>>& pending,
               const std::shared_ptr<ApplicationUpdateInfo>& update) {
    if (pending.empty()) return true;
    const auto& first = pending.front();
    // `update` must not be null here, so callers ask IsUsableUpdate first. Only a higher version
    // counts: with 2.1 pending, 2.2 is offered and another 2.1 is not.
    const auto offered = update->VersionData();
    if (first->ApplicationUpdateInfoData &&
        Version::IsLess(first->ApplicationUpdateInfoData->VersionData(), offered))
        return true;
    return first->ApplicationUpdateData &&
           Version::IsLess(first->ApplicationUpdateData->VersionData(), offered);
}

// An update the service offers: it must name where to get it and which version it is.
bool IsUsableUpdate(const std::shared_ptr<ApplicationUpdateInfo>& update) {
    return update && update->URLApplicationUpdate && !VersionText(update).empty();
}

std::string ProductName() { return GlobalInfo::SharedInstance().ProductName().value_or(""); }

}  // namespace

// --- Creation

FWServerData& FWServerData::SharedInstance() {
    static platform::OnceFlag once;
    // Never destroyed: reads and downloads on other threads may still be under way at exit.
    static std::shared_ptr<FWServerData>* instance = nullptr;
    platform::DispatchOnce(once, [] {
        // The shared pointer has to own the object before Start, which takes weak and shared
        // references to it. GlobalInfo gets the object before Start queues the first read.
        instance = new std::shared_ptr<FWServerData>(new FWServerData());
        // The object itself, never something that asks for the singleton again.
        GlobalInfo::SharedInstance().SetUpdateServices(*instance);
        (*instance)->Start();
    });
    return **instance;
}

void FWServerData::Run() { SharedInstance(); }

std::shared_ptr<FWServerData> FWServerData::Create(bool startCycle) {
    std::shared_ptr<FWServerData> client(new FWServerData());
    if (startCycle) client->Start();
    return client;
}

FWServerData::FWServerData() { ServiceTls::Install(platform::http::HttpClient::Shared()); }

// Queued background work holds a strong reference, so this runs only after such work has let go,
// possibly on a background thread.
FWServerData::~FWServerData() {
    std::lock_guard lock(timersMutex_);
    databaseCheckTimer_.reset();
    databaseReadDelayTimer_.reset();
}

// Needs an object that a shared_ptr already owns, so the constructor cannot call it:
// shared_from_this would throw. The delay timer starts before the read is queued, so its 25
// seconds cover the whole first read. The `true` marks the read at start, the one that may show
// why reading failed.
void FWServerData::Start() {
    std::weak_ptr<FWServerData> weak = weak_from_this();
    {
        std::lock_guard lock(timersMutex_);
        databaseReadDelayTimer_ = std::make_unique<platform::Timer>(
            platform::RunLoop::Main(), platform::Seconds(kReadDelaySeconds), false, [weak] {
                if (auto self = weak.lock()) self->DatabaseReadDelayTimer_Elapsed();
            });
        databaseReadDelayTimer_->Start();
    }
    InBackground([](FWServerData& self) {
        self.CheckUserId();
        self.ReadDatabase(true);
    });
}

void FWServerData::InBackground(std::function<void(FWServerData&)> work) {
    // Counted before queueing, so work that still waits for a thread is active too.
    ++activeWork_;
    GlobalDefinitions::RunInBackground(0.0, [self = shared_from_this(), work = std::move(work)] {
        work(*self);
        --self->activeWork_;
    });
}

// Returns a token for one request. Its pointer is null, yet the deleter runs when the last copy
// goes and lowers the count, so testing the token for null tells nothing.
std::shared_ptr<void> FWServerData::OnTheNetwork() {
    ++activeWork_;
    // Weak, as the completions hold the client: a request on the network never keeps it alive.
    return {nullptr, [weak = weak_from_this()](void*) {
                if (const auto self = weak.lock()) --self->activeWork_;
            }};
}

// --- Hooks

void FWServerData::SetDeviceHooks(std::shared_ptr<ServiceDeviceHooks> hooks) {
    bool scan = false;
    std::optional<std::vector<VendorProductPair>> pairs;
    {
        std::lock_guard lock(hooksMutex_);
        deviceHooks_ = hooks;
        if (hooks) {
            scan = std::exchange(isUSBScanPending_, false);
            pairs = std::exchange(pendingPairs_, std::nullopt);
        }
    }
    if (pairs) hooks->SetVendorProductArray(*pairs);
    if (scan) StartUSBScan();
}

void FWServerData::SetUpdateHooks(std::shared_ptr<ServiceUpdateHooks> hooks) {
    std::lock_guard lock(hooksMutex_);
    updateHooks_ = std::move(hooks);
}

std::shared_ptr<ServiceDeviceHooks> FWServerData::DeviceHooks() const {
    std::lock_guard lock(hooksMutex_);
    return deviceHooks_;
}

std::shared_ptr<ServiceUpdateHooks> FWServerData::UpdateHooks() const {
    std::lock_guard lock(hooksMutex_);
    return updateHooks_;
}

// Without update hooks the request is dropped; unlike the USB scan and the pairs, it is not kept
// for later.
void FWServerData::DownloadDriverPackageViaNotification(const std::shared_ptr<AvailableUpdate>& update,
                                                        bool isOpenManually) {
    if (auto hooks = UpdateHooks()) hooks->DownloadDriverPackageViaNotification(update, isOpenManually);
}

void FWServerData::NewVersionDownloadThread(
    const std::shared_ptr<ApplicationUpdate>& applicationUpdate,
    const std::shared_ptr<ApplicationUpdateInfo>& applicationUpdateInfo, bool isManually) {
    if (auto hooks = UpdateHooks())
        hooks->NewVersionDownloadThread(applicationUpdate, applicationUpdateInfo, isManually);
}

void FWServerData::StartUSBScan() {
    auto hooks = DeviceHooks();
    if (!hooks) {
        std::lock_guard lock(hooksMutex_);
        // Asked again under the lock, since hooks may have been set after the first look. Without
        // this the scan could be marked pending just after SetDeviceHooks had checked the mark,
        // and would then not start.
        if (!deviceHooks_) {
            isUSBScanPending_ = true;
            return;
        }
        hooks = deviceHooks_;
    }
    // The scan keeps its global-queue thread for the rest of the program's life.
    GlobalDefinitions::RunInBackground(0.0, [hooks] { hooks->DetectUSB(); });
}

// Only the newest list waits for the hooks; a later one replaces it. The hook itself is called
// after the lock is released.
void FWServerData::PublishVendorProducts(std::vector<VendorProductPair> pairs) {
    std::shared_ptr<ServiceDeviceHooks> hooks;
    {
        std::lock_guard lock(hooksMutex_);
        hooks = deviceHooks_;
        if (!hooks) {
            pendingPairs_ = std::move(pairs);
            return;
        }
    }
    hooks->SetVendorProductArray(pairs);
}

// --- Timers

std::optional<platform::Duration> FWServerData::DatabaseCheckInterval() const {
    std::lock_guard lock(timersMutex_);
    // Absent until the first read has ended, as the timer is armed only then.
    if (!databaseCheckTimer_) return std::nullopt;
    return databaseCheckTimer_->Interval();
}

void FWServerData::ArmDatabaseCheckTimer() {
    std::int64_t seconds = GlobalInfo::SharedInstance().DatabaseCheckTimeout();
    // An unset or negative timeout becomes 300 seconds, so the timer never gets an interval of no
    // time.
    if (seconds <= 0) seconds = kDefaultDatabaseCheckTimeout;
    std::weak_ptr<FWServerData> weak = weak_from_this();
    auto timer = std::make_unique<platform::Timer>(
        platform::RunLoop::Main(), platform::Seconds(static_cast<double>(seconds)), false, [weak] {
            if (auto self = weak.lock()) self->DatabaseCheckTimer_Elapsed();
        });
    timer->Start();
    std::lock_guard lock(timersMutex_);
    // The previous timer ends up in `timer`, which was declared before the lock and so is
    // destroyed after the mutex is free.
    databaseCheckTimer_.swap(timer);
}

void FWServerData::DatabaseCheckTimer_Elapsed() {
    // The timer fires on the main run loop, and the read, which may wait and even sleep, must not
    // hold that up.
    InBackground([](FWServerData& self) { self.ReadDatabase(false); });
}

void FWServerData::DatabaseReadDelayTimer_Elapsed() {
    TraceScope trace("FWServerData", "_DatabaseReadDelayTimer_Elapsed");
    if (!IsLinked() && !isDatabaseErrorDisplayed_ && !isDatabaseSuccessfulDisplayed_) {
        // Remembered so that a later successful read tells the user that the connection is back.
        isDatabaseDelayDisplayed_ = true;
        Logger::Debug("FWServerData _DatabaseReadDelayTimer_Elapsed(): Show DatabaseReadDelay message");
        ShowBanner(MessageType::DatabaseReadDelay);
    }
}

void FWServerData::ShowWhyUnread(CatalogueReach why) const {
    auto& info = GlobalInfo::SharedInstance();
    // What the user can mend: the settings in use are not the user's, or the service is not trusted. Only
    // otherwise is it the connection.
    if (const auto copy = info.ConfigKeptAside()) {
        Logger::Debug("FWServerData ReadDatabase(): Show ConfigFileSetAside message");
        info.ShowToolTipMessage(Message::Format(
            Language::Instance().GetMessage(MessageType::ConfigFileSetAside).Main, {ProductName(), *copy}));
    } else if (why == CatalogueReach::Untrusted) {
        Logger::Debug("FWServerData ReadDatabase(): Show ServiceNotTrusted message");
        ShowBanner(MessageType::ServiceNotTrusted);
    } else if (why == CatalogueReach::SentElsewhere) {
        Logger::Debug("FWServerData ReadDatabase(): Show ServiceSentElsewhere message");
        ShowBanner(MessageType::ServiceSentElsewhere);
    } else {
        Logger::Debug("FWServerData ReadDatabase(): Show NoInternetConnection message");
        ShowBanner(MessageType::NoInternetConnection);
        info.ShowToolTipMessage(Language::Instance().GetMessage(MessageType::NoInternetConnection).MainPart);
    }
}

void FWServerData::ShowBanner(MessageType type) const {
    const auto& message = Language::Instance().GetMessage(type);
    GlobalInfo::SharedInstance().ShowToolTipMessage(Message::Format(message.Main, {ProductName()}));
}

// --- The read cycle

bool FWServerData::IsLinked() const {
    // A failed read publishes nothing, so a catalogue linked earlier keeps this true.
    const auto catalogue = published_.Current();
    return !catalogue->Records<DeviceModel>().empty() || !catalogue->Records<OS>().empty();
}

// Once a catalogue is linked the answer is Read, even when later reads fail; the stored reason
// counts only before that.
CatalogueReach FWServerData::Reach() const {
    if (IsLinked()) return CatalogueReach::Read;
    return unlinkedReach_.load();
}

void FWServerData::PostReachChanged() {
    platform::NotificationCenter::Default().Post(kReachChangedNotification, {}, this);
}

// One whole read: clear the lists, fetch the groups, check them, link or report, release the
// lists, arm the timer. It runs on a background thread. `flag` is true for the read at start and
// false for those the timer begins.
void FWServerData::ReadDatabase(bool flag) {
    Logger::Info("PROGRAM ACTION: Update database");
    isReadDatabaseInProgress_ = true;
    ServiceTls::Install(platform::http::HttpClient::Shared());
    {
        std::lock_guard lock(listsMutex_);
        // The button texts stay until their answer replaces them.
        auto buttonTexts = std::move(lists_.talvoButtonChineseDto);
        lists_ = CatalogueLists();
        lists_.talvoButtonChineseDto = std::move(buttonTexts);
        lastUpdate_ = nullptr;
    }

    // Fetched in this order, and the first group that fails ends the read, so later addresses are
    // not asked.
    const std::vector<std::pair<std::vector<std::string>, std::int64_t>> groups = {
        {{GetAdkDtoAddress(), GetAdkVersionIntervalsDtoAddress()}, kCatalogueTimeout},
        {{GetApplicationSettingsDtoAddress(), GetApplicationUpdateDtoAddress()}, kCatalogueTimeout},
        {{GetCoreConfigurationsDtoAddress(), GetTalvoButtonDtoAddress(), GetTalvoButtonChineseDtoAddress()},
         kCatalogueTimeout},
        {{GetDeviceOptionBasedOnClientTypeDtoAddress(), GetDeviceOptionChineseDtoAddress(),
          GetDFUHelpDocumentChineseAddressDto()},
         kCatalogueTimeout},
        {{GetDeviceSettingsDtoAddress(), GetDriverDtoAddress()}, kCatalogueTimeout},
        {{GetFirmwareBasedOnClientTypeDtoAddress(), GetOSDtoAddress(), GetExternalFlashFirmwareDto()},
         kCatalogueTimeout},
        {{GetDeviceModelsDtoAddress()}, kDeviceModelsTimeout},
    };
    bool succeeded = true;
    // This value stays when each group succeeds but one of the lists needed below is empty; such a
    // read is then reported as Unreachable.
    CatalogueReach failure = CatalogueReach::Unreachable;
    for (const auto& [addresses, timeout] : groups) {
        if (!GetDto(addresses, std::nullopt, timeout, HttpMethod::GET, failure)) {
            succeeded = false;
            break;
        }
    }
    if (succeeded) {
        const auto lists = Lists();
        // Only these five lists are required. Others, such as systems or application settings, may
        // be empty; GetCurrentApplicationSettings then falls back to its default set.
        succeeded = !lists.adksDto.empty() && !lists.adkVersionIntervalsDto.empty() &&
                    !lists.coreConfigurationsDto.empty() && !lists.deviceModelsDto.empty() &&
                    !lists.deviceSettingsDto.empty();
    }
    if (succeeded) {
        ReadSucceeded(flag);
    } else {
        ReadFailed(flag, failure);
    }

    {
        // Has to come after ReadSucceeded or ReadFailed, which still use the lists and the last
        // update.
        std::lock_guard lock(listsMutex_);
        // The Chinese texts, help documents and flash parts keep what this read brought.
        CatalogueLists kept;
        kept.talvoButtonChineseDto = std::move(lists_.talvoButtonChineseDto);
        kept.deviceOptionChineseDto = std::move(lists_.deviceOptionChineseDto);
        kept.dFUHelpDocumentChineseDto = std::move(lists_.dFUHelpDocumentChineseDto);
        kept.externalFlashFirmwareDto = std::move(lists_.externalFlashFirmwareDto);
        std::swap(lists_, kept);
        lastUpdate_ = nullptr;
    }
    isReadDatabaseInProgress_ = false;
    std::weak_ptr<FWServerData> weak = weak_from_this();
    // Armed after failed reads too, and only now, so the pause counts from the end of this read
    // and uses a timeout that the read may have changed. The count rises after the timer is armed,
    // so whoever sees the new count finds the timer in place.
    platform::MainQueue().Async([weak] {
        if (auto self = weak.lock()) {
            self->ArmDatabaseCheckTimer();
            ++self->completedReads_;
        }
    });
}

void FWServerData::ReadSucceeded(bool flag) {
    Logger::Debug("FWServerData ReadDatabase(): Data read successful");
    auto& info = GlobalInfo::SharedInstance();
    // The first link-up. Linking also publishes the vendor and product pairs, so it precedes the
    // scan. The scan is started only in this branch because it keeps its thread for good.
    if (!IsLinked()) {
        UpdateDatabaseCollections();
        PostReachChanged();
        StartUSBScan();
        // Shown once, and only to a user who was told of a failure or a delay before.
        if ((isDatabaseErrorDisplayed_ || isDatabaseDelayDisplayed_) && !isDatabaseSuccessfulDisplayed_) {
            Logger::Debug("FWServerData ReadDatabase(): Show InternetConnectionRestored message");
            isDatabaseSuccessfulDisplayed_ = true;
            ShowBanner(MessageType::InternetConnectionRestored);
        }
    } else {
        const auto hooks = DeviceHooks();
        const bool anyHeadset = hooks && hooks->IsAnyHeadsetListed();
        // While the updater window is open or a headset is listed, the published catalogue stays
        // and this read's lists are dropped; a later read tries again.
        if (!info.IsUpdaterFormOpened() && !anyHeadset) UpdateDatabaseCollections();
    }
    UpdateUserStatisticsAsync();
    if (!GetCurrentOS()) ShowBanner(MessageType::OSIsNotSupported);
    // Only the read at start asks, and not after the user has declined such an offer.
    if (flag && !info.UserForbidAppUpdate()) CheckIfApplicationUpdateAvailable();
}

void FWServerData::ReadFailed(bool flag, CatalogueReach why) {
    Logger::Error("FWServerData ReadDatabase():  Failed!");
    // Observers hear of a failure only when its reason differs from the last one and nothing is
    // linked yet.
    if (unlinkedReach_.exchange(why) != why && !IsLinked()) PostReachChanged();
    auto& info = GlobalInfo::SharedInstance();
    const auto due = info.NextLastUpdateCheckDate();
    const auto now = platform::WallNow();
    const auto pending = PendingApplicationUpdates();
    std::int64_t candidate = kRetryAfterFailure;
    bool accepted = false;
    // The service is asked for a newer program at start, when no update is pending, or when the
    // next check is due. A timer read with an update pending and the check due in ten minutes
    // skips the question.
    if (flag || pending.empty() || !due || *due <= now) {
        GetDto(std::nullopt, std::vector<std::string>{GetLastUpdateDtoAddress()},
               kLastUpdateAfterFailureTimeout, HttpMethod::GET);
        const auto update = lastUpdate();
        if (IsUsableUpdate(update)) {
            Logger::Debug("FWServerData ReadDatabase(): update is not null, version = " +
                          VersionText(update));
            // Set for any usable update, whether or not it is offered or accepted; it takes effect
            // only in the block for the read at start below.
            candidate = kRetryAfterOffer;
            if (IsOffered(pending, update)) accepted = OfferUpdate(update, false, "ReadDatabase");
        }
        // Now plus 1200 s, the firmware checker's schedule for the next question.
        info.SetNextLastUpdateCheckDate(platform::WallNow() + std::chrono::seconds(kLastUpdateCheckInterval));
    }
    if (flag && !isDatabaseErrorDisplayed_) {
        // After a yes, the reason for the failure is held back for 20 seconds. This blocks the
        // background thread, so the check timer is armed later as well.
        if (accepted) platform::SleepFor(platform::Seconds(20.0));
        isDatabaseErrorDisplayed_ = true;
        info.SetDatabaseCheckTimeout(candidate);
        ShowWhyUnread(why);
    }
    info.RefreshNotifyMenu();
}

// Shows the offer box and records the answer; true when the user accepted. A box the user did not
// answer (the program ended) records nothing, so the offer comes again at the next start.
bool FWServerData::OfferUpdate(const std::shared_ptr<ApplicationUpdateInfo>& update, bool forbidOnNo,
                               const char* method) {
    auto& info = GlobalInfo::SharedInstance();
    const auto& language = Language::Instance();
    const auto& offer = language.GetMessage(MessageType::NewProductVersionForDatabaseAvailable);
    const auto answer =
        info.AskMessageBox(Message::Format(offer.Title, {ProductName(), VersionText(update)}), offer.Main,
                           std::vector<std::string>{language.GetMessage(MessageType::Yes).Main,
                                                    language.GetMessage(MessageType::No).Main});
    const std::string prefix = std::string("FWServerData ") + method + "(): ";
    if (!answer) {
        Logger::Warn(prefix + "the offer was not answered, nothing recorded");
        return false;
    }
    // 1000 is the answer taken as Yes, the first button in the list; any other answer counts as
    // No. The two flags passed on are swapped between the cases.
    if (*answer == 1000) {
        Logger::Debug(prefix + "Yes install new version");
        info.AddAvailableUpdate(update, true, false);
        return true;
    }
    info.AddAvailableUpdate(update, false, true);
    // Set only for the offer after a successful read. ReadSucceeded tests it, so a No there also
    // stops the question at later starts if the value is kept.
    if (forbidOnNo) info.SetUserForbidAppUpdate(true);
    Logger::Debug(prefix + "No install new version");
    return false;
}

// Asks for the latest version and offers it if it is usable and newer than the first pending
// update. The pending list is taken before the request, and the request fills what lastUpdate
// returns, so the two steps cannot be swapped with the read of the result.
void FWServerData::CheckIfApplicationUpdateAvailable() {
    const auto pending = PendingApplicationUpdates();
    GetDto(std::nullopt, std::vector<std::string>{GetLastUpdateDtoAddress()}, kLastUpdateTimeout,
           HttpMethod::GET);
    const auto update = lastUpdate();
    if (!IsUsableUpdate(update)) return;
    Logger::Debug("FWServerData CheckIfApplicationUpdateAvailable(): update is not null, version = " +
                  VersionText(update));
    if (!IsOffered(pending, update)) {
        Logger::Debug("FWServerData CheckIfApplicationUpdateAvailable(): update is null");
        return;
    }
    OfferUpdate(update, true, "CheckIfApplicationUpdateAvailable");
}
