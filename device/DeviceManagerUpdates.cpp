// DeviceManager: the windows' changes of a headset's workflow state, and the update sessions it owns.
#include "device/DeviceManager.h"
#include "device/DfuStatus.h"
#include "device/SimpleDevice.h"
#include "device/UpdateSession.h"
#include "device/ZyrDevice.h"
#include "foundation/Logger.h"
#include "native/DFUEngineAgent.h"
#include "native/DeviceManager_objc.h"
#include "platform/dispatch/Jobs.h"
#include "service/FWServerData.h"

// Returns false both for an entry without a device and while this headset's own update runs;
// another headset's update does not block the change, since RunningUpdate compares entries.
bool DeviceManager::SetDeviceState(const std::shared_ptr<ZyrDevice>& entry, GlobalState state) {
    const auto device = entry ? entry->SimpDevice() : nullptr;
    if (!device) return false;
    if (RunningUpdate(entry)) {
        Logger::Warn("DeviceManager SetDeviceState(): the headset's update runs, its state stays " +
                     device->CurrentState().ToString() + ", not " + state.ToString());
        return false;
    }
    device->SetDeviceState(state);
    return true;
}

bool DeviceManager::OpenedForConfiguration(const std::shared_ptr<ZyrDevice>& entry) {
    if (!SetDeviceState(entry, GlobalState::DeviceConfiguration)) return false;
    // The entry and its device need no check here: SetDeviceState returned true, which it does
    // only when both are there.
    if (!entry->SimpDevice()->DeviceIdString().empty()) TellDeviceStatistics(entry);
    return true;
}

void DeviceManager::TellDeviceStatistics(const std::shared_ptr<ZyrDevice>& entry) const {
    if (const auto service = ServiceClient()) service->UpdateDeviceStatisticsAsync(entry, true);
}

// The manager keeps one session at a time. A headset's unended session is handed back to it,
// started or not; a running session of another headset yields null. One of another headset that is
// not running, or one that has ended, is replaced.
std::shared_ptr<UpdateSession> DeviceManager::UpdateSessionFor(const std::shared_ptr<ZyrDevice>& entry) {
    if (!entry || !entry->SimpDevice()) return nullptr;
    std::shared_ptr<UpdateSession> made;
    {
        std::lock_guard guard(mutex_);
        if (update_ && !update_->HasEnded()) {
            if (update_->Entry() == entry) return update_;
            if (update_->IsRunning()) return nullptr;
        }
        made = UpdateSession::Create(weak_from_this(), entry);
        update_ = made;
    }
    // Added only to a session just made, so asking twice for the same headset does not report
    // twice. It is done after the lock's block because the observer itself takes mutex_ through
    // UpdateReported. The weak pointer keeps the session, which the manager owns, from owning the
    // manager in turn.
    made->AddObserver([weak = weak_from_this(), entry](const UpdateReport& report) {
        const auto self = weak.lock();
        if (!self) return;
        if (const auto reported = self->UpdateReported()) reported(entry, report);
    });
    return made;
}

// A null entry matches whichever headset is being updated, which is how GiveUpUpdates finds its
// session.
std::shared_ptr<UpdateSession> DeviceManager::RunningUpdate(const std::shared_ptr<ZyrDevice>& entry) const {
    std::lock_guard guard(mutex_);
    if (!update_ || !update_->IsRunning()) return nullptr;
    if (entry && update_->Entry() != entry) return nullptr;
    return update_;
}

// Unlike RunningUpdate, this also finds a session that has not started, and a null entry finds
// nothing.
std::shared_ptr<UpdateSession> DeviceManager::UpdateOf(const std::shared_ptr<ZyrDevice>& entry) const {
    std::lock_guard guard(mutex_);
    if (!entry || !update_ || update_->HasEnded() || update_->Entry() != entry) return nullptr;
    return update_;
}

// Queues a Connect event with the record the device already has, so the reading happens in the
// event queue's turn and not in this call.
void DeviceManager::ReadAgain(const std::shared_ptr<ZyrDevice>& entry) {
    const auto headset = entry ? entry->SimpDevice() : nullptr;
    const auto record = headset ? headset->DeviceProperties() : nullptr;
    if (!record) return;
    auto arrival = std::make_shared<DeviceEvent>(RaiseEvent::Connect, record);
    arrival->Entry = entry;
    events_->AddEvent(arrival);
}

void DeviceManager::GiveUpUpdates() {
    if (const auto running = RunningUpdate()) running->GiveUp();
}

bool DeviceManager::Shutdown(std::chrono::milliseconds realTimeout) {
    // Given up before the steps hear of the end, so that the failure they then report is dropped.
    GiveUpUpdates();
    DFUEngineAgent::SetIsAbortUpdate(true);
    platform::RequestShutdown();
    if (events_) events_->Stop();
    DeviceManager_objc::StopListening();
    return DFUEngineAgent::StopSteps(realTimeout);
}

// Hands out a copy, so the function is called without mutex_ held and may call back into the
// manager.
DeviceManager::UpdateReportFunc DeviceManager::UpdateReported() const {
    std::lock_guard guard(mutex_);
    return updateReported_;
}

void DeviceManager::SetUpdateReported(UpdateReportFunc func) {
    std::lock_guard guard(mutex_);
    updateReported_ = std::move(func);
}

void DeviceManager::UpgradeStatusNotification(const platform::Notification& notification) {
    std::shared_ptr<UpdateSession> session;
    {
        // Only the pointer is copied under the lock; the session then handles the report without
        // it and stays alive meanwhile, even if update_ is replaced.
        std::lock_guard guard(mutex_);
        session = update_;
    }
    if (!session || session->HasEnded() || !session->IsOwnReport(notification.object, this)) return;
    // A report without its three decimal texts is none of the update steps'.
    if (const auto status = DfuStatus::FromNotification(notification))
        session->CurrentDevice_StatusUpdate(*status);
}

void DeviceManager::TellUpdate(const std::shared_ptr<ZyrDevice>& entry) {
    // Also a session not started yet: a headset that comes back in one of the update's states is its.
    if (const auto session = UpdateOf(entry)) session->Reattached();
}
