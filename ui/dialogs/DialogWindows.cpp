/*
 * Opens the DFU prompt and the firmware message for the device core; when ShowForm declines, the
 * new controller is let go and the caller gets null, so a non-null result means a window was
 * shown.
 */
#include "ui/dialogs/DialogWindows.h"

#include "ui/dialogs/DFUPromptViewController.h"
#include "ui/dialogs/FirmwareMessageViewController.h"

std::shared_ptr<DeviceWindow> DialogWindows::ShowDFUPrompt(const std::shared_ptr<SimpleDevice>& device) {
    auto prompt = DFUPromptViewController::Create();
    if (!prompt->ShowForm(device)) return nullptr;
    return prompt;
}

std::shared_ptr<FirmwareMessageWindow> DialogWindows::ShowFirmwareMessage(
    const std::shared_ptr<SimpleDevice>& device, const std::shared_ptr<Firmware>& firmware) {
    auto message = FirmwareMessageViewController::Create();
    if (!message->ShowForm(device, firmware)) return nullptr;
    return message;
}
