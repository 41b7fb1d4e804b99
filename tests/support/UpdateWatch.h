#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/UpdateSession.h"
#include "platform/dispatch/Clock.h"

class ZyrDevice;

namespace testsupport {

class HeadsetWorld;

// Watches the device core's update session of one listed headset on the headset test world (the
// session the main window starts): every report it makes, in order, and the world run until it has
// ended. The session is the world's device manager's own (DeviceManager::UpdateSessionFor).
class UpdateWatch {
  public:
    UpdateWatch(HeadsetWorld& world, const std::shared_ptr<ZyrDevice>& entry);
    ~UpdateWatch();
    UpdateWatch(const UpdateWatch&) = delete;
    UpdateWatch& operator=(const UpdateWatch&) = delete;

    // None while another headset's update runs.
    const std::shared_ptr<UpdateSession>& Session() const { return session_; }
    // Called on the session's queue with each report as it is made: a test injects its faults at a state
    // change, before the step of that state starts.
    void OnReport(std::function<void(const UpdateReport&)> hook);
    // Runs the world until the update has ended or `limit` of simulated time has passed.
    UpdateOutcome Run(platform::Duration limit = std::chrono::seconds(300));

    std::vector<UpdateReport> Reports() const;
    // The steps' reports the session acted on, in order: starts, progress and completions.
    std::vector<DfuStatus> Statuses() const;
    // The states the session moved the headset through, in order.
    std::vector<GlobalState> States() const;
    // The report that ended the update, if it has ended.
    std::optional<UpdateReport> Ending() const;
    // The reports as one line each, for a failure's reader.
    std::string Trail() const;

  private:
    HeadsetWorld& world_;
    std::shared_ptr<UpdateSession> session_;
    int token_ = 0;
    mutable std::mutex mutex_;
    std::function<void(const UpdateReport&)> hook_;
    std::vector<UpdateReport> reports_;
};

}  // namespace testsupport
