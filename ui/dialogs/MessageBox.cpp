#include "ui/dialogs/MessageBox.h"

#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>

#include "ui/dialogs/GuiThread.h"
#include "ui/dialogs/WindowPlacement.h"

std::size_t RunMessageBox(const QString& title, const std::string& messageText,
                          const std::optional<std::string>& informativeText,
                          const std::vector<std::string>& buttons, std::size_t defaultButton) {
    gui::AssertGuiThread("RunMessageBox");
    // With a parent the box stays above the window that asked and opens centred on it, on screen.
    QMessageBox box(placement::OwnerOfNewBox());
    box.setObjectName("MessageBox");
    box.setWindowTitle(title);
    box.setIcon(QMessageBox::Information);
    box.setText(QString::fromStdString(messageText));
    if (informativeText && !informativeText->empty())
        box.setInformativeText(QString::fromStdString(*informativeText));
    std::vector<QAbstractButton*> added;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const QMessageBox::ButtonRole role = i == 0   ? QMessageBox::AcceptRole
                                             : i == 1 ? QMessageBox::RejectRole
                                                      : QMessageBox::ActionRole;
        added.push_back(box.addButton(QString::fromStdString(buttons[i]), role));
    }
    if (!added.empty()) {
        box.setDefaultButton(
            static_cast<QPushButton*>(defaultButton < added.size() ? added[defaultButton] : added.front()));
        box.setEscapeButton(added.back());
    }
    // The box sizes itself to its texts alone; a window manager would cut its title short.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        grid->addItem(
            new QSpacerItem(placement::WidthForTitle(title), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
            grid->rowCount(), 0, 1, grid->columnCount());
    }
    box.exec();
    for (std::size_t i = 0; i < added.size(); ++i)
        if (box.clickedButton() == added[i]) return i;
    // No button, not even the escape one (the key and the window's close press it): the end of the
    // event loops closed the box.
    return added.size();
}
