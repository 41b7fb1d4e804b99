/*
 * Finds the firmware the catalogue offers to each headset, downloads and checks its images, and
 * tells the user and the rest of the program. CompareVersions is the centre: the timer or a caller
 * starts it, FirmwareToOfferFor chooses for each headset, and each new firmware goes to
 * DownloadDFUFile in the background. Images are stored in the firmware record itself, so a record
 * that has its DFU image counts as downloaded until one of the Delete methods clears it. The
 * versions already announced live in the settings, which keeps the same version from being told as
 * new again. The list of pending downloads is shared under mutex_.
 */
#include "updates/FWChecker.h"

#include <algorithm>

#include "device/DeviceManager.h"
#include "device/FirmwareImageCheck.h"
#include "device/SimpleDevice.h"
#include "device/UpdatesUnderWay.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/Catalogue.h"
#include "model/CoreConfiguration.h"
#include "model/DeviceModel.h"
#include "model/Firmware.h"
#include "model/FirmwareContent.h"
#include "native/CRC.h"
#include "native/DevicePropertiesClass.h"
#include "platform/dispatch/Queue.h"
#include "platform/notify/NotificationCenter.h"
#include "service/FWServerData.h"
#include "updates/CheckerSupport.h"

namespace {

using CheckerSupport::IsOnline;
using CheckerSupport::VersionText;

// Seconds between two looks at the stored date, so a due comparison can start up to an hour late.
// The interval between comparisons is FirmwareUpdateCheckOption.
constexpr double kFirmwareCheckInterval = 3600.0;

// A missing image counts as invalid, so callers need no null test of their own before this one.
bool IsCrcValid(const SharedBytes& image) { return image && CRC().IsCRCValid(*image); }

// For log lines; empty when the device has no properties or no path.
std::string DevicePath(const SimpleDevice& device) {
    const auto properties = device.DeviceProperties();
    return properties ? properties->DevicePath().value_or("") : "";
}

// What the catalogue offers a headset left in its update mode by an update cut short whose firmware it has
// withdrawn since: the highest the model's configurations offer for the version the headset ran.
std::shared_ptr<Firmware> ChooseForVersionRan(const SimpleDevice& device, const UpdateUnderWay& update,
                                              bool allowDisabled) {
    // The model is asked and not the current configuration, since a headset in its update mode
    // shows none of its run-time configurations.
    const auto model = device.CurrentDeviceModel();
    const auto ran = Version::initWithVersion(update.FromVersion);
    // The version it ran selects the firmware intervals, so without that version nothing can be
    // chosen.
    if (!model || !model->CoreConfigurations || Version::IsNullOrEmpty(ran)) return nullptr;
    Firmware* best = nullptr;
    for (const CoreConfiguration* configuration : *model->CoreConfigurations) {
        Firmware* candidate = FWChecker::ChooseFirmware(configuration, ran, allowDisabled);
        // Each configuration gives its own best candidate and the highest of them wins; on equal
        // versions the first one found stays.
        if (candidate && (!best || Version::IsLess(best->VersionData(), candidate->VersionData())))
            best = candidate;
    }
    return HoldLinked(model, best);
}

// The firmware chosen for one identified headset, held with the catalogue it belongs to. A headset left
// in its update mode by an update cut short is given what that update was giving it, or what the
// catalogue offers now for the version it ran.
std::shared_ptr<Firmware> CandidateFirmwareFor(const SimpleDevice& device, bool allowDisabled) {
    // The order is a priority: first the very firmware the interrupted update was installing, next
    // a choice by the version it ran, and last the normal choice by the current configuration and
    // version.
    if (auto interrupted = device.InterruptedFirmware()) return interrupted;
    // An interrupted update with custom firmware is left out here and falls through to the normal
    // choice.
    if (const auto update = device.InterruptedUpdate(); update && !update->IsCustomFirmware)
        return ChooseForVersionRan(device, *update, allowDisabled);
    // May be null for a headset without a configuration; ChooseFirmware answers that with null.
    const auto configuration = device.CurrentCoreConfiguration();
    return HoldLinked(configuration,
                      FWChecker::ChooseFirmware(configuration.get(), device.FWVersion(), allowDisabled));
}

// The chosen firmware, when it is the headset's own: where the catalogue's records on the way to it
// name another model, it offers nothing to that headset.
std::shared_ptr<Firmware> FirmwareToOfferFor(const SimpleDevice& device, bool allowDisabled) {
    auto firmware = CandidateFirmwareFor(device, allowDisabled);
    if (!firmware) return nullptr;
    // An empty reason means that the firmware fits. The other "why" functions here follow the same
    // convention, so the text serves both as the answer and as the log entry.
    if (const auto why = device.WhyNotItsFirmware(*firmware); !why.empty()) {
        Logger::Warn("FWChecker ChooseFirmware(): nothing is offered to " + device.Name() + " at " +
                     DevicePath(device) + ": " + why);
        return nullptr;
    }
    return firmware;
}

// The modes in which a headset takes an update and shows no run-time configuration of its own.
bool IsUpdateMode(ModeType mode) {
    // Matches one mode by value and the others by the "USB_DFU" in their text, so the wording of
    // ToString matters to this test.
    return mode == ModeType::DFU_8670 || mode.ToString().find("USB_DFU") != std::string::npos;
}

// Why a headset of `configuration` running `version` could not be identified, as its identification
// asks: device settings for the version, and an ADK for a version it can read. Empty when it can.
std::string WhyUnidentified(const CoreConfiguration& configuration, const std::shared_ptr<Version>& version,
                            bool allowDisabled) {
    // Settings are asked for first and for any version. The ADK is only asked for when there is a
    // version to look it up with.
    if (!configuration.GetDeviceSettings(version, allowDisabled))
        return "no device settings of " + configuration.ToString() + " cover it";
    if (!Version::IsNullOrEmpty(version) && !configuration.GetAdk(version, allowDisabled))
        return "no ADK of " + configuration.ToString() + " covers it";
    return std::string();
}

// Why the catalogue could not identify a headset of `configuration` once it runs `firmware`. A headset
// in its update mode comes back in run-time mode: one of its models' run-time configurations must
// identify it then.
std::string WhyUnidentifiedAfter(const CoreConfiguration& configuration, const Firmware& firmware,
                                 bool allowDisabled) {
    // Judges the state after the installation, so the tests use the version of the firmware and
    // not the one the headset runs now.
    const auto version = firmware.VersionData();
    // A configuration in run-time mode stays the same after the update and is judged directly.
    if (!IsUpdateMode(configuration.Mode())) return WhyUnidentified(configuration, version, allowDisabled);
    // Stands as the answer if the loops find no run-time configuration at all, so such a firmware
    // is turned down and not let through.
    std::string why = "no run-time configuration of its models";
    for (const DeviceModel* model : configuration.DeviceModels.value_or(std::vector<DeviceModel*>())) {
        if (model == nullptr || !model->CoreConfigurations) continue;
        for (const CoreConfiguration* runTime : *model->CoreConfigurations) {
            // Configurations in update mode say nothing about the headset after its restart, so
            // they are skipped.
            if (runTime == nullptr || IsUpdateMode(runTime->Mode())) continue;
            why = WhyUnidentified(*runTime, version, allowDisabled);
            // One run-time configuration that identifies the version is enough. If none does, the
            // reason of the last one tried is returned.
            if (why.empty()) return why;
        }
    }
    return why;
}

}  // namespace

// --- Creation

FWChecker& FWChecker::SharedInstance() {
    return CheckerSupport::ProcessInstance<FWChecker>([] { return Create(nullptr); });
}

// Creates the shared checker on the first call, which arms its timer; there is nothing else to
// start.
void FWChecker::Run() { SharedInstance(); }

std::shared_ptr<FWChecker> FWChecker::Create(std::shared_ptr<FWServerData> service) {
    std::shared_ptr<FWChecker> checker(new FWChecker(std::move(service)));
    // Start needs a weak pointer to this object, and that exists only after the shared_ptr above
    // has taken ownership.
    checker->Start();
    return checker;
}

void FWChecker::Start() {
    // Weak, because the checker owns the timer that holds this callback; a shared pointer here
    // would keep both alive for good.
    std::weak_ptr<FWChecker> weak = weak_from_this();
    checkTimer_ = std::make_unique<CheckerSupport::CheckTimer>([weak] {
        if (auto self = weak.lock()) self->_CheckTimer_Elapsed();
    });
    // Armed without asking IsOnline; CompareVersions makes that test itself.
    checkTimer_->Arm(kFirmwareCheckInterval);
}

FWChecker::FWChecker(std::shared_ptr<FWServerData> service) : service_(std::move(service)) {}

FWChecker::~FWChecker() = default;

std::shared_ptr<FWServerData> FWChecker::Service() const { return CheckerSupport::ServiceOf(service_); }

// Used by the driver checker as well. For example, -5 gives the present moment, 3600 an hour from
// now, and a number above kLongestInterval is cut down to that limit.
platform::WallTime FWChecker::GetNextScheduledDate(std::int64_t seconds) {
    // Never in the past and never beyond the longest interval, whatever number comes in.
    return platform::WallNow() +
           std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, GlobalInfo::kLongestInterval));
}

// --- The schedule and the comparison

void FWChecker::_CheckTimer_Elapsed() {
    TraceScope trace("FWChecker", "_CheckTimer_Elapsed");
    constexpr const char* kPrefix = "FWChecker _CheckTimer_Elapsed(): ";
    auto& info = GlobalInfo::SharedInstance();
    // The interval in seconds; zero or less switches the scheduled comparison off while the timer
    // keeps ticking.
    const std::int64_t option = info.FirmwareUpdateCheckOption();
    Logger::Debug(std::string(kPrefix) + "FirmwareUpdateCheckOption = " + std::to_string(option));
    if (option > 0) {
        const auto next = info.NextFirmwareCheckDate();
        if (!next) {
            Logger::Warn(std::string(kPrefix) + "NextFirmwareCheckDate is null");
        } else {
            Logger::Debug(std::string(kPrefix) +
                          "NextFirmwareCheckDate = " + GlobalDefinitions::DateText(next));
            if (CheckerSupport::IsDue(*next)) {
                Logger::Debug(std::string(kPrefix) + "Call CompareVersions()");
                // No device means all attached headsets, and false keeps a failed download quiet
                // unless its version was just announced as new.
                CompareVersions(nullptr, false);
                Logger::Debug(std::string(kPrefix) +
                              "Call GetNextScheduledDate(), CheckOption = " + std::to_string(option));
                // Counted from now and not from the missed date, so several missed intervals lead
                // to one comparison. The downloads it started may still be running.
                const auto date = GetNextScheduledDate(option);
                info.SetNextFirmwareCheckDate(date);
                Logger::Debug(std::string(kPrefix) +
                              "NextFirmwareCheckDate = " + GlobalDefinitions::DateText(date));
            }
        }
    }
    // Done on every branch, so an option switched on later is noticed without a restart.
    if (checkTimer_) checkTimer_->Arm(kFirmwareCheckInterval);
}

void FWChecker::CompareVersionAsync(const std::shared_ptr<ZyrDevice>& device, bool isDisplayErrorIfFail) {
    TraceScope trace("FWChecker", "CompareVersionAsync");
    if (!IsOnline()) return;
    std::weak_ptr<FWChecker> weak = weak_from_this();
    // The task keeps the device alive but not the checker: if the checker is gone by the time it
    // runs, the comparison is dropped.
    GlobalDefinitions::RunInBackground(0.0, [weak, device, isDisplayErrorIfFail] {
        if (auto self = weak.lock()) self->CompareVersions(device, isDisplayErrorIfFail);
    });
}

// Goes through the catalogue's models and, for each, the headsets of that name. A firmware that
// still needs its images goes to the download list; one that does not is announced at once.
// Downloads start only after the whole list is built and published.
void FWChecker::CompareVersions(const std::shared_ptr<ZyrDevice>& device, bool isDisplayErrorIfFail) {
    TraceScope trace("FWChecker", "CompareVersions");
    constexpr const char* kPrefix = "FWChecker CompareVersions(): ";
    // Used for the log alone; the headsets to compare are collected further down.
    const auto given = device ? device->SimpDevice() : nullptr;
    if (given) {
        Logger::Debug(std::string(kPrefix) + "deviceToCheckVerson = " + given->Name() +
                      ", location = " + DevicePath(*given));
    }
    Logger::Debug(std::string(kPrefix) + "isDisplayErrorIfFail = " + Bool::ToString(isDisplayErrorIfFail));
    if (!IsOnline()) return;

    std::vector<std::shared_ptr<ZyrDevice>> devices;
    if (device) {
        devices.push_back(device);
    } else {
        devices = DeviceManager::SharedInstance().ZyrDevices();
        Logger::Debug(std::string(kPrefix) + "DevicesToCheckVersion:");
        for (const auto& listed : devices) {
            if (const auto simple = listed->SimpDevice())
                Logger::Debug(std::string(kPrefix) + "Name = " + simple->Name() +
                              ", path = " + DevicePath(*simple));
        }
    }

    // Each comparison builds its own list and publishes it at the end, so comparisons that run at the
    // same time never see each other's half-made list.
    std::vector<std::shared_ptr<FirmwareForDownload>> forDownload;
    // Told as new before their download: the user hears too if the download fails.
    std::vector<std::shared_ptr<FirmwareForDownload>> announcedAsNew;
    // Looks the firmware up by its id, so two headsets that get the same firmware share one entry
    // and one download.
    const auto findEntry = [&](const Firmware& firmware) -> std::shared_ptr<FirmwareForDownload> {
        for (const auto& entry : forDownload)
            if (entry->CurrentFirmware->FirmwareId == firmware.FirmwareId) return entry;
        return nullptr;
    };
    auto& info = GlobalInfo::SharedInstance();
    const bool allowDisabled = info.IsDisabledItemsAllowed();
    const bool multiple = info.MultipleOption();

    for (const auto& model : Service()->DeviceModels()) {
        if (!(model->IsEnabled || allowDisabled)) continue;
        bool isSupportedDeviceChecked = false;
        for (const auto& candidate : devices) {
            const auto simple = candidate ? candidate->SimpDevice() : nullptr;
            // A headset belongs to a model through its name, which has to equal the released name
            // exactly. A model without a released name matches nothing.
            if (!simple || !model->ReleasedName || simple->Name() != *model->ReleasedName) continue;
            Logger::Debug(std::string(kPrefix) + "Check name = " + simple->Name() +
                          ", path = " + DevicePath(*simple));
            // Set before the firmware is chosen: a model with a headset attached must not be
            // treated as unattached just because nothing is offered to that headset.
            isSupportedDeviceChecked = true;
            const auto firmware = FirmwareToOfferFor(*simple, allowDisabled);
            if (!firmware) {
                Logger::Debug(std::string(kPrefix) + "Firmware file was not found");
                continue;
            }
            Logger::Debug(std::string(kPrefix) + "Found firmware file " +
                          VersionText(firmware->VersionData()));
            auto entry = findEntry(*firmware);
            // No new download is needed if this round already lists the firmware, if its image is
            // present, or if the headset runs that very version and the multiple option is off. A
            // headset at 3.4.0 that is offered 3.4.0 is thus only announced, while with the option
            // on its image is fetched, unless it is there already.
            if (entry || firmware->DFUFile.IsPresent() ||
                (Version::IsVersionsEqual(firmware->VersionData(), simple->FWVersion()) && !multiple)) {
                Logger::Debug(std::string(kPrefix) + "Checks are not successful, call AnyFWVersionDetected");
                // Built anew for this one headset, so receivers learn of it by itself and not of
                // the others that share the download.
                Announce(std::make_shared<FirmwareForDownload>(firmware, candidate));
                if (entry) {
                    Logger::Debug(std::string(kPrefix) + "Add this device to existing firmware for download");
                    // Joins the pending download, whose final banners then also cover this
                    // headset's name.
                    entry->AddDevice(candidate);
                }
                continue;
            }
            Logger::Debug(std::string(kPrefix) + "Checks are successful, add to FirmwaresForDownload");
            forDownload.push_back(std::make_shared<FirmwareForDownload>(firmware, candidate));
            // True only when the version was newer than the remembered one and its banner was
            // shown. That entry is kept so a failed download is reported as well.
            if (TryUpdateLastFirmwareVersions(firmware->VersionData(), simple->Name(), simple->Mode()))
                announcedAsNew.push_back(forDownload.back());
        }
        // Only in a round over all headsets. When one device was given, the missing models say
        // nothing about what the user has attached.
        if (!device && !isSupportedDeviceChecked) CheckUnattachedModel(*model);
    }

    {
        // Replaces the whole list in one step. It is copied and not moved, because the loop below
        // still needs the local one.
        std::lock_guard lock(mutex_);
        firmwaresForDownload_ = forDownload;
    }
    std::weak_ptr<FWChecker> weak = weak_from_this();
    for (const auto& entry : forDownload) {
        // Failure is told either because the caller asked for it or because the user has just read
        // that this version exists.
        const bool tellFailure =
            isDisplayErrorIfFail ||
            std::find(announcedAsNew.begin(), announcedAsNew.end(), entry) != announcedAsNew.end();
        // One background task for each firmware. The task holds its entry, so a later comparison
        // that replaces the published list does not disturb it.
        GlobalDefinitions::RunInBackground(0.0, [weak, entry, tellFailure] {
            if (auto self = weak.lock()) self->DownloadDFUFile(entry, tellFailure);
        });
    }
}

// Answers what CompareVersions would choose for this headset, without a download, an announcement
// or a change to the remembered versions.
std::shared_ptr<Firmware> FWChecker::GetFirmwareVersion(const std::shared_ptr<ZyrDevice>& device) {
    TraceScope trace("FWChecker", "GetFirmwareVersion");
    const auto simple = device ? device->SimpDevice() : nullptr;
    if (!simple) return nullptr;
    const std::string name = simple->Name();
    Logger::Debug("FWChecker GetFirmwareVersion(): deviceToCheckVerson = " + name +
                  ", location = " + DevicePath(*simple));
    const bool allowDisabled = GlobalInfo::SharedInstance().IsDisabledItemsAllowed();
    const auto models = Service()->DeviceModels();
    // The headset's name has to belong to a model that is enabled or allowed by the setting. A
    // model without a released name never equals it.
    const bool known = std::any_of(models.begin(), models.end(), [&](const auto& model) {
        return (model->IsEnabled || allowDisabled) && model->ReleasedName == name;
    });
    if (!known) return nullptr;
    Logger::Debug("FWChecker GetFirmwareVersion(): Check name = " + name + ", path = " + DevicePath(*simple));
    auto firmware = FirmwareToOfferFor(*simple, allowDisabled);
    if (!firmware) Logger::Debug("FWChecker GetFirmwareVersion(): Firmware file was not found");
    return firmware;
}

std::vector<std::shared_ptr<FirmwareForDownload>> FWChecker::FirmwaresForDownload() const {
    // The caller gets a copy of the list, but the entries in it are shared with the running
    // downloads.
    std::lock_guard lock(mutex_);
    return firmwaresForDownload_;
}

// Receivers find the entry under the key "firmware", with this checker as the sender.
void FWChecker::Announce(const std::shared_ptr<FirmwareForDownload>& entry) {
    platform::NotificationCenter::Default().Post(AnyFWVersionDetectedNotification, {{"firmware", entry}},
                                                 this);
}

// --- Firmware choice and the remembered versions

Firmware* FWChecker::ChooseFirmware(const CoreConfiguration* configuration,
                                    const std::shared_ptr<Version>& fwVersion, bool allowDisabled) {
    // Picks the highest firmware whose intervals accept the running version. The result is a raw
    // pointer into the catalogue, so callers that keep it join it to its owner with HoldLinked.
    if (configuration == nullptr || !configuration->Firmwares) return nullptr;
    Firmware* best = nullptr;
    for (Firmware* candidate : *configuration->Firmwares) {
        if (candidate == nullptr || !(candidate->IsEnabled || allowDisabled)) continue;
        // The intervals are tested with the version the headset runs, not the candidate's own.
        // Nothing here asks whether the candidate is newer than that version; CompareVersions
        // handles the case where both are equal.
        if (!VersionInterval::IsVersionInIntervals(fwVersion, candidate->VersionIntervals())) continue;
        // Only a version above the best so far goes on, which also spares the longer
        // identification test for the others.
        if (best != nullptr && !Version::IsLess(best->VersionData(), candidate->VersionData())) continue;
        // Installed, a version the catalogue cannot identify would leave the headset unusable here.
        if (const auto why = WhyUnidentifiedAfter(*configuration, *candidate, allowDisabled); !why.empty()) {
            Logger::Info("FWChecker ChooseFirmware(): firmware " + VersionText(candidate->VersionData()) +
                         " passed over: " + why);
            // The best so far is left alone. If 3.0.0 is held and 3.2.0 is passed over, a 3.1.0
            // that comes later can still replace 3.0.0.
            continue;
        }
        best = candidate;
    }
    return best;
}

bool FWChecker::TryUpdateLastFirmwareVersions(const std::shared_ptr<Version>& publishedVersion,
                                              const std::string& deviceName, ModeType deviceMode) {
    // Remembers the highest version seen for each pair of device name and mode. True means that
    // this call raised or created the entry and showed the banner; false means that there was
    // nothing new to tell.
    TraceScope trace("FWChecker", "TryUpdateLastFirmwareVersions");
    constexpr const char* kPrefix = "FWChecker TryUpdateLastFirmwareVersions(): ";
    const std::string mode = deviceMode.ToString();
    if (publishedVersion)
        Logger::Debug(std::string(kPrefix) + "publishedVersion = " + VersionText(publishedVersion) +
                      ", deviceName = " + deviceName);
    Logger::Debug(std::string(kPrefix) + "deviceMode = " + mode);
    // An empty version is never stored, as it could not serve as the mark for later comparisons.
    if (Version::IsNullOrEmpty(publishedVersion)) return false;

    // Set inside the callback and read after it, so the decision falls together with the change of
    // the map while the banner waits until afterwards.
    bool announce = false;
    GlobalInfo::SharedInstance().ModifyLastFirmwareVersions(
        [&](GlobalInfo::LastFirmwareVersionMap& versions) {
            auto entry = versions.find(deviceName);
            if (entry == versions.end()) {
                Logger::Debug(Message::Format(
                    std::string(kPrefix) + "Add whole item (%@, Dict(%@, %@)) to LastFirmwareVersions",
                    {deviceName, mode, VersionText(publishedVersion)}));
                // Creates the inner map for the device and its first mode in one step.
                versions[deviceName][deviceMode] = publishedVersion;
                announce = true;
                return;
            }
            Logger::Debug(std::string(kPrefix) + "LastFirmwareVersions contains " + deviceName);
            auto stored = entry->second.find(deviceMode);
            if (stored == entry->second.end()) {
                Logger::Debug(std::string(kPrefix) + "Add (" + mode + ", " + VersionText(publishedVersion) +
                              ") to LastFirmwareVersions[deviceName]");
                entry->second[deviceMode] = publishedVersion;
                announce = true;
                return;
            }
            Logger::Debug(std::string(kPrefix) + "LastFirmwareVersions[deviceName] contains " + mode);
            Logger::Debug(std::string(kPrefix) + "LastFirmwareVersions[deviceName][deviceMode] version is " +
                          VersionText(stored->second));
            // An equal or older version changes nothing. With 3.1.0 stored, a published 3.1.0
            // stays silent and 3.2.0 is stored and announced.
            if (!Version::IsGreater(publishedVersion, stored->second)) return;
            Logger::Debug(std::string(kPrefix) + "Update LastFirmwareVersions[deviceName][deviceMode] to " +
                          VersionText(publishedVersion));
            stored->second = publishedVersion;
            announce = true;
        });
    if (!announce) return false;
    // Announced outside the settings' lock: a banner may wait for the main thread.
    Logger::Debug(std::string(kPrefix) + "Show NewFirmwareVersionDetectedIs " +
                  VersionText(publishedVersion));
    const auto& message = Language::Instance().GetMessage(MessageType::NewFirmwareVersionDetectedIs);
    GlobalInfo::SharedInstance().ShowToolTipMessage(
        Message::Format(message.Main, {deviceName, VersionText(publishedVersion)}));
    return true;
}

// Takes the highest version over all modes remembered for the device, so it does not matter in
// which mode the headset was last seen.
std::shared_ptr<Version> FWChecker::TryGetLastFirmwareVersion(const std::optional<std::string>& deviceName) {
    TraceScope trace("FWChecker", "TryGetLastFirmwareVersion");
    const auto versions = GlobalInfo::SharedInstance().LastFirmwareVersions();
    // A missing name is treated like an unknown one and leads to the same null result.
    const auto entry = deviceName ? versions.find(*deviceName) : versions.end();
    if (entry == versions.end()) {
        Logger::Debug("FWChecker TryGetLastFirmwareVersion(): return null");
        return nullptr;
    }
    Logger::Debug("FWChecker TryGetLastFirmwareVersion(): LastFirmwareVersions contains " + *deviceName);
    std::shared_ptr<Version> maxVersion;
    bool first = true;
    for (const auto& [mode, version] : entry->second) {
        // The first version is taken as it is, so nothing has to be compared with a maximum that
        // is not set yet.
        if (first || Version::IsGreater(version, maxVersion)) maxVersion = version;
        first = false;
    }
    // Only the log treats an empty version like null. It is returned as stored, so callers have to
    // test with IsNullOrEmpty.
    if (Version::IsNullOrEmpty(maxVersion)) {
        Logger::Debug("FWChecker TryGetLastFirmwareVersion(): return null");
    } else {
        Logger::Debug("FWChecker TryGetLastFirmwareVersion(): return maxVersion = " +
                      VersionText(maxVersion));
    }
    return maxVersion;
}

// Tells the user about new firmware for a headset they own but have not attached. With no headset
// there is no running version, so the firmware intervals are not asked and the highest published
// version decides. Nothing is downloaded here.
void FWChecker::CheckUnattachedModel(const DeviceModel& model) {
    constexpr const char* kPrefix = "FWChecker CompareVersions(): ";
    Logger::Debug(std::string(kPrefix) + "deviceToCheckVerson is null and !isSupportedDeviceChecked");
    if (!model.ReleasedName) return;
    const std::string& name = *model.ReleasedName;
    const auto userHeadsets = GlobalInfo::SharedInstance().UserHeadsets();
    // Limits the news to headsets in the user's own list; other models of the catalogue stay
    // silent.
    if (std::find(userHeadsets.begin(), userHeadsets.end(), name) == userHeadsets.end()) return;

    const auto last = TryGetLastFirmwareVersion(name);
    Logger::Debug(std::string(kPrefix) + "LastFirmwareVersion from app settings for " + name +
                  (Version::IsNullOrEmpty(last) ? " is null or empty" : " is " + VersionText(last)));
    const bool allowDisabled = GlobalInfo::SharedInstance().IsDisabledItemsAllowed();
    // Starting from the remembered version means that only something newer is ever found. With
    // 3.1.0 remembered and 3.0.0, 3.2.0 and 3.1.0 published, 3.2.0 is found; with nothing above
    // 3.1.0, found stays null.
    std::shared_ptr<Version> maximum = last;
    const Firmware* found = nullptr;
    const CoreConfiguration* foundThrough = nullptr;
    if (model.CoreConfigurations) {
        for (const CoreConfiguration* configuration : *model.CoreConfigurations) {
            if (configuration == nullptr || !configuration->Firmwares) continue;
            for (const Firmware* firmware : *configuration->Firmwares) {
                if (firmware == nullptr || !(firmware->IsEnabled || allowDisabled)) continue;
                const auto version = firmware->VersionData();
                if (Version::IsGreater(version, maximum)) {
                    maximum = version;
                    found = firmware;
                    // Kept along with the firmware, because the check for other models follows the
                    // path by which it was reached.
                    foundThrough = configuration;
                }
            }
        }
    }
    Logger::Debug(std::string(kPrefix) + "isFound = " + Bool::ToString(found != nullptr));
    if (found == nullptr || Version::IsNullOrEmpty(maximum) || !found->CoreConfigurations) return;
    // A non-empty reason means that the records on this path name another model, and the news
    // could then be about the wrong headset.
    if (const auto why = model.OtherModelsNamedBy(*foundThrough, found); !why.empty()) {
        Logger::Warn(std::string(kPrefix) + "nothing is announced for " + name + ": " + why);
        return;
    }
    // Stored for the mode of each configuration the firmware lists, so attaching the headset later
    // in one of those modes does not announce this version as new again.
    for (const CoreConfiguration* configuration : *found->CoreConfigurations) {
        if (configuration == nullptr) continue;
        Logger::Debug(std::string(kPrefix) + "Update LastFirmwareVersions, publishedVersion = " +
                      VersionText(maximum) + ", deviceModel.Name = " + name +
                      ", coreConfiguration.Mode = " + configuration->Mode().ToString());
        TryUpdateLastFirmwareVersions(maximum, name, configuration->Mode());
    }
}

// --- Images

void FWChecker::DownloadDFUFile(const std::shared_ptr<FirmwareForDownload>& entry,
                                bool isDisplayErrorIfFail) {
    // Fetches the images of one entry, has them checked and stores the result. Only a usable
    // result is announced; a failed one ends at StoreCheckedImages.
    TraceScope trace("FWChecker", "DownloadDFUFile");
    constexpr const char* kPrefix = "FWChecker DownloadDFUFile(): ";
    const auto firmware = entry ? entry->CurrentFirmware : nullptr;
    if (!firmware) return;
    Logger::Debug(std::string(kPrefix) + "firmware = " + VersionText(firmware->VersionData()) +
                  ", firmwareName = " + firmware->Name.value_or("") +
                  ", isDisplayErrorIfFail = " + Bool::ToString(isDisplayErrorIfFail));
    // The images are judged as they arrive: a file that fails its check fails the download, and is told
    // as one that never came.
    std::optional<CheckedImages> checked;
    // The callback's answer tells the service client whether the content is good, and the checked
    // images are kept outside it for the storing below.
    Service()->GetFirmwareContent(firmware, isDisplayErrorIfFail, [&](const FirmwareContent& arrived) {
        checked = CheckFirmwareContent(*firmware, &arrived);
        return checked->usable;
    });
    // The callback was never called. Checking without content still gives a result, with empty
    // images, so the storing below clears what an earlier download left.
    if (!checked) checked = CheckFirmwareContent(*firmware, nullptr);  // nothing came
    // Stores first and then asks: even an unusable result is written, which keeps old images from
    // passing for those of this download.
    if (!StoreCheckedImages(*firmware, *checked)) return;

    Logger::Debug(std::string(kPrefix) + "isDetected = true");
    // Posted before the test for the updater form, so receivers get the entry whether that form is
    // open or not. Only the banners depend on it.
    Announce(entry);
    if (GlobalInfo::SharedInstance().IsUpdaterFormOpened()) {
        Logger::Debug(std::string(kPrefix) + "Updater Form is opened");
        return;
    }
    Logger::Debug(std::string(kPrefix) + "Updater Form not opened");
    // Two attached headsets of the same name give one banner, as the text mentions nothing but the
    // name.
    std::vector<std::string> names;
    for (const auto& device : entry->AppropriateDevices()) {
        const auto simple = device ? device->SimpDevice() : nullptr;
        if (simple && std::find(names.begin(), names.end(), simple->Name()) == names.end())
            names.push_back(simple->Name());
    }
    const auto& message = Language::Instance().GetMessage(MessageType::NewFirmwareIsAvailableFor);
    for (const auto& name : names) {
        Logger::Debug(std::string(kPrefix) + "Show NewFirmwareIsAvailableFor message");
        GlobalInfo::SharedInstance().ShowToolTipMessage(Message::Format(message.Main, {name}));
    }
}

// Judges the content without storing anything; StoreCheckedImages does that. All required images
// have to pass: if one is missing or wrong, the DFU image is dropped too, and with it the whole
// firmware. The early returns leave the usable flag at its starting value, which has to be false.
FWChecker::CheckedImages FWChecker::CheckFirmwareContent(const Firmware& firmware,
                                                         const FirmwareContent* content) {
    constexpr const char* kPrefix = "FWChecker DownloadDFUFile(): ";
    CheckedImages images;
    // The first external-flash part, when the firmware uses one.
    if (firmware.ExternalFlashFirmwareData && !firmware.ExternalFlashFirmwareData->empty()) {
        ExternalFlashFirmware* first = firmware.ExternalFlashFirmwareData->front();
        // Counts only when the part has a name and is enabled; otherwise the firmware is treated
        // as having no external flash.
        if (first != nullptr && !GlobalDefinitions::IsNullOrEmpty(first->Name) && first->IsEnabled)
            images.part = first;
    }
    // Comes after the part is found, so that StoreCheckedImages can clear that part's image even
    // when nothing arrived.
    if (content == nullptr) {
        Logger::Warn(std::string(kPrefix) + "FirmwareContent was not downloaded");
        return images;
    }
    Logger::Debug(std::string(kPrefix) + "FirmwareContent was downloaded");
    // These names refer to the fields of the result itself, in the order CheckedImages declares
    // them. Reordering its fields would silently swap the meaning of the names here.
    auto& [dfu, erase, ef, part, usable] = images;
    dfu = content->DfuBytes();
    if (!dfu) {
        Logger::Warn(std::string(kPrefix) + "DFUFile is null");
        return images;
    }
    if (!IsCrcValid(dfu)) {
        // Set back to null so that the damaged image cannot be stored.
        dfu = nullptr;
        Logger::Warn(std::string(kPrefix) + "CRC is not valid for DFUFile");
        return images;
    }
    Logger::Debug(std::string(kPrefix) + "CRC is valid for DFUFile");
    // An image made for another device than the headsets the firmware is for: the update would refuse
    // it, so it is dropped as a file that fails its check is.
    const auto devices = FirmwareImageCheck::DevicesOf(firmware);
    // True means that the image has to be dropped. The devices are collected once above, since the
    // DFU and the erase image are measured against the same ones.
    const auto notForItsHeadsets = [&](const Bytes& image, const char* name) {
        const std::string why = FirmwareImageCheck::WhyNotFor(image, devices);
        if (!why.empty())
            Logger::Warn(std::string(kPrefix) + name + " " + why + ", not for the headsets of firmware " +
                         VersionText(firmware.VersionData()));
        return !why.empty();
    };
    if (notForItsHeadsets(*dfu, "DFUFile")) {
        dfu = nullptr;
        return images;
    }

    // An erase name in the record makes the erase image a required part of the update.
    if (!GlobalDefinitions::IsNullOrEmpty(firmware.EraseName)) {
        erase = content->EraseBytes();
        if (!erase) {
            Logger::Debug(std::string(kPrefix) + "EraseFile is nil");
            // The DFU image is good by itself, but without the required erase image the firmware
            // is incomplete, and a null DFU image marks it as unusable.
            dfu = nullptr;
        } else {
            Logger::Debug(std::string(kPrefix) + "EraseFile is not nil");
            if (!IsCrcValid(erase)) {
                Logger::Warn(std::string(kPrefix) + "CRC is not valid for EraseFile");
                dfu = nullptr;
                erase = nullptr;
            } else if (notForItsHeadsets(*erase, "EraseFile")) {
                dfu = nullptr;
                erase = nullptr;
            } else {
                Logger::Debug(std::string(kPrefix) + "CRC is valid for EraseFile");
            }
        }
    }

    if (part != nullptr) {
        // Needed only for a firmware that has an external-flash part.
        ef = content->EFBytes();
        if (!ef) {
            Logger::Debug(std::string(kPrefix) + "EFFile is nil");
            dfu = nullptr;
            return images;
        }
        Logger::Debug(std::string(kPrefix) + "EFFile is not nil");
        // This image has its own checksum test, different from the one used for the DFU and erase
        // images.
        if (!CRC().IsCRCValidEF(*ef)) {
            Logger::Warn(std::string(kPrefix) + "CRC is not valid for EFFile");
            // The images belong together, so a damaged one takes the others with it.
            dfu = nullptr;
            erase = nullptr;
            ef = nullptr;
            return images;
        }
        Logger::Debug(std::string(kPrefix) + "CRC is valid for EFFile");
    }
    // A firmware whose DFU image was dropped is not offered: its update could only fail.
    usable = dfu != nullptr;
    return images;
}

// Overwrites with null as well as with new images, so the record mirrors the last check. The
// part's image is only touched when the firmware has such a part.
bool FWChecker::StoreCheckedImages(Firmware& firmware, const CheckedImages& images) {
    firmware.DFUFile.Set(images.dfu);
    firmware.EraseFile.Set(images.erase);
    if (images.part != nullptr) images.part->EFFile.Set(images.ef);
    return images.usable;
}

void FWChecker::DeleteNewFWSingle(const std::shared_ptr<Firmware>& firmware) {
    TraceScope trace("FWChecker", "DeleteNewFWSingle");
    // In the offline edition nothing is cleared, since the images could not be fetched again.
    if (!IsOnline() || !firmware) return;
    // CompareVersions takes a present DFU image as "downloaded already", so clearing it is what
    // allows a new download.
    firmware->DFUFile.Clear();
    firmware->EraseFile.Clear();
}

// Clears the images of all firmware reachable through the models with this released name, disabled
// records included. An empty name does nothing.
void FWChecker::DeleteNewFW(const std::optional<std::string>& deviceName) {
    TraceScope trace("FWChecker", "DeleteNewFW");
    if (!IsOnline() || GlobalDefinitions::IsNullOrEmpty(deviceName)) return;
    Logger::Debug("FWChecker DeleteNewFW(): deviceName = " + *deviceName);
    for (const auto& model : Service()->DeviceModels()) {
        // Models that merely contain the name are passed over, as the whole released name has to
        // be equal.
        if (model->ReleasedName != deviceName || !model->CoreConfigurations) continue;
        for (const CoreConfiguration* configuration : *model->CoreConfigurations) {
            if (configuration == nullptr || !configuration->Firmwares) continue;
            for (Firmware* firmware : *configuration->Firmwares) {
                if (firmware == nullptr) continue;
                Logger::Debug("FWChecker DeleteNewFW(): delete images of " + firmware->Name.value_or("") +
                              " " + VersionText(firmware->VersionData()));
                // A firmware listed by several configurations is cleared more than once, which
                // does no harm.
                firmware->DFUFile.Clear();
                firmware->EraseFile.Clear();
            }
        }
    }
}

bool FWChecker::Is2StepDFUProcess(const std::shared_ptr<Version>& currentVersion,
                                  const std::shared_ptr<Firmware>& firmware, bool isShowLog) {
    // Only the log depends on isShowLog; the answer is the same with and without it.
    const auto log = [isShowLog](const std::string& text) {
        if (isShowLog) Logger::Debug("FWChecker Is2StepDFUProcess(): " + text);
    };
    log("currentVersion = " + VersionText(currentVersion) +
        ", firmware = " + (firmware ? VersionText(firmware->VersionData()) : std::string("null")));
    bool answer = false;
    const auto intervals = firmware ? firmware->TwoStepIntervals() : std::nullopt;
    // The intervals decide only when both versions are known and the firmware has intervals. If
    // the current version is known but intervals are absent, the answer stays false.
    if (!Version::IsNullOrEmpty(currentVersion) && firmware &&
        !Version::IsNullOrEmpty(firmware->VersionData()) && intervals) {
        log("check TwoStepIntervals");
        for (const auto& interval : *intervals) {
            // The interval is tested with the version the headset runs. A headset at 2.3.0 and an
            // interval from 2.0.0 to 2.5.0 give two steps; the first interval that fits ends the
            // search.
            if (VersionInterval::IsVersionInInterval(currentVersion, interval)) {
                log("currentVersion is in " + (interval ? interval->ToString() : std::string()));
                answer = true;
                break;
            }
        }
    } else if (firmware && Version::IsNullOrEmpty(currentVersion)) {
        log("currentVersion is null, check EraseName");
        // Without a current version the intervals cannot be asked, so the presence of an erase
        // image in the record decides.
        answer = !GlobalDefinitions::IsNullOrEmpty(firmware->EraseName);
    }
    log("return " + Bool::ToString(answer));
    return answer;
}
