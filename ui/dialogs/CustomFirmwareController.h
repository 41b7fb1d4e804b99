#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "ui/dialogs/CustomFirmwareLoader.h"
#include "ui/dialogs/WindowController.h"

class MainWindowHost;
namespace Ui {
class CustomFirmware;
}

// The window in which the user picks the key file and the data file of a custom-firmware package.
// OK loads the package and puts the application into custom-firmware mode: the menu offers Exit
// instead of Add and Modify, and the main window carries the mode in its title.
class CustomFirmwareController final : public WindowController {
  public:
    // A new controller of the interface file "CustomFirmware".
    static std::shared_ptr<CustomFirmwareController> Create();
    // The open window's controller; main thread.
    static std::shared_ptr<CustomFirmwareController> Instance();
    static void SetInstance(std::shared_ptr<CustomFirmwareController> controller);

    // The file chooser of both browse buttons (tests answer it); none when the user cancels.
    using OpenPanel = std::function<std::optional<QString>(QWidget* parent)>;
    static void SetOpenPanel(OpenPanel panel);

    ~CustomFirmwareController() override;

    void ShowForm(MainWindowHost* mainViewController);
    void BrowseFileDialog();
    void BrowseKeyDialog();
    void OkAction();
    void CancelAction();
    void MainWindow_CloseEvent();

    Ui::CustomFirmware& Outlets() { return *ui_; }
    CustomFirmwareLoader& Loader() { return loader_; }

  protected:
    void LoadInterface(QWidget& window) override;
    bool windowShouldClose() override;

  private:
    CustomFirmwareController();
    void awakeFromNib();
    void ScheduleInstanceRelease();

    std::unique_ptr<Ui::CustomFirmware> ui_;
    CustomFirmwareLoader loader_;
    MainWindowHost* MainViewController = nullptr;
};
