#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "device/DeviceManager.h"
#include "native/DevicePropertiesClass.h"

namespace testsupport {

// What the driver gate decided: the host reloads (answered `reloads`) and the driver checks asked for.
class RecordingReloader final : public DriverReloader {
  public:
    explicit RecordingReloader(bool reloads) : reloads_(reloads) {}
    bool ReinstallDriver() override {
        ++reloads;
        return reloads_;
    }
    void InstallDrivers(const std::shared_ptr<DevicePropertiesClass>& record,
                        const std::shared_ptr<ZyrDevice>& entry) override {
        EXPECT_TRUE(record);
        EXPECT_FALSE(entry);
        if (record) {
            std::lock_guard guard(mutex_);
            ++installsOf_[{record->VendorId().value_or(-1), record->ProductId().value_or(-1)}];
        }
        ++installs;
    }
    // The driver checks asked for, by the vendor and product ids they were asked for.
    std::map<std::pair<std::int64_t, std::int64_t>, int> InstallsOf() const {
        std::lock_guard guard(mutex_);
        return installsOf_;
    }
    std::atomic<int> reloads{0};
    std::atomic<int> installs{0};

  private:
    const bool reloads_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::int64_t, std::int64_t>, int> installsOf_;
};

}  // namespace testsupport
