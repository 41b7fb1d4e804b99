/*
 * Keeps one headset's entry and a one-shot timer that forces its removal when it runs out.
 * Starting, stopping and expiring each raise a generation number under mutex_; a timer's callback
 * carries the number it was started with, and Expired acts only while that number is current. It
 * then has the device give up its update and queues a ForceDisconnect event pointing back to this
 * entry. The statistics getters copy the device pointer under the lock and call the device after
 * releasing it. The mutex is not recursive, so a method that locks must not be called with it
 * held.
 */
#include "device/ZyrDevice.h"

#include "device/EventClass.h"
#include "device/SimpleDevice.h"
#include "foundation/Logger.h"
#include "native/DevicePropertiesClass.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"

std::shared_ptr<ZyrDevice> ZyrDevice::initWithDv(std::shared_ptr<SimpleDevice> device,
                                                 std::weak_ptr<EventClass> events) {
    TraceScope trace("ZyrDevice", "init");
    // The constructor is private, so std::make_shared cannot reach it. The entry has to be owned
    // by a shared_ptr, because the timers and the removal event get their pointer from
    // weak_from_this().
    return std::shared_ptr<ZyrDevice>(new ZyrDevice(std::move(device), std::move(events)));
}

ZyrDevice::ZyrDevice(std::shared_ptr<SimpleDevice> device, std::weak_ptr<EventClass> events)
    : events_(std::move(events)), simpDevice_(std::move(device)) {}

ZyrDevice::~ZyrDevice() {
    // stopTimer() takes mutex_ itself, so it has to come before the guard below.
    stopTimer();
    std::lock_guard guard(mutex_);
    if (checkLatestVersionTimer_) checkLatestVersionTimer_->Stop();
}

std::shared_ptr<SimpleDevice> ZyrDevice::SimpDevice() const {
    std::lock_guard guard(mutex_);
    return simpDevice_;
}

void ZyrDevice::SetZyrDevice(std::shared_ptr<SimpleDevice> device) {
    std::lock_guard guard(mutex_);
    simpDevice_ = std::move(device);
}

void ZyrDevice::startTimer() {
    // The callback holds a weak pointer, so a pending timer does not keep a dropped entry alive;
    // lock() then fails and nothing happens.
    std::weak_ptr<ZyrDevice> weak = weak_from_this();
    // Declared ahead of the guard and therefore destroyed after it: the old timer's destructor
    // runs with mutex_ released.
    std::unique_ptr<platform::Timer> replaced;
    std::lock_guard guard(mutex_);
    // If a timer started as 1 is replaced by one started as 2, a late callback carrying 1 no
    // longer matches and is ignored.
    const std::uint64_t generation = ++timerGeneration_;
    auto timer =
        std::make_unique<platform::Timer>(platform::GlobalQueue(platform::QoS::Default),
                                          platform::Seconds(kDisconnectTimeout), false, [weak, generation] {
                                              if (auto self = weak.lock()) self->Expired(generation);
                                          });
    replaced = std::move(deviceDisconnectTimer_);
    // The replaced timer is cancelled: it must not remove a headset that came back meanwhile.
    if (replaced) replaced->Stop();
    deadline_ = platform::Now() + platform::Seconds(kDisconnectTimeout);
    timer->Start();
    deviceDisconnectTimer_ = std::move(timer);
}

void ZyrDevice::stopTimer() {
    std::lock_guard guard(mutex_);
    // Raised even though the timer is stopped as well, since its callback may already be waiting
    // for mutex_.
    ++timerGeneration_;
    if (deviceDisconnectTimer_) deviceDisconnectTimer_->Stop();
    deviceDisconnectTimer_.reset();
    deadline_.reset();
}

void ZyrDevice::AwaitNoticeOf(std::int64_t firmwareId) {
    std::lock_guard guard(mutex_);
    awaitedNotice_ = firmwareId;
}

bool ZyrDevice::TakeAwaitedNotice(std::int64_t firmwareId) {
    std::lock_guard guard(mutex_);
    // An empty awaitedNotice_ differs from every id. After AwaitNoticeOf(7), asking for 5 gives
    // false and keeps 7, asking for 7 gives true, and asking for 7 again gives false.
    if (awaitedNotice_ != firmwareId) return false;
    awaitedNotice_.reset();
    return true;
}

bool ZyrDevice::HasDeviceDisconnectTimer() const {
    std::lock_guard guard(mutex_);
    return deviceDisconnectTimer_ != nullptr;
}

std::optional<platform::TimePoint> ZyrDevice::DisconnectDeadline() const {
    std::lock_guard guard(mutex_);
    return deadline_;
}

void ZyrDevice::DeviceDisconnectTimer_Elapsed() {
    // Expires whichever timer is current. The number is read in a scope of its own because Expired
    // locks mutex_ again; a start or stop in between makes it stale, and Expired returns.
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(mutex_);
        generation = timerGeneration_;
    }
    Expired(generation);
}

void ZyrDevice::Expired(std::uint64_t generation) {
    Logger::Debug("ZyrDevice DeviceDisconnectTimer_Elapsed(): TIMERS - Stop deviceDisconnectTimer");
    std::uint64_t expiry = 0;
    {
        std::lock_guard guard(mutex_);
        // A timer stopped or replaced while its expiry was on its way has no say any more.
        if (!deviceDisconnectTimer_ || generation != timerGeneration_) return;
        // The expiry takes a number of its own, so a start or stop during the handling can be told
        // from it.
        expiry = ++timerGeneration_;
        deviceDisconnectTimer_->Stop();
        deviceDisconnectTimer_.reset();
    }
    // Started as 3, the expiry becomes 4; if startTimer() makes it 5 meanwhile, the new timer's
    // deadline stays untouched.
    const auto handled = [this, expiry] {
        std::lock_guard guard(mutex_);
        if (timerGeneration_ == expiry) deadline_.reset();
    };
    const auto device = SimpDevice();
    if (!device) {
        handled();
        return;
    }
    const auto properties = device->DeviceProperties();
    Logger::Debug("ZyrDevice DeviceDisconnectTimer_Elapsed(): Delete device " + device->Name() + " - " +
                  (properties ? properties->DevicePath().value_or("") : std::string()) + " manually");
    // Done before the event is queued, so the handler of the event finds the update already given
    // up.
    device->GiveUpUpdate();
    // The device's own record, not a copy: the handling finds the entry by it.
    auto event = std::make_shared<DeviceEvent>(RaiseEvent::ForceDisconnect, properties);
    event->Entry = weak_from_this();
    // When the queue no longer exists the event is dropped, but the deadline is still cleared
    // below.
    if (auto events = events_.lock()) events->AddEvent(event);
    handled();
}

void ZyrDevice::StartCheckLatestVersionTimer() {
    auto timer = std::make_unique<platform::Timer>(platform::RunLoop::Main(),
                                                   platform::Seconds(kCheckLatestVersionTimeout), false,
                                                   [weak = weak_from_this()] {
                                                       if (auto self = weak.lock())
                                                           self->CheckLatestVersionTimer_Elapsed();
                                                   });
    timer->Start();
    std::lock_guard guard(mutex_);
    checkLatestVersionTimer_ = std::move(timer);
}

bool ZyrDevice::IsCheckLatestVersionTimerValid() const {
    std::lock_guard guard(mutex_);
    return checkLatestVersionTimer_ && checkLatestVersionTimer_->IsActive();
}

std::string ZyrDevice::DeviceIdString() const {
    // The copied shared_ptr keeps the device alive through the call even if SetZyrDevice swaps it
    // meanwhile. The getters below do the same and return an empty, null or Undefined value when
    // there is no device.
    const auto device = SimpDevice();
    return device ? device->DeviceIdString() : std::string();
}

std::shared_ptr<Version> ZyrDevice::FWVersion() const {
    const auto device = SimpDevice();
    return device ? device->FWVersion() : nullptr;
}

UserYesNoChoice ZyrDevice::MultipointOption() const {
    const auto device = SimpDevice();
    return device ? device->MultipointOption() : UserYesNoChoice(UserYesNoChoice::Undefined);
}

UserYesNoChoice ZyrDevice::A2DPOption() const {
    const auto device = SimpDevice();
    return device ? device->A2DPOption() : UserYesNoChoice(UserYesNoChoice::Undefined);
}

std::shared_ptr<DeviceModel> ZyrDevice::CurrentDeviceModel() const {
    const auto device = SimpDevice();
    return device ? device->CurrentDeviceModel() : nullptr;
}

std::shared_ptr<TalvoButton> ZyrDevice::CurrentTalvoButton() const {
    const auto device = SimpDevice();
    return device ? device->CurrentTalvoButton() : nullptr;
}
