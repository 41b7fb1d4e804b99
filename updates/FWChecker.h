#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/DeviceCoreHooks.h"
#include "device/FirmwareForDownload.h"
#include "foundation/Enumerations.h"
#include "foundation/Version.h"
#include "model/RecordFields.h"
#include "platform/dispatch/Clock.h"

class CoreConfiguration;
class DeviceModel;
class ExternalFlashFirmware;
class Firmware;
class FirmwareContent;
class FWServerData;
class ZyrDevice;
namespace CheckerSupport {
class CheckTimer;
}

// Decides which published firmware the attached headsets should be offered, fetches the images into
// the catalogue's firmware records, checks their CRCs and announces the firmware with
// "Instance_AnyFWVersionDetected" (user info "firmware": a std::shared_ptr<FirmwareForDownload>). It
// also remembers, per model name and device mode, the highest firmware version seen, and serves the
// other checkers' next-check dates. The device list is the device manager's
// (DeviceManager::SharedInstance()); the checker is the device core's firmware checks
// (DeviceManager::SetFirmwareChecks). Its hourly timer runs on the run loop of the thread that
// creates it.
class FWChecker : public FirmwareChecks, public std::enable_shared_from_this<FWChecker> {
  public:
    static constexpr const char* AnyFWVersionDetectedNotification = "Instance_AnyFWVersionDetected";

    // The process's checker, created on first use (by the start-up, on the main thread).
    static FWChecker& SharedInstance();
    static void Run();
    // A checker of its own for tests and tools; none uses the service client singleton.
    static std::shared_ptr<FWChecker> Create(std::shared_ptr<FWServerData> service);
    ~FWChecker();
    FWChecker(const FWChecker&) = delete;
    FWChecker& operator=(const FWChecker&) = delete;

    // Now plus `seconds`.
    static platform::WallTime GetNextScheduledDate(std::int64_t seconds);

    // The hourly test of the firmware-check schedule.
    void _CheckTimer_Elapsed();
    // CompareVersions on a background thread, in the online edition; returns at once.
    void CompareVersionAsync(const std::shared_ptr<ZyrDevice>& device, bool isDisplayErrorIfFail) override;
    // Chooses the firmware for `device`, or for every listed headset when none is given, announces
    // what needs no download, and starts the downloads of the rest in the background.
    void CompareVersions(const std::shared_ptr<ZyrDevice>& device, bool isDisplayErrorIfFail);
    // The firmware CompareVersions would choose for one headset; nothing is stored or announced.
    std::shared_ptr<Firmware> GetFirmwareVersion(const std::shared_ptr<ZyrDevice>& device) override;
    // The firmware chosen by the last comparison that still had to be downloaded.
    std::vector<std::shared_ptr<FirmwareForDownload>> FirmwaresForDownload() const;
    // Loads the entry's images, checks them and announces the firmware when they pass.
    void DownloadDFUFile(const std::shared_ptr<FirmwareForDownload>& entry, bool isDisplayErrorIfFail);

    // The highest usable firmware of `configuration` whose version intervals hold `fwVersion`; of equal
    // versions the first listed. Usable: enabled, or disabled items are allowed, and the catalogue can
    // identify the headset once it runs it (device settings and an ADK cover its version); a firmware
    // passed over for that is logged.
    static Firmware* ChooseFirmware(const CoreConfiguration* configuration,
                                    const std::shared_ptr<Version>& fwVersion, bool allowDisabled);

    // Raises the version remembered for the name and mode and announces a rise (or a first sighting)
    // with a banner; true when it did.
    bool TryUpdateLastFirmwareVersions(const std::shared_ptr<Version>& publishedVersion,
                                       const std::string& deviceName, ModeType deviceMode);
    // The highest version remembered for the name over all modes.
    std::shared_ptr<Version> TryGetLastFirmwareVersion(const std::optional<std::string>& deviceName);
    // For a model that no attached headset matched in a comparison over all devices: when the user has
    // connected one before, announce firmware newer than the remembered version.
    void CheckUnattachedModel(const DeviceModel& model);

    // What the checks of the images of `content` leave `firmware`: the images it keeps, and whether it
    // may be announced (its DFU image is kept and every image it needs passed its check).
    struct CheckedImages {
        SharedBytes dfu;
        SharedBytes erase;
        SharedBytes ef;
        ExternalFlashFirmware* part = nullptr;  // the external-flash part in use, if any
        bool usable = false;
    };
    static CheckedImages CheckFirmwareContent(const Firmware& firmware, const FirmwareContent* content);
    // Stores the checked images into the firmware as one step (a reader sees the old images or the new
    // ones); true when it may be announced.
    static bool StoreCheckedImages(Firmware& firmware, const CheckedImages& images);
    static bool StoreFirmwareContent(Firmware& firmware, const FirmwareContent* content) {
        return StoreCheckedImages(firmware, CheckFirmwareContent(firmware, content));
    }

    // Drop the loaded DFU and erase images (external-flash images stay), in the online edition.
    void DeleteNewFWSingle(const std::shared_ptr<Firmware>& firmware);
    void DeleteNewFW(const std::optional<std::string>& deviceName);

    // Whether updating from `currentVersion` to `firmware` takes two steps (an erase image first).
    static bool Is2StepDFUProcess(const std::shared_ptr<Version>& currentVersion,
                                  const std::shared_ptr<Firmware>& firmware, bool isShowLog = true);
    // The same for the device core's update steps.
    bool IsTwoStepUpdate(const std::shared_ptr<Version>& currentVersion,
                         const std::shared_ptr<Firmware>& firmware) override {
        return Is2StepDFUProcess(currentVersion, firmware, true);
    }

  private:
    explicit FWChecker(std::shared_ptr<FWServerData> service);
    void Start();
    std::shared_ptr<FWServerData> Service() const;
    void Announce(const std::shared_ptr<FirmwareForDownload>& entry);

    std::shared_ptr<FWServerData> service_;
    std::unique_ptr<CheckerSupport::CheckTimer> checkTimer_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FirmwareForDownload>> firmwaresForDownload_;
};
