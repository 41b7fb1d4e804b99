// SimpleDevice: a headset in its update mode, named by the record of an update cut short on it.
#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/UpdatesUnderWay.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "model/Catalogue.h"
#include "model/CoreConfiguration.h"
#include "model/DeviceModel.h"
#include "model/Firmware.h"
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

}  // namespace

bool SimpleDevice::IdentifyAsInterrupted(std::shared_ptr<const UpdateUnderWay> update) {
    TraceScope trace("SimpleDevice", "IdentifyAsInterrupted");
    if (!update) return false;
    const auto refuse = [&](const std::string& why) {
        Logger::Warn("SimpleDevice IdentifyAsInterrupted(): the update of " + update->DeviceModelName +
                     " cut short is not taken up: " + why);
        return false;
    };
    const bool allowDisabled = GlobalInfo::SharedInstance().IsDisabledItemsAllowed();
    std::shared_ptr<DeviceModel> model;
    for (const auto& each : service_ ? service_->DeviceModels() : std::vector<std::shared_ptr<DeviceModel>>())
        if (each && each->DeviceModelId == update->DeviceModelId) model = each;
    // An id the catalogue gave to another model since names nothing.
    if (!model || !(model->IsEnabled || allowDisabled) || model->ReleasedName != update->DeviceModelName)
        return refuse("the catalogue has no such model");
    std::shared_ptr<Firmware> firmware;
    if (!update->IsCustomFirmware) {
        firmware = HoldLinked(model, ModelsFirmware(*model, update->FirmwareId.value_or(0),
                                                    update->FirmwareVersion.value_or(""), allowDisabled));
        if (!firmware) return refuse("the catalogue offers no such firmware for it");
    }

    SetName(update->DeviceModelName);
    SetCurrentDeviceModel(model);
    // Its ids must be those of the model's update mode, where the boot loader takes an image.
    if (!GetAllInstances(false) || Mode() != ModeType::DFU_8670) {
        SetName(std::string());
        SetMode(ModeType::Unknown);
        ClearRecords();
        return refuse("the headset is not in that model's update mode");
    }
    SetCurrentFirmware(firmware);
    {
        std::lock_guard guard(mutex_);
        interruptedUpdate_ = update;
        interruptedFirmware_ = firmware;
    }
    Logger::Info(
        "SimpleDevice IdentifyAsInterrupted(): " + update->DeviceModelName +
        " in its update mode, its update cut short goes on with " +
        (firmware ? "firmware " + update->FirmwareVersion.value_or("") : "a custom firmware package"));
    return true;
}

std::shared_ptr<const UpdateUnderWay> SimpleDevice::InterruptedUpdate() const {
    std::lock_guard guard(mutex_);
    return interruptedUpdate_;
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
