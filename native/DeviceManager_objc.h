#pragma once

// The native device listener.
class DeviceManager_objc {
  public:
    // Set while a headset is expected to leave the bus and come back (update steps, warm reset), so
    // that its return counts as an arrival; the debounce decision clears it when it consumes it.
    static bool IsForceConnect();
    static void setIsForceConnect(bool value);
};
