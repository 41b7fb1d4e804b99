#pragma once

#include <memory>

#include "ui/dialogs/WindowController.h"

class QTextEdit;
namespace Ui {
class AboutWindow;
}

// The about window: the readme document of the doc folder ("Readme.rtf", or "ReadmeCN.rtf" for a
// Chinese localisation), copied there from the bundle when missing and read afresh each time the
// window loads.
class AboutViewController final : public WindowController {
  public:
    // A new controller of the interface file "AboutWindow".
    static std::shared_ptr<AboutViewController> Create();
    ~AboutViewController() override;

    QTextEdit* aboutTxtView() const;

  protected:
    void LoadInterface(QWidget& window) override;

  private:
    AboutViewController();
    std::unique_ptr<Ui::AboutWindow> ui_;
    bool loaded_ = false;
};
