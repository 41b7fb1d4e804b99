#pragma once

#include <memory>

#include "ui/dialogs/WindowController.h"

class QTextEdit;
namespace Ui {
class HelpWindow;
}

// The help window: the troubleshooting document of the doc folder ("Troubleshooting.rtf", or
// "TroubleshootingCN.rtf" for a Chinese localisation), copied there from the bundle when missing and
// read afresh each time the window loads.
class HelpViewController final : public WindowController {
  public:
    // A new controller of the interface file "HelpWindow".
    static std::shared_ptr<HelpViewController> Create();
    ~HelpViewController() override;

    QTextEdit* textView() const;

  protected:
    void LoadInterface(QWidget& window) override;

  private:
    HelpViewController();
    std::unique_ptr<Ui::HelpWindow> ui_;
    bool loaded_ = false;
};
