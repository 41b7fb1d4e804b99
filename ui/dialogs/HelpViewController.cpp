/*
 * Fills a text view with the localised troubleshooting document when its window loads, and titles
 * the window with the product name, or with nothing when there is none.
 */
#include "ui/dialogs/HelpViewController.h"

#include <QWidget>

#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "ui/dialogs/DocumentView.h"
#include "ui/dialogs/GuiThread.h"
#include "ui_HelpWindow.h"

std::shared_ptr<HelpViewController> HelpViewController::Create() {
    return std::shared_ptr<HelpViewController>(new HelpViewController());
}

HelpViewController::HelpViewController() : ui_(std::make_unique<Ui::HelpWindow>()) {}

HelpViewController::~HelpViewController() = default;

// The outlet pointer has no usable value before setupUi, so callers get null until the window has
// loaded.
QTextEdit* HelpViewController::textView() const { return loaded_ ? ui_->textView : nullptr; }

void HelpViewController::LoadInterface(QWidget& window) {
    gui::AssertGuiThread("HelpViewController::LoadInterface");
    ui_->setupUi(&window);
    // Set after setupUi, so that textView never hands out an outlet that is not built yet.
    loaded_ = true;
    window.setWindowTitle(QString::fromStdString(GlobalInfo::SharedInstance().ProductName().value_or("")));
    DocumentView::ShowLocalizedDocument(*ui_->textView, "Troubleshooting",
                                        GlobalDefinitions::TroubleshootingFilePath(),
                                        GlobalDefinitions::TroubleshootingCNFilePath());
}
