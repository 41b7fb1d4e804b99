#pragma once

#include <memory>

#include "device/DeviceWindows.h"
#include "ui/dialogs/MessageWindowController.h"

class Firmware;
namespace Ui {
class FirmwareMessage;
}

// The firmware's connect message, shown to a headset before its update (interface file
// "FirmwareMessage"); the device manager opens it and keeps it as its FirmwareMessageController.
class FirmwareMessageViewController final : public MessageWindowController, public FirmwareMessageWindow {
  public:
    static std::shared_ptr<FirmwareMessageViewController> Create();
    ~FirmwareMessageViewController() override;

    // Shows the firmware's connect message for the headset; false, showing nothing, when the device,
    // the firmware or its message is absent. Main thread, once per controller.
    bool ShowForm(std::shared_ptr<SimpleDevice> device, std::shared_ptr<Firmware> firmware);
    void OkButtonClick() { OKButtonClicked(); }

    std::shared_ptr<SimpleDevice> currentDevice() const override { return CurrentDevice(); }
    std::shared_ptr<Firmware> currentFirmware() const override;
    void Close() override { CloseOnMainQueue(); }

    Ui::FirmwareMessage& Outlets() { return *ui_; }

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
    FirmwareMessageViewController();
    std::unique_ptr<Ui::FirmwareMessage> ui_;
    std::shared_ptr<Firmware> currentFirmware_;
};
