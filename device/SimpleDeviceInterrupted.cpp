// SimpleDevice: a headset in its update mode, named by the record of an update cut short on it.
#include <set>

#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/UpdatesUnderWay.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "model/Catalogue.h"
#include "model/CoreConfiguration.h"
#include "model/DeviceModel.h"
#include "model/Firmware.h"
#include "native/DevicePropertiesClass.h"
#include "service/FWServerData.h"

namespace {

// The model's own firmware of that id and version, when the catalogue still offers it.
Firmware* ModelsFirmware(const DeviceModel& model, std::int64_t id, const std::string& version,
                         bool allowDisabled) {
    if (!model.CoreConfigurations) return nullptr;
    for (const CoreConfiguration* core : *model.CoreConfigurations) {
        if (!core || !core->Firmwares) continue;
        for (Firmware* firmware : *core->Firmwares)
            if (firmware && firmware->FirmwareId == id && firmware->VersionString == version &&
                (firmware->IsEnabled || allowDisabled))
                return firmware;
    }
    return nullptr;
}

// The model's configuration of its update mode under these ids, where its boot loader takes an image.
// It needs no device settings: in that mode a headset has nothing to configure.
CoreConfiguration* UpdateModeConfiguration(const DeviceModel& model, std::int64_t vendorId,
                                           std::int64_t productId) {
    if (!model.CoreConfigurations) return nullptr;
    for (CoreConfiguration* core : *model.CoreConfigurations)
        if (core && core->VendorId == vendorId && core->ProductId == productId &&
            core->Mode() == ModeType::DFU_8670)
            return core;
    return nullptr;
}

// How many of the catalogue's models (by id, a repeated record counted once) have an update mode under
// these ids.
std::size_t ModelsOfTheUpdateMode(const std::vector<std::shared_ptr<DeviceModel>>& models,
                                  std::int64_t vendorId, std::int64_t productId) {
    std::set<std::int64_t> ids;
    for (const auto& model : models)
        if (model && UpdateModeConfiguration(*model, vendorId, productId)) ids.insert(model->DeviceModelId);
    return ids.size();
}

std::string IdsText(const std::optional<std::int64_t>& vendorId,
                    const std::optional<std::int64_t>& productId) {
    const auto hex = [](const std::optional<std::int64_t>& id) {
        return id ? Int::ToHexString(*id, false) : std::string("none");
    };
    return hex(vendorId) + ":" + hex(productId);
}

// The catalogue's model of the record, when it is still that model and offered; why not otherwise.
std::shared_ptr<DeviceModel> ModelOf(const std::vector<std::shared_ptr<DeviceModel>>& models,
                                     const UpdateUnderWay& update, std::string& why) {
    std::shared_ptr<DeviceModel> model;
    for (const auto& each : models)
        if (each && each->DeviceModelId == update.DeviceModelId) {
            model = each;
            break;
        }
    // An id the catalogue gave to another model since names nothing.
    if (!model) {
        why = "the catalogue has no model " + std::to_string(update.DeviceModelId);
        return nullptr;
    }
    if (model->ReleasedName != update.DeviceModelName) {
        why = "the catalogue's model " + std::to_string(update.DeviceModelId) + " is " +
              model->ReleasedName.value_or("unnamed") + " now";
        return nullptr;
    }
    if (!(model->IsEnabled || GlobalInfo::SharedInstance().IsDisabledItemsAllowed())) {
        why = "the catalogue no longer offers that model";
        return nullptr;
    }
    return model;
}

}  // namespace

bool SimpleDevice::ShowsUpdateModeOf(const UpdateUnderWay& update) const {
    const auto models = service_ ? service_->DeviceModels() : std::vector<std::shared_ptr<DeviceModel>>();
    std::string why;
    const auto model = ModelOf(models, update, why);
    const auto record = DeviceProperties();
    const auto vendorId = record ? record->VendorId() : std::nullopt;
    const auto productId = record ? record->ProductId() : std::nullopt;
    return model && vendorId && productId && UpdateModeConfiguration(*model, *vendorId, *productId);
}

bool SimpleDevice::IdentifyAsInterrupted(std::shared_ptr<const UpdateUnderWay> update, bool byPortAlone,
                                         bool atAnotherPort) {
    TraceScope trace("SimpleDevice", "IdentifyAsInterrupted");
    if (!update) return false;
    const auto refuse = [&](const std::string& why) {
        Logger::Warn("SimpleDevice IdentifyAsInterrupted(): the update of " + update->DeviceModelName +
                     " cut short is not taken up: " + why);
        return false;
    };
    const bool allowDisabled = GlobalInfo::SharedInstance().IsDisabledItemsAllowed();
    const auto models = service_ ? service_->DeviceModels() : std::vector<std::shared_ptr<DeviceModel>>();
    std::string why;
    const auto model = ModelOf(models, *update, why);
    if (!model) return refuse(why);
    const auto record = DeviceProperties();
    const auto vendorId = record ? record->VendorId() : std::nullopt;
    const auto productId = record ? record->ProductId() : std::nullopt;
    const auto core = vendorId && productId
                          ? HoldLinked(model, UpdateModeConfiguration(*model, *vendorId, *productId))
                          : nullptr;
    if (!core)
        return refuse("the ids " + IdsText(vendorId, productId) +
                      " of the headset are not those of that model's " + "update mode");
    // A firmware the catalogue has withdrawn since: the firmware checks offer what the catalogue has for
    // the version the headset ran.
    std::shared_ptr<Firmware> firmware;
    if (!update->IsCustomFirmware) {
        firmware = HoldLinked(model, ModelsFirmware(*model, update->FirmwareId.value_or(0),
                                                    update->FirmwareVersion.value_or(""), allowDisabled));
        if (!firmware)
            Logger::Info("SimpleDevice IdentifyAsInterrupted(): the catalogue no longer offers firmware " +
                         update->FirmwareVersion.value_or("") + " (" +
                         std::to_string(update->FirmwareId.value_or(0)) + ") for " + update->DeviceModelName);
    }

    // Headsets of those models show the same in their update mode: the port alone cannot tell them apart.
    const bool modelUntold = byPortAlone && ModelsOfTheUpdateMode(models, *vendorId, *productId) > 1;

    // Also over what the catalogue made of the headset by its ids: the record knows the chip surely.
    SetName(update->DeviceModelName);
    SetCurrentDeviceModel(model);
    SetCurrentCoreConfiguration(core);
    SetMode(core->Mode());
    SetFWVersion(nullptr);
    SetCurrentDeviceSettings(HoldLinked(core, core->GetDeviceSettings(nullptr, allowDisabled)));
    SetCurrentADK(HoldLinked(core, core->GetAdk(nullptr, allowDisabled)));
    {
        std::lock_guard guard(mutex_);
        interruptedUpdate_ = update;
    }
    if (firmware) {
        if (const auto why = WhyNotItsFirmware(*firmware); !why.empty()) {
            Logger::Warn("SimpleDevice IdentifyAsInterrupted(): firmware " +
                         update->FirmwareVersion.value_or("") + " is not given to " +
                         update->DeviceModelName + ": " + why);
            firmware = nullptr;
        }
    }
    SetCurrentFirmware(firmware);
    {
        std::lock_guard guard(mutex_);
        interruptedFirmware_ = firmware;
        interruptedModelUntold_ = modelUntold;
        interruptedElsewhere_ = atAnotherPort;
        interruptedBySerial_ = !byPortAlone && !atAnotherPort;
    }
    if (atAnotherPort)
        Logger::Info(
            "SimpleDevice IdentifyAsInterrupted(): the chip is not at the port where the update of " +
            update->DeviceModelName + " was cut short (" + UpdatesUnderWay::PortName(update->LocationId) +
            "): only the user can say it is that headset");
    if (modelUntold)
        Logger::Info(
            "SimpleDevice IdentifyAsInterrupted(): nothing the chip shows tells its model: only its "
            "port names it, and the catalogue gives its update mode's ids to more than one model");
    Logger::Info(
        "SimpleDevice IdentifyAsInterrupted(): " + update->DeviceModelName +
        " in its update mode, its update cut short goes on with " +
        (update->IsCustomFirmware ? std::string("a custom firmware package")
         : firmware               ? "firmware " + update->FirmwareVersion.value_or("")
                    : "what the catalogue offers for version " + update->FromVersion.value_or("(unknown)")));
    return true;
}

std::shared_ptr<const UpdateUnderWay> SimpleDevice::InterruptedUpdate() const {
    std::lock_guard guard(mutex_);
    return interruptedUpdate_;
}

bool SimpleDevice::IsInterruptedModelUntold() const {
    std::lock_guard guard(mutex_);
    return interruptedUpdate_ && interruptedModelUntold_;
}

bool SimpleDevice::IsInterruptedElsewhere() const {
    std::lock_guard guard(mutex_);
    return interruptedUpdate_ && interruptedElsewhere_;
}

std::shared_ptr<Firmware> SimpleDevice::InterruptedFirmware() const {
    std::lock_guard guard(mutex_);
    return interruptedFirmware_;
}

bool SimpleDevice::Is2StepUpdate(const std::shared_ptr<Firmware>& firmware) const {
    auto version = FWVersion();
    // In its update mode the headset tells no version: the update goes on as it began.
    if (const auto update = InterruptedUpdate();
        update && Version::IsNullOrEmpty(version) && update->FromVersion)
        version = Version::initWithVersion(update->FromVersion);
    return DeviceManager::SharedInstance().Is2StepDFUProcess(version, firmware);
}

SimpleDevice::Seen SimpleDevice::AsSeen() const {
    Seen seen;
    const auto record = DeviceProperties();
    if (record) {
        if (record->LocationId() != 0) seen.location = record->LocationId();
        seen.path = record->DevicePath();
        seen.vendorId = record->VendorId();
        seen.productId = record->ProductId();
        if (const auto serial = record->SerialNumber(); serial && !serial->empty())
            seen.serialNumber = serial;
    }
    seen.name = Name();
    const bool inUpdateMode = (record && record->HasDfuModeProductId()) || Mode() == ModeType::DFU_8670;
    std::lock_guard guard(mutex_);
    if (interruptedUpdate_) seen.interruptedUpdate = interruptedUpdate_->Id;
    // In its update mode a chip may show a boot loader's serial number, which any chip may show.
    seen.ownSerialNumber =
        seen.serialNumber && (!inUpdateMode || (interruptedUpdate_ && interruptedBySerial_));
    return seen;
}

bool SimpleDevice::Seen::IsSameHeadset(const Seen& now) const {
    if (name.empty() || now.name != name || now.interruptedUpdate != interruptedUpdate) return false;
    if (ownSerialNumber) return now.ownSerialNumber && now.serialNumber == serialNumber;
    const bool samePort = location ? now.location == location : path && now.path == path;
    return samePort && !now.ownSerialNumber && now.vendorId == vendorId && now.productId == productId &&
           now.serialNumber == serialNumber;
}
