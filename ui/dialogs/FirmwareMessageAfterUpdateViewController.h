#pragma once

#include <memory>
#include <optional>

#include "device/DeviceWindows.h"
#include "ui/dialogs/MessageWindowController.h"

class Firmware;
namespace Ui {
class FirmwareMessageAfterUpdate;
}

// The firmware's after-update message (interface file "FirmwareMessageAfterUpdate"): the main window
// opens it when an update has succeeded, with its box, and from its important-information button,
// without; it keeps it in Instance.
class FirmwareMessageAfterUpdateViewController final : public MessageWindowController, public DeviceWindow {
  public:
    static std::shared_ptr<FirmwareMessageAfterUpdateViewController> Create();
    // The window open now; the window clears it a second after it closed. Main thread.
    static std::shared_ptr<FirmwareMessageAfterUpdateViewController> Instance();
    static void SetInstance(std::shared_ptr<FirmwareMessageAfterUpdateViewController> controller);
    ~FirmwareMessageAfterUpdateViewController() override;

    // Shows the firmware's after-update message; the box only when `isDontShowPromptVisible` is
    // true. False, showing nothing, when the device, the firmware or its message is absent.
    bool ShowForm(std::shared_ptr<SimpleDevice> device, std::shared_ptr<Firmware> firmware,
                  std::optional<bool> isDontShowPromptVisible);
    void OkButtonCommand() { OKButtonClicked(); }

    std::shared_ptr<SimpleDevice> currentDevice() const override { return CurrentDevice(); }
    std::shared_ptr<Firmware> currentFirmware() const { return currentFirmware_; }
    void Close() override { CloseOnMainQueue(); }

    Ui::FirmwareMessageAfterUpdate& Outlets() { return *ui_; }

  protected:
    void LoadInterface(QWidget& window) override;
    QTextEdit* TextView() const override;
    QCheckBox* DontShowBox() const override;
    QPushButton* OkButton() const override;
    SharedBytes Document() override;
    std::optional<std::string> DocumentPath() override;
    void StoreDontShow(const std::string& name) override;
    void ReleaseReference() override;

  private:
    FirmwareMessageAfterUpdateViewController();
    std::unique_ptr<Ui::FirmwareMessageAfterUpdate> ui_;
    std::shared_ptr<Firmware> currentFirmware_;
};
