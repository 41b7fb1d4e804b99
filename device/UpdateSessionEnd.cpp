// UpdateSession: how an update that cannot go on as it meant to ends. One place looks at the bus and
// decides: a headset is told it did not come back only when it is not there.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "device/DeviceManager.h"
#include "device/DriverGate.h"
#include "device/SimpleDevice.h"
#include "device/UpdateSession.h"
#include "device/ZyrDevice.h"
#include "foundation/Logger.h"
#include "foundation/Version.h"
#include "native/DevicePropertiesClass.h"
#include "native/DriverConnection.h"
#include "native/VendorProduct.h"
#include "platform/usb/UsbHost.h"

namespace {

// The driver host finds a returning headset up to seconds after the USB host does: a headset back unread
// is looked at again once a second, this often.
constexpr int kUnreadLooks = 10;

// Whether a device shows a serial number.
bool ShowsSerial(const std::optional<std::string>& serial) { return serial && !serial->empty(); }

}  // namespace

UpdateSession::Whereabouts UpdateSession::WhereItIsNow() const {
    Whereabouts where;
    where.onItsWay = IsReturnOnItsWay();
    const auto headset = Headset();
    const auto listed = headset ? headset->DeviceProperties() : nullptr;
    if (!listed) return where;
    const auto key = HeadsetKey::Of(*listed);
    const auto host = platform::usb::GetUsbHost();
    if (!host || listed->Type() == kDeviceTypeHid) {
        // Nothing tells its enumerations apart: at its port is as listed.
        if (key.IsOnTheBus()) where.at = Whereabouts::At::AsListed;
        return where;
    }
    const auto path = listed->DevicePath();
    const auto manager = Manager();
    const auto heldByAnother = [&](std::int32_t location) {
        if (!manager) return false;
        for (const auto& other : manager->ZyrDevices()) {
            const auto device = other && other != entry_ ? other->SimpDevice() : nullptr;
            const auto record = device ? device->DeviceProperties() : nullptr;
            if (record && record->LocationId() == location && !manager->IsDeparted(other)) return true;
        }
        return false;
    };
    std::optional<std::string> serial;
    bool addressKnown = false;
    {
        std::lock_guard guard(mutex_);
        serial = ownSerial_;
        addressKnown = !ownAddress_.empty();
    }
    for (const auto& device : host->UsbDevices()) {
        const bool atItsPort =
            key.location != 0
                ? device.locationId && static_cast<std::int32_t>(*device.locationId) == key.location
                : device.registryPath == key.path;
        if (atItsPort && path && device.registryPath == *path) {
            where.at = Whereabouts::At::AsListed;
            where.record.reset();
            where.atAnotherPort = false;
            return where;
        }
        if (!device.vendorId || !device.productId ||
            !VendorProduct::IsVendorProductMatches(*device.vendorId, *device.productId))
            continue;
        if (!atItsPort) {
            // Its own serial number, or, where it showed none, a device without one that its address may
            // name once read; one another entry lists is another headset.
            const auto location = static_cast<std::int32_t>(device.locationId.value_or(0));
            const bool mayBeIt = ShowsSerial(serial) ? device.serialNumber == serial
                                                     : addressKnown && !ShowsSerial(device.serialNumber);
            if (mayBeIt && location != 0 && !heldByAnother(location)) where.atAnotherPort = true;
            continue;
        }
        where.at = Whereabouts::At::Elsewhere;
        where.record = std::make_shared<DevicePropertiesClass>(
            *device.vendorId, *device.productId, device.name, device.registryPath, kDeviceTypeUsb, nullptr,
            static_cast<std::int32_t>(device.locationId.value_or(0)), std::nullopt);
        where.record->setSerialNumber(device.serialNumber);
    }
    // Back at its own port, it is not at another one.
    if (where.at != Whereabouts::At::Nowhere) where.atAnotherPort = false;
    return where;
}

bool UpdateSession::IsItsHeadsetBackAt(const DevicePropertiesClass& arrival, const SimpleDevice* read) const {
    const auto headset = Headset();
    const auto listed = headset ? headset->DeviceProperties() : nullptr;
    const auto host = platform::usb::GetUsbHost();
    if (!listed || !host || listed->Type() == kDeviceTypeHid || arrival.Type() == kDeviceTypeHid ||
        HeadsetKey::Of(arrival) == HeadsetKey::Of(*listed))
        return false;
    // Its listed enumeration still on the bus: it never left, whatever else shows its serial number.
    const auto path = listed->DevicePath();
    const auto devices = host->UsbDevices();
    if (!path || std::any_of(devices.begin(), devices.end(),
                             [&](const auto& device) { return device.registryPath == *path; }))
        return false;
    std::optional<std::string> serial;
    std::string address;
    {
        std::lock_guard guard(mutex_);
        serial = ownSerial_;
        address = ownAddress_;
    }
    if (ShowsSerial(serial)) return arrival.SerialNumber() == serial;
    // A headset that shows a serial number is never one that showed none.
    if (ShowsSerial(arrival.SerialNumber()) || address.empty() || !read) return false;
    return read->DeviceIdString() == address;
}

bool UpdateSession::IsNotServedYet(const SimpleDevice& headset) {
    const auto record = headset.DeviceProperties();
    const auto path = record ? record->DevicePath() : std::nullopt;
    if (!path || path->empty() || record->Type() == kDeviceTypeHid) return false;
    std::vector<DriverConnection::ServiceObject> services;
    return DriverConnection::CheckHost(&services) == platform::kernel::HostReachability::Reachable &&
           DriverConnection::CheckServes(services, *path) == DriverConnection::Served::No;
}

void UpdateSession::MoveToWhereItIs(const std::shared_ptr<DevicePropertiesClass>& record) {
    Logger::Debug("UpdateSession: " + Headset()->Name() + " is back at " + record->DevicePath().value_or("") +
                  ", which its return did not bring this update: it is read there");
    Headset()->SetDeviceProperties(record);
    // Back: the device core's wait for it is over, as its return would end it.
    if (entry_->HasDeviceDisconnectTimer()) entry_->stopTimer();
    Headset()->SetIsDisconnectLastReceived(false);
    movedWhereItIs_ = unreadWhereItIs_ = true;
    backInThisState_ = true;
}

UpdateSession::Read UpdateSession::ReadWhereItIs() {
    if (!unreadWhereItIs_) return Read::Done;
    if (ReadAsItIsNow()) {
        unreadWhereItIs_ = false;
        return Read::Done;
    }
    if (IsNotServedYet(*Headset())) return Read::NotYet;
    unreadWhereItIs_ = false;
    return Read::Unreadable;
}

void UpdateSession::StepFailed(const DfuStatus& status, bool waited) {
    const auto where = WhereItIsNow();
    const bool mayWait = !heldWaitRanOut_;
    // Its return, on its way here or at another port, decides, whenever it reaches this update
    // (Reattached, ReturnUnread); a return that left again may still be followed by another within the
    // device core's wait for it.
    if (mayWait && (where.IsComing() || (waited && where.at == Whereabouts::At::Nowhere)))
        return HoldFailure(status);
    if (where.at == Whereabouts::At::Nowhere) {
        Logger::Debug("UpdateSession: " + Headset()->Name() + " is not on the bus as its update fails");
        return End(UpdateOutcome::Failed, DFUResult::Success, status);
    }
    if (where.at == Whereabouts::At::Elsewhere) MoveToWhereItIs(where.record);
    if (ReadWhereItIs() == Read::NotYet && mayWait && unreadLooks_++ < kUnreadLooks) {
        heldFailure_ = status;
        return After(1.0, &UpdateSession::DecideHeldFailure);
    }
    const GlobalState state = Headset()->CurrentState();
    if (IsHere()) {
        // The step failed on a headset that left and is back, or one that came back from its restart into
        // the update mode as it was: in its usual mode it runs a whole image, the new one once the chip took
        // it; in its update mode without one, it is offered the update again.
        const bool usual = IsInItsUsualMode();
        const bool writing = state == GlobalState::Downloading || state == GlobalState::DownloadingVerifying;
        if (usual && ReturnRunsTheImage(state)) return FinishOnItsReturn();
        const bool cameBack =
            usual ? writing || backInThisState_ : backUnwritten_ || (backInThisState_ && writing);
        if (!imageWritten_ && cameBack) return EndBackAsItWas();
    }
    // On the bus, the step failed on it: it did not leave for good.
    EndFailedHere(status);
}

void UpdateSession::HoldFailure(const DfuStatus& status) {
    if (!heldFailure_)
        Logger::Info("UpdateSession CurrentDevice_StatusUpdate(): " + Headset()->Name() +
                     " is away or on its way back: the step's failure waits for it");
    heldFailure_ = status;
    // One wait, from the first hold, as long as the device core gives a headset that left.
    if (std::exchange(heldWaitRuns_, true)) return;
    After(ZyrDevice::kDisconnectTimeout, &UpdateSession::HeldFailureWaitRanOut);
}

void UpdateSession::HeldFailureWaitRanOut() {
    heldWaitRanOut_ = true;
    DecideHeldFailure();
}

void UpdateSession::DecideHeldFailure() {
    if (heldFailure_) StepFailed(*std::exchange(heldFailure_, std::nullopt), true);
}

bool UpdateSession::HoldsItsWholeImage(const SimpleDevice& headset) const {
    if (imageWritten_) return true;
    if (const auto cut = headset.InterruptedUpdate(); cut && cut->ImageWritten) return true;
    // A program killed between the chip's manifestation and the record's word of it leaves no other trace.
    return headset.AwaitsItsReset();
}

bool UpdateSession::RunsTheVersionItRanBefore(const SimpleDevice& headset) const {
    const auto now = headset.FWVersion();
    if (!imageWritten_ || Version::IsNullOrEmpty(now) || Version::IsNullOrEmpty(fromVersion_) ||
        Version::IsNullOrEmpty(toVersion_))
        return false;
    return Version::IsVersionsEqual(now, fromVersion_) && !Version::IsVersionsEqual(toVersion_, fromVersion_);
}
