#pragma once

#include <memory>

class ApplicationMenu;
class Catalogue;
class QWidget;

// What the dialog windows need of the main window's controller.
class MainWindowHost {
  public:
    virtual ~MainWindowHost() = default;

    // The application delegate's menu; null before the main window has registered with it.
    virtual ApplicationMenu* appDelegate() = 0;
    // The main window itself.
    virtual QWidget* window() = 0;
    // Fills the main window's form from its last device row (FillFormDevice with the last row,
    // selecting it); with no rows it changes nothing.
    virtual void FillFormDeviceFromLastRow() = 0;
    // The catalogue the headsets are identified by; none before one has been read.
    virtual std::shared_ptr<Catalogue> ServiceCatalogue() const { return nullptr; }
};
