#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class ApplicationUpdate;
class ApplicationUpdateInfo;
class AvailableUpdate;

// One USB vendor/product pair that the native device listener accepts.
struct VendorProductPair {
    std::int64_t vendorId = 0;
    std::int64_t productId = 0;
    friend bool operator==(const VendorProductPair&, const VendorProductPair&) = default;
};

// What the service client asks of the device core above it. The device core binds it
// (FWServerData::SetDeviceHooks); while nothing is bound these requests do nothing.
class ServiceDeviceHooks {
  public:
    virtual ~ServiceDeviceHooks() = default;
    // Replaces the listener's accepted pairs (VendorProduct.SetVendorProductArray); called from a
    // background thread while the listener may be reading the list.
    virtual void SetVendorProductArray(const std::vector<VendorProductPair>& pairs) = 0;
    // Starts the listener's USB scan (DeviceManager_objc.detectUSB) on the calling thread, a global
    // queue thread that it may keep for the rest of the program's life.
    virtual void DetectUSB() = 0;
    // Whether the device list holds any headset (DeviceManager.ZyrDevices is not empty); asked from a
    // read's background thread.
    virtual bool IsAnyHeadsetListed() = 0;
};

// What the list of available updates asks of the update checkers, passed on by the service client
// (FWServerData::SetUpdateHooks); while nothing is bound the offers are dropped.
class ServiceUpdateHooks {
  public:
    virtual ~ServiceUpdateHooks() = default;
    virtual void DownloadDriverPackageViaNotification(const std::shared_ptr<AvailableUpdate>& update,
                                                      bool isOpenManually) = 0;
    virtual void NewVersionDownloadThread(const std::shared_ptr<ApplicationUpdate>& applicationUpdate,
                                          const std::shared_ptr<ApplicationUpdateInfo>& applicationUpdateInfo,
                                          bool isManually) = 0;
};
