// SimpleDevice: the starts of the firmware update steps, and the two ways into DFU mode or a restart
// outside an update.
#include <algorithm>
#include <set>

#include "device/FirmwareImageCheck.h"
#include "device/SimpleDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/Logger.h"
#include "model/CoreConfiguration.h"
#include "model/CustomFirmwareModel.h"
#include "model/DeviceModel.h"
#include "model/Firmware.h"
#include "native/CRC.h"
#include "native/DFUEngineAgent.h"
#include "native/DFULoader.h"
#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"
#include "native/TestEngineAgent.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Jobs.h"
#include "platform/notify/NotificationCenter.h"

namespace {

// The number of sleeps is shared by both downloads and only their length differs: 9 x 1.0 s gives
// up to 9 s for the DFU part, 9 x 3.0 s up to 27 s for the external flash.
constexpr int kDisconnectWaits = 9;
constexpr double kDisconnectWait = 1.0;
constexpr double kDisconnectWaitEF = 3.0;
constexpr int kDfuModeWaits = 16;
constexpr double kDfuModeWait = 1.0;

// The server firmware's first external-flash part, if it has one.
SharedBytes ExternalFlashImage(const Firmware& firmware) {
    // A missing list, an empty one and a null first entry all give null, which
    // StartDownloadingEFFunc() reports as a failed download.
    if (!firmware.ExternalFlashFirmwareData || firmware.ExternalFlashFirmwareData->empty()) return nullptr;
    const ExternalFlashFirmware* part = firmware.ExternalFlashFirmwareData->front();
    return part ? part->EFFileBytes() : nullptr;
}

// Looks only at whether the list has entries. It can be true while ExternalFlashImage() still
// gives null, so the image itself is tested again before it is written.
bool HasExternalFlashParts(const Firmware& firmware) {
    return firmware.ExternalFlashFirmwareData && !firmware.ExternalFlashFirmwareData->empty();
}

}  // namespace

// What one update writes, held from its start to its end: a download in the catalogue or a package
// loaded meanwhile swaps the records' buffers, never these.
struct SimpleDevice::UpdateImages {
    // The later steps also read this as a sign: held images without a firmware belong to a custom
    // package, and a catalogue update takes its own in their place.
    std::shared_ptr<Firmware> firmware;  // none for a custom-firmware update
    SharedBytes dfu;
    // May be null. For a custom package its presence is what makes the update a two-step one.
    SharedBytes erase;
    SharedBytes ef;
    // The ids the headset had when the update started (in run-time mode, mostly).
    std::optional<std::pair<std::int64_t, std::int64_t>> startIds;
};

// --- The firmware of an update

std::string SimpleDevice::WhyNotItsFirmware(const Firmware& firmware) const {
    // An empty text means that the firmware may be written; anything else is the reason against
    // it, ready for the log.
    const auto model = CurrentDeviceModel();
    const auto own = CurrentCoreConfiguration();
    if (!model || !own) return "the headset's model is not known";
    // Compared by id and not by pointer, so a firmware record from an earlier load of the
    // catalogue still matches.
    const auto offers = [&](const CoreConfiguration& core) {
        return core.Firmwares &&
               std::any_of(core.Firmwares->begin(), core.Firmwares->end(), [&](const Firmware* each) {
                   return each && each->FirmwareId == firmware.FirmwareId;
               });
    };
    // The configuration is asked without a firmware first: if it also names other models, the
    // update is refused whoever offers the firmware.
    if (auto why = model->OtherModelsNamedBy(*own, nullptr); !why.empty()) return why;
    // In its update mode a headset named by the record of an update cut short runs none of its model's
    // firmware: whichever configuration of the model offers it.
    std::vector<const CoreConfiguration*> through{own.get()};
    // The headset's own configuration is in the list already and is left out here, so it is not
    // asked twice.
    if (InterruptedUpdate() && model->CoreConfigurations)
        for (const CoreConfiguration* core : *model->CoreConfigurations)
            if (core && core != own.get()) through.push_back(core);
    // At least one configuration must offer the firmware, and each one that does must name no
    // other model with it. If two offer it and the second gives a reason, that reason wins
    // although the first had none.
    bool offered = false;
    for (const CoreConfiguration* core : through) {
        if (!offers(*core)) continue;
        offered = true;
        if (auto why = model->OtherModelsNamedBy(*core, &firmware); !why.empty()) return why;
    }
    if (offered) return std::string();
    return "firmware " + std::to_string(firmware.FirmwareId) + " is not offered by core configuration " +
           std::to_string(own->CoreConfigurationId) + " of device model " +
           std::to_string(model->DeviceModelId);
}

// --- The images of an update

std::shared_ptr<const SimpleDevice::UpdateImages> SimpleDevice::TakeUpdateImages(bool custom) {
    // Collects the buffers in a new object and publishes it only when complete. On a null return
    // the images held before stay in place, and a reader of HeldUpdateImages() sees either the old
    // set or the whole new one.
    auto images = std::make_shared<UpdateImages>();
    if (custom) {
        const auto package = CustomFirmwareModel::Instance();
        // The package may have been switched off since the caller looked, so its state is asked
        // again here.
        if (!package || !package->IsEnabled()) return nullptr;
        images->dfu = package->DFUFileBytes();
        images->erase = package->EraseFileBytes();
        images->ef = package->EFFileBytes();
    } else {
        images->firmware = CurrentFirmware();
        if (!images->firmware) return nullptr;
        // Asked at the moment the images are taken, because the model or the firmware may have
        // been set anew since the firmware was assigned.
        if (const auto why = WhyNotItsFirmware(*images->firmware); !why.empty()) {
            Logger::Warn("SimpleDevice TakeUpdateImages(): firmware " +
                         images->firmware->VersionString.value_or("") + " is not written to " + Name() +
                         ": " + why);
            return nullptr;
        }
        images->dfu = images->firmware->DFUFileBytes();
        images->erase = images->firmware->EraseFileBytes();
        images->ef = ExternalFlashImage(*images->firmware);
    }
    // Ids are kept only as a pair. With one of them missing startIds stays empty and
    // OwnDeviceIds() does without it.
    if (const auto record = DeviceProperties(); record && record->VendorId() && record->ProductId())
        images->startIds = std::make_pair(*record->VendorId(), *record->ProductId());
    // Locked only now, since the accessors called above lock the same mutex.
    std::lock_guard guard(mutex_);
    updateImages_ = images;
    return images;
}

std::shared_ptr<const SimpleDevice::UpdateImages> SimpleDevice::HeldUpdateImages() const {
    std::lock_guard guard(mutex_);
    return updateImages_;
}

// Carries a running update over to the object that stands for the headset after it came back. The
// old object's present mode becomes this one's previous mode. The buffers are shared, not copied,
// so both objects hold the same images.
void SimpleDevice::AdoptUpdateFrom(const SimpleDevice& previous) {
    SetCurrentState(previous.CurrentState());
    SetPreviousMode(previous.Mode());
    SetCurrentFirmware(previous.CurrentFirmware());
    if (DeviceIdString().empty()) SetDeviceIdString(previous.DeviceIdString());
    // Fetched before this object's lock is taken, so the locks of the two devices are not held at
    // the same time.
    auto images = previous.HeldUpdateImages();
    std::lock_guard guard(mutex_);
    updateImages_ = std::move(images);
}

std::set<FirmwareImageCheck::DeviceIds> SimpleDevice::OwnDeviceIds() const {
    // The headset's ids in either mode: as it is now, as it was when the update started, and every core
    // configuration of its model.
    std::set<FirmwareImageCheck::DeviceIds> ids;
    // A headset that started the update under its run-time ids and now shows its DFU-mode ids has
    // both pairs in the set, so an image is not refused merely because the headset changed its
    // mode.
    if (const auto record = DeviceProperties(); record && record->VendorId() && record->ProductId())
        ids.emplace(*record->VendorId(), *record->ProductId());
    if (const auto held = HeldUpdateImages(); held && held->startIds) ids.insert(*held->startIds);
    if (const auto model = CurrentDeviceModel()) FirmwareImageCheck::AddDevicesOf(*model, ids);
    return ids;
}

// The tests build on each other: a null or short image ends before it is dereferenced or its
// suffix is looked for, and the ids are compared only after the CRC has held. Each refusal logs
// its own reason under the name given in "what".
bool SimpleDevice::IsFlashable(const SharedBytes& image, const char* what) const {
    const auto refuse = [&](const std::string& why) {
        Logger::Warn(std::string("SimpleDevice IsFlashable(): ") + what + " " + why);
        return false;
    };
    if (!image || image->size() < FirmwareImageCheck::kSuffixSize)
        return refuse("is shorter than its DFU suffix");
    if (!CRC().IsCRCValid(*image)) return refuse("fails its CRC");
    const auto ids = FirmwareImageCheck::ImageIds(*image);
    if (!ids) return refuse("has no DFU suffix");
    if (!FirmwareImageCheck::Fits(*ids, OwnDeviceIds()))
        return refuse("is for the device " + ids->ToString() + ", not for this headset");
    return true;
}

// --- Reconfigure

DFUResult SimpleDevice::StartReconfiguring(bool isCustomFirmware) {
    TraceScope trace("SimpleDevice", "StartReconfiguring");
    const auto package = CustomFirmwareModel::Instance();
    // A request for a custom update without an enabled package falls through to the catalogue's
    // firmware, with all of its checks.
    const bool custom = isCustomFirmware && package && package->IsEnabled();
    const auto notFound = [] {
        Logger::Debug("SimpleDevice StartReconfiguring(): return NewFWNotFound");
        return DFUResult(DFUResult::NewFWNotFound);
    };
    if (!custom) {
        const auto firmware = CurrentFirmware();
        if (!firmware) {
            Logger::Warn("SimpleDevice StartReconfiguring(): Firmware is null");
            return notFound();
        }
        // The erase file is demanded only when the firmware names one; a firmware without an erase
        // name passes with its DFU file alone.
        if (!firmware->DFUFile.IsPresent() ||
            (!GlobalDefinitions::IsNullOrEmpty(firmware->EraseName) && !firmware->EraseFile.IsPresent())) {
            Logger::Warn("SimpleDevice StartReconfiguring(): DFUFile or EraseName is null");
            return notFound();
        }
    }
    // Null when the package was switched off in between, or when the firmware is not one for this
    // headset. Both are reported to the caller as not found.
    const auto images = TakeUpdateImages(custom);
    if (!images) return notFound();
    // No headset goes into DFU mode for an image it would refuse: checked now, and again before it is
    // written.
    const bool eraseNeeded =
        custom ? images->erase != nullptr : !GlobalDefinitions::IsNullOrEmpty(images->firmware->EraseName);
    // The erase image is looked at only when the update needs one. For a custom package that means
    // it has one; for the catalogue it means the firmware names one, and then a null buffer is
    // refused.
    if (!IsFlashable(images->dfu, "the DFU image") ||
        (eraseNeeded && !IsFlashable(images->erase, "the erase image"))) {
        Logger::Debug("SimpleDevice StartReconfiguring(): return NewFWBad");
        return DFUResult::NewFWBad;
    }
    // Success only means that the work was handed to the background. The captured shared pointer
    // keeps this object alive until it ends, which requires the object to be owned by a
    // shared_ptr.
    GlobalDefinitions::RunInBackground(0.0, [self = shared_from_this()] { self->StartReconfiguringFunc(); });
    Logger::Debug("SimpleDevice StartReconfiguring(): return Success");
    return DFUResult::Success;
}

void SimpleDevice::StartReconfiguringFunc() {
    TraceScope trace("SimpleDevice", "StartReconfiguringFunc");
    // With an enabled package that has no erase image this is one step, even if Is2StepUpdate()
    // would say two for the current firmware. Without such a package the versions decide.
    const auto package = CustomFirmwareModel::Instance();
    // A loaded package decides, also for an update with the service's firmware.
    const bool twoStep = package && package->IsEnabled() ? package->EraseFileBytes() != nullptr
                                                         : Is2StepUpdate(CurrentFirmware());
    DFUEngine().StartReconfiguring(DevicePathText(), twoStep);
}

void SimpleDevice::AbortUpdate() {
    GiveUpUpdate();
    DFUEngineAgent::SetIsAbortUpdate(true);
}

// Background jobs compare this counter with its value at their start. With 4 at the start, giving
// up makes it 5 and the job stops, while a download started afterwards takes 5 and runs. A plain
// flag would have to be reset and could let the old job go on.
void SimpleDevice::GiveUpUpdate() {
    SetDeviceState(GlobalState::Idle);
    ++updatesGivenUp_;
}

void SimpleDevice::ClearAbortUpdateFlag() { DFUEngineAgent::SetIsAbortUpdate(false); }

// --- Download

void SimpleDevice::StartDownloading(SharedBytes customDfuFile, SharedBytes customEraseFile) {
    TraceScope trace("SimpleDevice", "StartDownloading");
    // The custom DFU file alone decides the kind of update: without it the catalogue's firmware is
    // used. As nothing is returned, failures here reach the user as a status notification.
    if (!customDfuFile) {
        const auto firmware = CurrentFirmware();
        if (!firmware) {
            Logger::Warn("SimpleDevice StartDownloading(): Firmware is null");
            PostUpgradeStatus(DFULoader::kStateDownload, DFULoader::kEventFailed, 0);
            return;
        }
        if (!firmware->DFUFile.IsPresent() ||
            (!GlobalDefinitions::IsNullOrEmpty(firmware->EraseName) && !firmware->EraseFile.IsPresent())) {
            // The update holds its images since its start; without them the record's count.
            const auto held = HeldUpdateImages();
            // Held images of a custom package do not count here, as they carry no firmware.
            if (!held || !held->firmware) {
                Logger::Warn("SimpleDevice StartDownloading(): DFUFile or EraseName is null");
                PostUpgradeStatus(DFULoader::kStateDownload, DFULoader::kEventFailed, 0);
                return;
            }
        }
        // An erase file without a DFU file is dropped, so the job cannot mix a custom erase image
        // with the catalogue's firmware.
        customEraseFile = nullptr;
    }
    // Read before the job is queued, so that giving up while the job still waits for its turn
    // counts as well.
    const std::uint64_t update = updatesGivenUp_;
    GlobalDefinitions::RunInBackground(0.0,
                                       [self = shared_from_this(), customDfuFile, customEraseFile, update] {
                                           self->StartDownloadingFunc(customDfuFile, customEraseFile, update);
                                       });
}

// Returns at once when no disconnect is pending. Otherwise it sleeps first and then looks, so a
// headset back after 2.5 s is seen at the third look with 1 s sleeps. False means that it stayed
// away through all of them.
bool SimpleDevice::WaitWhileDisconnected(double interval, const char* logPrefix) {
    if (!IsDisconnectLastReceived()) return true;
    Logger::Debug(std::string("SimpleDevice StartDownloadingFunc(): ") + logPrefix +
                  "IsDisconnectLastReceived");
    for (int wait = 0; wait < kDisconnectWaits; ++wait) {
        platform::SleepFor(platform::Seconds(interval));
        if (!IsDisconnectLastReceived()) return true;
    }
    Logger::Warn(std::string("SimpleDevice StartDownloadingFunc(): ") + logPrefix + "timeout exceeded");
    return false;
}

// Without a number there is no update to compare with, so the answer is false.
bool SimpleDevice::IsGivenUp(std::optional<std::uint64_t> update) const {
    return update && *update != updatesGivenUp_;
}

bool SimpleDevice::IsDownloadStillWanted(std::optional<std::uint64_t> update) const {
    if (!IsGivenUp(update)) return true;
    Logger::Warn("SimpleDevice StartDownloadingFunc(): the update was given up, nothing is written");
    return false;
}

void SimpleDevice::WaitForItsDfuModeRecord(std::optional<std::uint64_t> update) const {
    // On it goes after 16 s, and the step itself finds out whether the headset is in DFU mode.
    for (int wait = 0; wait < kDfuModeWaits; ++wait) {
        // Looked at before the sleep, so a record already in DFU mode costs no wait. Giving up and
        // shutdown end the wait early; as nothing is returned, callers check for a given-up update
        // themselves.
        const auto record = DeviceProperties();
        if (record && record->HasDfuModeProductId()) return;
        if (IsGivenUp(update) || platform::IsShuttingDown()) return;
        platform::SleepFor(platform::Seconds(kDfuModeWait));
    }
}

// Picks the images, waits for the headset to return in DFU mode, checks the images against it and
// only then starts the engine. The order matters: the waits can take up to 25 s together, so
// whether the update is still wanted is asked after each of them.
void SimpleDevice::StartDownloadingFunc(SharedBytes customDfuFile, SharedBytes customEraseFile,
                                        std::optional<std::uint64_t> update) {
    TraceScope trace("SimpleDevice", "StartDownloadingFunc");
    const bool custom = customDfuFile != nullptr;
    // The update goes on with the firmware it started with, whatever was assigned to the headset since.
    std::shared_ptr<const UpdateImages> held;
    if (!custom) {
        held = HeldUpdateImages();
        // Nothing usable is held when the update did not begin with StartReconfiguring() on this
        // object, or when the images came from a custom package. They are taken now, with the same
        // check of the firmware.
        if (!held || !held->firmware) held = CurrentFirmware() ? TakeUpdateImages(false) : nullptr;
    }
    const bool twoStep = custom ? customEraseFile != nullptr : held && Is2StepUpdate(held->firmware);
    const bool back = WaitWhileDisconnected(kDisconnectWait, custom ? "CF " : "");
    // Comes before the timeout is reported, so an update that was given up ends without a failure
    // notification.
    if (!IsDownloadStillWanted(update)) return;
    if (!back) {
        PostUpgradeStatus(DFULoader::kStateDownload, DFULoader::kEventFailed, 0);
        return;
    }
    // The headset comes back from the reconfigure under its DFU-mode ids.
    WaitForItsDfuModeRecord(update);
    if (!IsDownloadStillWanted(update)) return;

    SharedBytes dfu = customDfuFile;
    SharedBytes erase = customEraseFile;
    if (!custom) {
        if (!held) {
            Logger::Warn("SimpleDevice StartDownloadingFunc(): Firmware is null");
            PostUpgradeStatus(DFULoader::kStateDownload, DFULoader::kEventFailed, 0);
            return;
        }
        dfu = held->dfu;
        // The erase image is left out of a one-step update even when the firmware has one, so the
        // engine gets no second image.
        erase = twoStep ? held->erase : nullptr;
    }
    // Checked again because the headset may have other ids by now, and because custom files come
    // in as arguments and not from the images checked at the start.
    if (!IsFlashable(dfu, "the DFU image") || (twoStep && !IsFlashable(erase, "the erase image"))) {
        PostUpgradeStatus(DFULoader::kStateDownload, DFULoader::kEventFailed, 0);
        return;
    }
    // Stands in for the erase image of a one-step update, so the engine is given an empty buffer
    // and the size 0. It is a local, and so outlives the reference bound to it.
    const Bytes none;
    const Bytes& dfuBytes = *dfu;
    const Bytes& eraseBytes = erase ? *erase : none;
    DFUEngine().StartDownloading(DevicePathText(), dfuBytes, dfuBytes.size(), eraseBytes, eraseBytes.size(),
                                 twoStep);
}

// --- Verify

void SimpleDevice::StartVerifying() {
    // Taken here and not in the job, as in StartDownloading(), so giving up before the job runs
    // also keeps the headset from being reset.
    const std::uint64_t update = updatesGivenUp_;
    GlobalDefinitions::RunInBackground(
        0.0, [self = shared_from_this(), update] { self->StartVerifyingFunc(update); });
}

bool SimpleDevice::AwaitsItsReset() const {
    const auto record = DeviceProperties();
    // A HID device is ruled out first. For the others either sign of DFU mode is enough, the
    // product id or the mode set on this object, and only then is the loader asked about the path.
    if (!record || record->Type() == kDeviceTypeHid ||
        !(record->HasDfuModeProductId() || Mode() == ModeType::DFU_8670))
        return false;
    return DFULoader::AwaitsReset(DevicePathText());
}

void SimpleDevice::StartVerifyingFunc(std::optional<std::uint64_t> update) {
    // The download followed the chip through the resets between a two-step update's images, back to its DFU
    // mode; the listener may announce that return only now, and until the headset has its record the path it
    // shows is the one the chip left.
    WaitForItsDfuModeRecord(update);
    // Asked after the wait, which can last 16 s. The headset is then left in the mode it is in.
    if (IsGivenUp(update)) {
        Logger::Warn("SimpleDevice StartVerifyingFunc(): the update was given up, the headset is not reset");
        return;
    }
    DFUEngine().StartVerifying(DevicePathText());
}

// --- External flash

namespace {

// A missing record or id becomes 0. The ids are cut to 16 bits, the width the external-flash calls
// are given.
std::pair<std::uint16_t, std::uint16_t> IdsOf(const std::shared_ptr<DevicePropertiesClass>& record) {
    if (!record) return {0, 0};
    return {static_cast<std::uint16_t>(record->VendorId().value_or(0)),
            static_cast<std::uint16_t>(record->ProductId().value_or(0))};
}

}  // namespace

DFUResult SimpleDevice::StartReconfiguringEF() {
    TraceScope trace("SimpleDevice", "StartReconfiguringEF");
    const auto firmware = CurrentFirmware();
    if (!firmware) {
        Logger::Warn("SimpleDevice StartReconfiguringEF(): Firmware is null");
        Logger::Debug("SimpleDevice StartReconfiguringEF(): return NewFWNotFound");
        return DFUResult::NewFWNotFound;
    }
    // Either part is enough: a firmware that has only external-flash parts gets through, and only
    // one with neither is refused.
    if (!firmware->DFUFile.IsPresent() && !HasExternalFlashParts(*firmware)) {
        Logger::Warn("SimpleDevice StartReconfiguringEF(): DFUFile or EFName is null");
        Logger::Debug("SimpleDevice StartReconfiguringEF(): return NewFWNotFound");
        return DFUResult::NewFWNotFound;
    }
    // After the DFU part the update holds its images already; an update of the external flash alone
    // takes them now.
    if (const auto held = HeldUpdateImages(); (!held || !held->firmware) && !TakeUpdateImages(false)) {
        Logger::Debug("SimpleDevice StartReconfiguringEF(): return NewFWNotFound");
        return DFUResult::NewFWNotFound;
    }
    GlobalDefinitions::RunInBackground(0.0,
                                       [self = shared_from_this()] { self->StartReconfiguringEFFunc(); });
    Logger::Debug("SimpleDevice StartReconfiguringEF(): return Success");
    return DFUResult::Success;
}

void SimpleDevice::StartReconfiguringEFFunc() {
    // The chip restarts into its update mode: its return must count as an arrival, as the DFU steps'
    // restarts do, also when the listener hears of the new HID interface before the old USB device's
    // departure.
    DeviceManager_objc::setIsForceConnect(true);
    // Read when the job runs, not when the step was asked for, so the ids are those of the record
    // the headset has at that moment.
    const auto [vendor, product] = IdsOf(DeviceProperties());
    DFUEngine().StartReconfiguringEF(DevicePathText(), vendor, product);
}

void SimpleDevice::StartDownloadingEF(SharedBytes customEFFile) {
    TraceScope trace("SimpleDevice", "StartDownloadingEF");
    if (!customEFFile) {
        const auto firmware = CurrentFirmware();
        if (!firmware) {
            Logger::Warn("SimpleDevice StartDownloadingEF(): Firmware is null");
            PostUpgradeStatus(DFULoader::kStateDownloadEF, DFULoader::kEventFailed, 0);
            return;
        }
        // The same test as in StartReconfiguringEF(). Whether there is an image to write is found
        // out only in the job, from the held images.
        if (!firmware->DFUFile.IsPresent() && !HasExternalFlashParts(*firmware)) {
            Logger::Warn("SimpleDevice StartDownloadingEF(): EFFile is null");
            PostUpgradeStatus(DFULoader::kStateDownloadEF, DFULoader::kEventFailed, 0);
            return;
        }
    }
    GlobalDefinitions::RunInBackground(
        0.0, [self = shared_from_this(), customEFFile] { self->StartDownloadingEFFunc(customEFFile); });
}

void SimpleDevice::StartDownloadingEFFunc(SharedBytes customEFFile) {
    TraceScope trace("SimpleDevice", "StartDownloadingEFFunc");
    const bool custom = customEFFile != nullptr;
    if (!WaitWhileDisconnected(kDisconnectWaitEF, custom ? "CF " : "")) {
        PostUpgradeStatus(DFULoader::kStateDownload, DFULoader::kEventFailed, 0);
        return;
    }
    SharedBytes image = customEFFile;
    if (!custom) {
        // Prefers the images held since the start, so the external flash gets the part that
        // belongs to the DFU image already written.
        auto held = HeldUpdateImages();
        if (!held || !held->firmware) held = CurrentFirmware() ? TakeUpdateImages(false) : nullptr;
        image = held ? held->ef : nullptr;
    }
    // The external-flash image has a CRC test of its own, in place of the tests IsFlashable()
    // makes on DFU images.
    if (!image || !CRC().IsCRCValidEF(*image)) {
        Logger::Warn(
            "SimpleDevice StartDownloadingEFFunc(): the external-flash image is missing or fails its CRC");
        PostUpgradeStatus(DFULoader::kStateDownloadEF, DFULoader::kEventFailed, 0);
        return;
    }
    const auto [vendor, product] = IdsOf(DeviceProperties());
    DFUEngine().StartDownloadingEF(DevicePathText(), *image, image->size(), vendor, product);
}

void SimpleDevice::StartVerifyingEF() {
    GlobalDefinitions::RunInBackground(0.0, [self = shared_from_this()] { self->StartVerifyingEFFunc(); });
}

void SimpleDevice::StartVerifyingEFFunc() {
    // The finish restarts the chip into its new image.
    DeviceManager_objc::setIsForceConnect(true);
    // Fetched again for this step, since the headset may have had another record during the
    // download.
    const auto [vendor, product] = IdsOf(DeviceProperties());
    DFUEngine().StartVerifyingEF(DevicePathText(), vendor, product);
}

// --- Outside an update

bool SimpleDevice::SwitchToClassicDFU() {
    // Set before the switch, because the headset can leave and return while the call is still
    // running, and that return is to count as an arrival.
    Logger::Debug("SimpleDevice SwitchToClassicDFU(): Set IsForceConnect to true");
    DeviceManager_objc::setIsForceConnect(true);
    if (ApplyConfiguration(ConfigurationType(ConfigurationType::SwitchToClassicDFU).ToString())) {
        Logger::Debug("SimpleDevice SwitchToClassicDFU(): reset successfully, return true");
        return true;
    }
    // No restart is coming, so the flag is taken back; left on, it would still be set for some
    // later, unrelated connection.
    Logger::Debug("SimpleDevice SwitchToClassicDFU(): Set IsForceConnect to false");
    DeviceManager_objc::setIsForceConnect(false);
    Logger::Debug("SimpleDevice SwitchToClassicDFU(): return false");
    return false;
}

bool SimpleDevice::ResetDevice() {
    Logger::Debug("SimpleDevice ResetDevice(): Set IsForceConnect to true");
    DeviceManager_objc::setIsForceConnect(true);
    // Zero is the engine's success here. As in SwitchToClassicDFU(), the flag is set before the
    // call and taken back only on failure, so after a success it stays on for the headset's
    // return.
    if (TestEngine().WarmReset(DevicePathText()) == 0) {
        Logger::Debug("SimpleDevice ResetDevice(): return true");
        return true;
    }
    Logger::Debug("SimpleDevice ResetDevice(): Set IsForceConnect to false");
    DeviceManager_objc::setIsForceConnect(false);
    Logger::Debug("SimpleDevice ResetDevice(): return false");
    return false;
}

// The numbers travel as text, so a failed download arrives with percent "0". This object is named
// as the sender, which lets a listener tell which headset the status is about.
void SimpleDevice::PostUpgradeStatus(int state, int event, int percent) {
    platform::NotificationCenter::Default().Post(DFULoader::kUpgradeStatusNotification,
                                                 {{"state", std::to_string(state)},
                                                  {"event", std::to_string(event)},
                                                  {"percent", std::to_string(percent)}},
                                                 this);
}
