#pragma once

#include <memory>

class Firmware;
class SimpleDevice;

// A window of the dialogs that the device core opened for a headset (the DFU prompt, a firmware
// message) and keeps while it is open. The window clears the manager's reference itself one second
// after the user closed it (DeviceManager::SetDFUPromptController(nullptr) and the like).
class DeviceWindow {
  public:
    virtual ~DeviceWindow() = default;
    virtual std::shared_ptr<SimpleDevice> currentDevice() const = 0;
    // Closes the window; callable from any thread (the window does the work on the main thread).
    virtual void Close() = 0;
};

class FirmwareMessageWindow : public DeviceWindow {
  public:
    virtual std::shared_ptr<Firmware> currentFirmware() const = 0;
};

// How the device core opens the dialogs' windows; the dialogs bind it (DeviceManager::SetWindows).
// While nothing is bound, no window opens. Both are called on the main thread.
class DeviceWindows {
  public:
    virtual ~DeviceWindows() = default;
    // The "DFUPromptWindow" for the headset; none when it refuses to show (no device model, or the
    // model has no DFU help document).
    virtual std::shared_ptr<DeviceWindow> ShowDFUPrompt(const std::shared_ptr<SimpleDevice>& device) = 0;
    // The "FirmwareMessage" window of the firmware's connect message; none when it refuses to show.
    virtual std::shared_ptr<FirmwareMessageWindow> ShowFirmwareMessage(
        const std::shared_ptr<SimpleDevice>& device, const std::shared_ptr<Firmware>& firmware) = 0;
};
