#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/Clock.h"

#include "service/StatisticsDevice.h"

class EventClass;
class SimpleDevice;
namespace platform {
class Timer;
}

// One entry of the device list: an attached headset (its SimpleDevice), the flags the windows and the
// service client keep for it, and its 20 s disconnect timer. When a headset leaves in the middle of an
// update or a mode switch the timer gives it 20 s to come back; when it expires the headset is put
// back to Idle and a ForceDisconnect event for it is queued, which takes it off the list.
//
// Safe to use from any thread.
class ZyrDevice final : public StatisticsDevice, public std::enable_shared_from_this<ZyrDevice> {
  public:
    static constexpr double kDisconnectTimeout = 20.0;
    static constexpr double kCheckLatestVersionTimeout = 10.0;

    // `events` is the queue a forced removal goes to (the device manager's).
    static std::shared_ptr<ZyrDevice> initWithDv(std::shared_ptr<SimpleDevice> device,
                                                 std::weak_ptr<EventClass> events = {});
    ~ZyrDevice() override;
    ZyrDevice(const ZyrDevice&) = delete;
    ZyrDevice& operator=(const ZyrDevice&) = delete;

    std::shared_ptr<SimpleDevice> SimpDevice() const;
    void SetZyrDevice(std::shared_ptr<SimpleDevice> device);

    // Window state kept for the main and configuration windows.
    bool isUpdateButtonEnabled() const { return isUpdateButtonEnabled_.load(); }
    void setIsUpdateButtonEnabled(bool value) { isUpdateButtonEnabled_.store(value); }
    bool isCheckCurrentVersionEnabled() const { return isCheckCurrentVersionEnabled_.load(); }
    void setIsCheckCurrentVersionEnabled(bool value) { isCheckCurrentVersionEnabled_.store(value); }
    bool isConfigFormOpened() const { return isConfigFormOpened_.load(); }
    void setIsConfigFormOpened(bool value) { isConfigFormOpened_.store(value); }
    // Set once the service client has sent this headset's statistics.
    bool IsStatisticsCollected() const { return isStatisticsCollected_.load(); }
    void SetIsStatisticsCollected(bool value) override { isStatisticsCollected_.store(value); }
    // The after-update message of the firmware found for the headset applies.
    bool isShowMessage() const { return isShowMessage_.load(); }
    void setIsShowMessage(bool value) { isShowMessage_.store(value); }
    // The firmware (by id) whose connect message waits to be shown until the firmware can be installed on
    // the headset, its images in hand. Taken once: a listing shows the message once.
    void AwaitNoticeOf(std::int64_t firmwareId);
    bool TakeAwaitedNotice(std::int64_t firmwareId);

    // The disconnect timer: started afresh (a running one is cancelled first), stopped, and whether
    // one runs.
    void startTimer();
    void stopTimer();
    bool HasDeviceDisconnectTimer() const;
    // When the running timer expires; also while its expiry is being handled (until the removal is
    // queued). None otherwise.
    std::optional<platform::TimePoint> DisconnectDeadline() const;
    void DeviceDisconnectTimer_Elapsed();

    // The 10 s check timer, on the main run loop; its handler does nothing. Valid from its start until
    // it has fired.
    void StartCheckLatestVersionTimer();
    bool IsCheckLatestVersionTimerValid() const;
    void CheckLatestVersionTimer_Elapsed() {}

    // What the device statistics read of the entry and its headset.
    std::string DeviceIdString() const override;
    std::shared_ptr<Version> FWVersion() const override;
    UserYesNoChoice MultipointOption() const override;
    UserYesNoChoice A2DPOption() const override;
    std::shared_ptr<DeviceModel> CurrentDeviceModel() const override;
    std::shared_ptr<TalvoButton> CurrentTalvoButton() const override;

  private:
    ZyrDevice(std::shared_ptr<SimpleDevice> device, std::weak_ptr<EventClass> events);
    // The expiry of the timer started as `generation`; a later start or a stop voids it.
    void Expired(std::uint64_t generation);

    const std::weak_ptr<EventClass> events_;
    mutable std::mutex mutex_;
    std::shared_ptr<SimpleDevice> simpDevice_;
    std::unique_ptr<platform::Timer> deviceDisconnectTimer_;
    std::uint64_t timerGeneration_ = 0;
    std::optional<platform::TimePoint> deadline_;
    std::unique_ptr<platform::Timer> checkLatestVersionTimer_;
    std::optional<std::int64_t> awaitedNotice_;
    std::atomic<bool> isUpdateButtonEnabled_{false};
    std::atomic<bool> isCheckCurrentVersionEnabled_{false};
    std::atomic<bool> isConfigFormOpened_{false};
    std::atomic<bool> isStatisticsCollected_{false};
    std::atomic<bool> isShowMessage_{false};
};
