#pragma once

#include <memory>

#include "device/DeviceWindows.h"

// The dialog windows the device core opens, as the application binds them
// (DeviceManager::SetWindows): the DFU prompt and the firmware message.
class DialogWindows final : public DeviceWindows {
  public:
    std::shared_ptr<DeviceWindow> ShowDFUPrompt(const std::shared_ptr<SimpleDevice>& device) override;
    std::shared_ptr<FirmwareMessageWindow> ShowFirmwareMessage(
        const std::shared_ptr<SimpleDevice>& device, const std::shared_ptr<Firmware>& firmware) override;
};
