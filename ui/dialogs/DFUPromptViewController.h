#pragma once

#include <memory>

#include "device/DeviceWindows.h"
#include "ui/dialogs/MessageWindowController.h"

class DeviceModel;
namespace Ui {
class DFUPromptWindow;
}

// The prompt to put a headset into update (DFU) mode by hand, with the model's help document in the
// user's language (interface file "DFUPromptWindow"); the device manager opens it and keeps it as its
// DFUPromptController.
class DFUPromptViewController final : public MessageWindowController, public DeviceWindow {
  public:
    static std::shared_ptr<DFUPromptViewController> Create();
    ~DFUPromptViewController() override;

    // Shows the prompt for the headset; false, showing nothing, when the device, its model or the
    // model's DFU help document is absent. Main thread, once per controller.
    bool ShowForm(std::shared_ptr<SimpleDevice> device);
    // The model's help document for the user's language: the first Chinese one present for a Chinese
    // localisation, else the model's own.
    static SharedBytes GetLocalizedDFUHelpDocument(const std::shared_ptr<DeviceModel>& model);

    std::shared_ptr<SimpleDevice> currentDevice() const override { return CurrentDevice(); }
    void Close() override { CloseOnMainQueue(); }

    Ui::DFUPromptWindow& Outlets() { return *ui_; }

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
    DFUPromptViewController();
    std::shared_ptr<DeviceModel> Model() const;
    std::unique_ptr<Ui::DFUPromptWindow> ui_;
};
