#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/UserAnnouncer.h"
#include "model/Catalogue.h"
#include "model/FirmwareContent.h"
#include "platform/dispatch/Clock.h"
#include "service/FWServerHooks.h"
#include "service/StatisticsDevice.h"

namespace platform {
class Timer;
}
enum class MessageType : std::uint8_t;

// What the client has of the service's catalogue, as the windows tell it. No headset is looked for
// before a catalogue is read.
enum class CatalogueReach {
    Loading,        // none yet, and no read has failed: the first is under way
    Unreachable,    // none yet, and the last read failed
    Untrusted,      // none yet, and the last read failed: the service's certificate is not trusted
    SentElsewhere,  // none yet, and the last read failed: the service sent it on to where it is not followed
    Read,           // one is linked
};

// The one client of the device storage service. It reads the whole catalogue at start and then on a
// timer, links each successful read into a catalogue snapshot published in one swap, applies the
// service's settings, downloads firmware images and driver archives, and reports the user id and
// statistics. Every request goes through the shared HTTP client; answers are mapped on its queue.
//
// The singleton serves the application; Create() makes independent clients for tests and tools.
// FWServerData is also the service half of the available-update services of GlobalInfo: the
// singleton registers itself there, and passes the update checkers' half on to its update hooks.
class FWServerData final : public AvailableUpdateServices, public std::enable_shared_from_this<FWServerData> {
  public:
    enum class HttpMethod { GET, PUT };
    using AddressList = std::optional<std::vector<std::string>>;
    // Judges downloaded firmware images (their CRCs); false fails the download.
    using ContentCheck = std::function<bool(const FirmwareContent& content)>;

    // --- Creation.

    // Created on first use: registers itself with GlobalInfo and starts the read cycle.
    static FWServerData& SharedInstance();
    // Makes sure the singleton exists.
    static void Run();
    // A client of its own. With `startCycle` it starts what the singleton starts: the user-id
    // registration and the first read in the background, and the 25 s slow-read timer.
    static std::shared_ptr<FWServerData> Create(bool startCycle);
    ~FWServerData() override;
    FWServerData(const FWServerData&) = delete;
    FWServerData& operator=(const FWServerData&) = delete;

    // Binding the layers above. A USB scan or a vendor/product list asked for before the device
    // hooks are bound is handed over when they are.
    void SetDeviceHooks(std::shared_ptr<ServiceDeviceHooks> hooks);
    void SetUpdateHooks(std::shared_ptr<ServiceUpdateHooks> hooks);

    // --- The working collections: the snapshot published by the last link-up.

    std::shared_ptr<Catalogue> CurrentCatalogue() const;
    std::vector<std::shared_ptr<DeviceModel>> DeviceModels() const;
    std::vector<std::shared_ptr<OS>> OSVersions() const;

    // --- The record lists of the read under way, each replaced whole by its operation's answer.

    CatalogueLists Lists() const;
    void SetLists(CatalogueLists lists);
    std::shared_ptr<ApplicationUpdateInfo> lastUpdate() const;
    void SetLastUpdate(std::shared_ptr<ApplicationUpdateInfo> update);

    // --- State of the read cycle.

    // Posted, with the client as its object, on the read's thread each time Reach() changes.
    static constexpr const char* kReachChangedNotification = "CatalogueReachChangedNotification";
    CatalogueReach Reach() const;
    bool isReadDatabaseInProgress() const { return isReadDatabaseInProgress_.load(); }
    bool isDatabaseErrorDisplayed() const { return isDatabaseErrorDisplayed_.load(); }
    bool isDatabaseSuccessfulDisplayed() const { return isDatabaseSuccessfulDisplayed_.load(); }
    bool isDatabaseDelayDisplayed() const { return isDatabaseDelayDisplayed_.load(); }
    // Reads that have ended, successful or not, and armed the re-read timer.
    int CompletedReads() const { return completedReads_.load(); }
    // The interval of the armed re-read timer; none before the first read has ended.
    std::optional<platform::Duration> DatabaseCheckInterval() const;
    // Background work of this client under way (reads, registrations, statistics), and its requests on
    // the network, whose answers its waits on the clock wait for.
    int ActiveWork() const { return activeWork_.load(); }

    // --- Addresses: the part of a request URL after the server address, from the current settings.

    // "/<edition>/<version>/OSX/<major>/<minor>"
    std::string DtoString() const;
    std::string UpdateUserIdDtoAddress() const;
    std::string GetAdkDtoAddress() const;
    std::string GetAdkVersionIntervalsDtoAddress() const;
    std::string GetApplicationSettingsDtoAddress() const;
    std::string GetApplicationUpdateDtoAddress() const;
    std::string GetCoreConfigurationsDtoAddress() const;
    std::string GetDeviceModelsDtoAddress() const;
    std::string GetDeviceSettingsDtoAddress() const;
    std::string GetDriverDtoAddress() const;
    std::string GetFirmwareDtoAddress() const;
    std::string GetOSDtoAddress() const;
    std::string GetTalvoButtonDtoAddress() const;
    std::string GetTalvoButtonChineseDtoAddress() const;
    std::string GetDeviceOptionDtoAddress() const;
    std::string GetLastUpdateDtoAddress() const;
    std::string GetFirmwareDfuContentDtoAddress() const;
    std::string GetFirmwareDfuEFContentDtoAddress() const;
    std::string GetDriverContentDtoAddress() const;
    std::string GetDeviceOptionChineseDtoAddress() const;
    std::string GetDFUHelpDocumentChineseAddressDto() const;
    std::string GetExternalFlashFirmwareDto() const;
    std::string UpdateStatisticsDtoAddress() const;
    std::string UpdateUserStatisticsDtoAddress() const;
    std::string UpdateDeviceStatisticsDtoAddress() const;
    std::string UpdateFirmwareStatisticsDtoAddress() const;
    std::string UpdateMACAddressStatisticsDtoAddress() const;
    std::string GetFirmwareBasedOnClientTypeDtoAddress() const;
    std::string GetDeviceOptionBasedOnClientTypeDtoAddress() const;

    // --- The running system's records.

    // The published operating system of the running version; none before the first link-up or when
    // the service lists no such system.
    std::shared_ptr<OS> CurrentOperatingSystem() override;
    std::shared_ptr<OS> GetCurrentOS() const;
    // The settings that fit this edition and version; a new built-in default set when none does.
    std::shared_ptr<ApplicationSettings> CurrentApplicationSettings() const;
    std::shared_ptr<ApplicationSettings> GetCurrentApplicationSettings() const;
    DisplayUpdatesNotificationsOptions DisplayUpdatesNotificationsOption() override;
    // The update checkers' offers, passed on to the update hooks.
    void DownloadDriverPackageViaNotification(const std::shared_ptr<AvailableUpdate>& update,
                                              bool isOpenManually) override;
    void NewVersionDownloadThread(const std::shared_ptr<ApplicationUpdate>& applicationUpdate,
                                  const std::shared_ptr<ApplicationUpdateInfo>& applicationUpdateInfo,
                                  bool isManually) override;

    // --- The read cycle.

    // The timer handlers: the re-read, and the slow-first-read banner 25 s after start.
    void DatabaseCheckTimer_Elapsed();
    void DatabaseReadDelayTimer_Elapsed();
    // One full read; `flag` is true for the first read only (start-up messages, the update offer).
    // Blocks its thread for the whole read; never run it on the main thread.
    void ReadDatabase(bool flag);

    // --- The request engine.

    // Sends every address of both lists at once (blanks as "%20") and waits up to `timeoutSeconds` on
    // the clock. True when every request completed in time with a 2xx answer and, for GET, a text
    // answer; each GET answer is mapped into its list. An answer that arrives after the time-out is
    // dropped. Blocks its caller; never call it on the HTTP client's queue.
    bool GetDto(const AddressList& first, const AddressList& second, std::int64_t timeoutSeconds,
                HttpMethod method);
    // The same; when it fails, `failure` says why as the windows tell it: Untrusted, SentElsewhere (any
    // request refused so), else Unreachable.
    bool GetDto(const AddressList& first, const AddressList& second, std::int64_t timeoutSeconds,
                HttpMethod method, CatalogueReach& failure);
    // Maps one normalised answer into the list of the operation its URL names.
    void SaveDtoResult(const std::string& address, const std::optional<std::string>& jsonString);
    // The service wraps every result in a one-member object: the member's value as text.
    static std::string GetJSONText(const std::optional<std::string>& text);

    // --- Link-up and settings.

    // Links the record lists into a new snapshot, publishes it and applies the settings.
    void UpdateDatabaseCollections();
    void UpdateSettings();
    // Asks for the last application update and offers it when it is newer than the pending one.
    void CheckIfApplicationUpdateAvailable();

    // --- Content downloads and the device-model lookup.

    // The images of `firmware`, or none; waits up to 60 s. With `check`, images it rejects fail the
    // download too.
    std::shared_ptr<FirmwareContent> GetFirmwareContent(const std::shared_ptr<Firmware>& firmware,
                                                        bool isDisplayErrorIfFail,
                                                        const ContentCheck& check = nullptr);
    // The archive of `driver`, or none; waits up to 60 s.
    SharedBytes GetDriverContent(const std::shared_ptr<Driver>& driver);
    // The first usable published model with this released name and a core configuration of these ids.
    std::shared_ptr<DeviceModel> GetDeviceModel(const std::optional<std::string>& deviceName,
                                                std::int64_t vendorId, std::int64_t productId) const;

    // --- User id and statistics. Each value travels as one percent-encoded path segment.

    void UpdateStatistics(const std::shared_ptr<CoreConfiguration>& device,
                          const std::optional<std::string>& oldVersion,
                          const std::optional<std::string>& newVersion);
    void CheckUserId();
    void UpdateUserStatisticsAsync();
    void UpdateDeviceStatisticsAsync(const std::shared_ptr<StatisticsDevice>& device,
                                     bool isSetCollectedFlag = true);
    void UpdateFirmwareStatisticsAsync(const std::optional<std::string>& device, std::int64_t deviceModelId,
                                       const std::optional<std::string>& oldVersion,
                                       const std::optional<std::string>& newVersion);
    void UpdateMACAddressStatisticsAsync(const std::optional<std::string>& mac,
                                         const std::optional<std::string>& deviceProductName);

  private:
    struct RequestAddresses;
    FWServerData();
    void Start();
    // Runs `work` on the global default queue, counted in ActiveWork.
    void InBackground(std::function<void(FWServerData&)> work);
    // Counts a request in ActiveWork until every copy of what it returns is gone: its answer has come.
    std::shared_ptr<void> OnTheNetwork();
    void ArmDatabaseCheckTimer();
    // Whether a read has been linked since the client was made.
    bool IsLinked() const;
    void PostReachChanged();
    void ShowBanner(MessageType type) const;
    // The banners of the first read that failed: why it failed.
    void ShowWhyUnread(CatalogueReach why) const;
    void ReadSucceeded(bool flag);
    void ReadFailed(bool flag, CatalogueReach why);
    bool OfferUpdate(const std::shared_ptr<ApplicationUpdateInfo>& update, bool forbidOnNo,
                     const char* method);
    void StartUSBScan();
    void PublishVendorProducts(std::vector<VendorProductPair> pairs);
    bool SendStatistics(const char* method, const std::vector<std::string>& values);
    std::shared_ptr<ServiceDeviceHooks> DeviceHooks() const;
    std::shared_ptr<ServiceUpdateHooks> UpdateHooks() const;

    PublishedCatalogue published_;

    mutable std::mutex listsMutex_;
    CatalogueLists lists_;
    std::shared_ptr<ApplicationUpdateInfo> lastUpdate_;

    mutable std::mutex hooksMutex_;
    std::shared_ptr<ServiceDeviceHooks> deviceHooks_;
    std::shared_ptr<ServiceUpdateHooks> updateHooks_;
    bool isUSBScanPending_ = false;
    std::optional<std::vector<VendorProductPair>> pendingPairs_;

    mutable std::mutex timersMutex_;
    std::unique_ptr<platform::Timer> databaseCheckTimer_;
    std::unique_ptr<platform::Timer> databaseReadDelayTimer_;

    std::atomic<bool> isReadDatabaseInProgress_{false};
    std::atomic<bool> isDatabaseErrorDisplayed_{false};
    std::atomic<bool> isDatabaseSuccessfulDisplayed_{false};
    std::atomic<bool> isDatabaseDelayDisplayed_{false};
    // What Reach() says while nothing is linked: Loading until a read fails, then why the last one failed.
    std::atomic<CatalogueReach> unlinkedReach_{CatalogueReach::Loading};
    std::atomic<int> completedReads_{0};
    std::atomic<int> activeWork_{0};
};
