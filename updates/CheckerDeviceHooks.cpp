/*
 * Connects the device core to a driver checker that may already be gone, in which case nothing
 * happens. A headset record goes through the checker's comparison first, and only when that
 * answers false is the listed device reset and its forced removal queued.
 */
#include "updates/CheckerDeviceHooks.h"

#include "device/DeviceEvent.h"
#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "native/DevicePropertiesClass.h"
#include "updates/DriverChecker.h"
#include "updates/FWChecker.h"

DriverReloadHooks::DriverReloadHooks(std::weak_ptr<DriverChecker> checker) : checker_(std::move(checker)) {}

bool DriverReloadHooks::ReinstallDriver() {
    const auto checker = checker_.lock();
    return checker && checker->ReinstallDriver();
}

void DriverReloadHooks::InstallDrivers(const std::shared_ptr<DevicePropertiesClass>& record,
                                       const std::shared_ptr<ZyrDevice>& entry) {
    const auto checker = checker_.lock();
    if (!record || !checker) return;
    // A missing id is passed as -1, so the comparison runs even for a record without ids.
    if (checker->CompareDriver(record->ProductId().value_or(-1), record->VendorId().value_or(-1))) return;
    const auto device = entry ? entry->SimpDevice() : nullptr;
    if (!device) return;
    device->SetDeviceState(GlobalState::Idle);
    DeviceManager::SharedInstance().Events().AddEvent(
        std::make_shared<DeviceEvent>(RaiseEvent::ForceDisconnect, device->DeviceProperties()));
}
