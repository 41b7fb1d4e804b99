#include "native/DeviceManager_objc.h"

#include <atomic>

namespace {
std::atomic<bool> forceConnect{false};
}  // namespace

bool DeviceManager_objc::IsForceConnect() { return forceConnect.load(); }

void DeviceManager_objc::setIsForceConnect(bool value) { forceConnect.store(value); }
