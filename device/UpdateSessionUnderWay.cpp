// UpdateSession: the record of the update under way in the data folder.
#include <utility>

#include "device/SimpleDevice.h"
#include "device/UpdateSession.h"
#include "device/UpdatesUnderWay.h"
#include "foundation/Logger.h"
#include "model/DeviceModel.h"
#include "model/Firmware.h"
#include "native/DevicePropertiesClass.h"

platform::store::FileWrite UpdateSession::KeepUnderWay(const SimpleDevice& headset, bool custom) {
    const auto model = headset.CurrentDeviceModel();
    const auto firmware = headset.CurrentFirmware();
    const auto record = headset.DeviceProperties();
    // An update that takes up one cut short goes on under its record.
    const auto interrupted = headset.InterruptedUpdate();
    auto update = std::make_shared<UpdateUnderWay>();
    update->Id = interrupted ? interrupted->Id : UpdatesUnderWay::NewId();
    if (model) {
        update->DeviceModelId = model->DeviceModelId;
        update->DeviceModelName = model->ReleasedName.value_or("");
    }
    update->IsCustomFirmware = custom;
    if (!custom && firmware) {
        update->FirmwareId = firmware->FirmwareId;
        update->FirmwareVersion = firmware->VersionString;
    }
    if (const auto version = headset.FWVersion(); !Version::IsNullOrEmpty(version)) {
        update->FromVersion = version->ToString();
    } else if (interrupted) {
        update->FromVersion = interrupted->FromVersion;
    }
    if (record) update->LocationId = record->LocationId();
    const bool inUpdateMode =
        record && (record->HasDfuModeProductId() || headset.Mode() == ModeType::DFU_8670);
    // Its whole image waits on the chip for the restart that finishes this update.
    update->ImageWritten = interrupted && interrupted->ImageWritten;
    if (interrupted) {
        update->SerialNumber = interrupted->SerialNumber;
        update->UpdateModeSerialNumber = interrupted->UpdateModeSerialNumber;
        update->SeenInUpdateMode = interrupted->SeenInUpdateMode;
    } else if (record && !inUpdateMode) {
        // In its update mode the serial number may be a boot loader's, which is no headset's own.
        update->SerialNumber = record->SerialNumber();
    }
    underWay_ = update;
    underWayIsNew_ = !interrupted;
    updateModeNoted_ = false;
    if (inUpdateMode) NoteUpdateModeOf(headset);
    const auto kept = UpdatesUnderWay::Keep(*update);
    if (!kept) {
        // Nothing of it is in the file (one taken up stays there as it was): the update does not start.
        Logger::Warn("UpdateSession StartUpdate(): the update is not recorded, it does not start");
        underWay_.reset();
    }
    return kept;
}

bool UpdateSession::NoteUpdateModeOf(const SimpleDevice& headset) {
    const auto record = headset.DeviceProperties();
    if (!underWay_ || updateModeNoted_ || !record ||
        !(record->HasDfuModeProductId() || headset.Mode() == ModeType::DFU_8670))
        return false;
    updateModeNoted_ = true;
    underWay_->LocationId = record->LocationId();
    const auto serial = record->SerialNumber();
    underWay_->UpdateModeSerialNumber = serial && !serial->empty() ? serial : std::nullopt;
    underWay_->SeenInUpdateMode = true;
    return true;
}

// Once the chip is being written, an update whose record cannot be written again goes on: stopping would
// leave the chip in its update mode with part of an image, which the update's end does not. The record kept
// at its start still names it (to a chip that shows its headset's serial number), and the next write keeps
// the whole record, what this one noted included.
void UpdateSession::NoteUpdateMode(const SimpleDevice& headset) {
    if (NoteUpdateModeOf(headset) && !UpdatesUnderWay::Keep(*underWay_))
        Logger::Warn("UpdateSession CurrentDevice_StatusUpdate(): the update is not recorded");
}

void UpdateSession::NoteImageWritten() {
    if (std::exchange(imageWritten_, true) || !underWay_ || underWay_->ImageWritten) return;
    underWay_->ImageWritten = true;
    // Not kept, the record says the image is not whole: a chip left so is written again, never restarted
    // into an image the record cannot vouch for.
    if (!UpdatesUnderWay::Keep(*underWay_))
        Logger::Warn("UpdateSession CurrentDevice_StatusUpdate(): the update is not recorded");
}

void UpdateSession::ForgetUnderWay() {
    if (!underWay_) return;
    // The update's outcome stands either way: only the log can say that its record stays.
    if (const auto forgotten = UpdatesUnderWay::Forget(underWay_->Id); !forgotten)
        Logger::Warn("UpdateSession: the record of the update that ended could not be removed");
    underWay_.reset();
}

bool UpdateSession::IsItsRecordWaiting(const SimpleDevice& headset) {
    const auto named = headset.InterruptedUpdate();
    if (!named || !headset.IsInterruptedElsewhere()) return true;
    const auto location = headset.LocationId().value_or(0);
    for (const auto& update : UpdatesUnderWay::All())
        if (update.Id == named->Id)
            return update.LocationId == named->LocationId || update.LocationId == location;
    return false;
}
