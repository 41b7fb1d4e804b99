/*
 * Fills the about window with the product's name, version and readme. The ui_ object exists from
 * construction, but its widget pointers are set only by setupUi, so loaded_ makes aboutTxtView
 * return null until then.
 */
#include "ui/dialogs/AboutViewController.h"

#include <QWidget>

#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "ui/dialogs/DocumentView.h"
#include "ui/dialogs/GuiThread.h"
#include "ui_AboutWindow.h"

std::shared_ptr<AboutViewController> AboutViewController::Create() {
    // std::make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<AboutViewController>(new AboutViewController());
}

AboutViewController::AboutViewController() : ui_(std::make_unique<Ui::AboutWindow>()) {}

// Defined here because unique_ptr needs the complete Ui::AboutWindow to delete it, and the header
// only declares that type.
AboutViewController::~AboutViewController() = default;

QTextEdit* AboutViewController::aboutTxtView() const { return loaded_ ? ui_->aboutTxtView : nullptr; }

void AboutViewController::LoadInterface(QWidget& window) {
    gui::AssertGuiThread("AboutViewController::LoadInterface");
    // This creates the labels and the text view used below, so it must come first.
    ui_->setupUi(&window);
    loaded_ = true;
    GlobalInfo& info = GlobalInfo::SharedInstance();
    const QString name = QString::fromStdString(info.ProductName().value_or(""));
    const auto version = info.ProductVersion();
    window.setWindowTitle(name);
    ui_->ProductNameLabel->setText(name);
    ui_->VersionLabel->setText(
        QWidget::tr("Version %1").arg(QString::fromStdString(version ? version->ToString() : std::string())));
    DocumentView::ShowLocalizedDocument(*ui_->aboutTxtView, "Readme", GlobalDefinitions::ReadmeFilePath(),
                                        GlobalDefinitions::ReadmeCNFilePath());
}
