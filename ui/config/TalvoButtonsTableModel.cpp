/*
 * Serves the button table straight from the choice records. The flag roles are answered first and
 * give the same result in every column; text and icon depend on the column. Names and descriptions
 * come from the record where it has them, else from ConfigViewController's localized texts.
 */
#include "ui/config/TalvoButtonsTableModel.h"

#include <QImage>

#include "foundation/gui/GuiHelpers.h"
#include "model/TalvoButton.h"
#include "ui/config/ConfigViewController.h"

TalvoButtonsTableModel::TalvoButtonsTableModel(QObject* parent) : RecordTableModel(ColumnCount, parent) {}

QVariant TalvoButtonsTableModel::data(const QModelIndex& index, int role) const {
    // The rows are plain pointers that the model does not own, so the records must outlive their
    // stay in it. Outside the rows the pointer is null.
    const TalvoButton* button = Row(index.row());
    if (!index.isValid() || button == nullptr) return {};
    switch (role) {
        case SelectedRole:
            return button->IsSelected();
        case EnabledRole:
            return button->IsEnabled;
        case TextEnabledRole:
            return button->IsTextFieldEnabled;
        case TextHiddenRole:
            return button->IsTextFieldHidden();
        case OnlyNumbersRole:
            return button->IsOnlyNumbersTextField;
        default:
            break;
    }
    // The tooltip repeats the cell's text, so a text cut off by a narrow column can still be read
    // in full.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
            case ChoiceColumn:
                // A choice without rules in the headset's ADK has no visible name; its own stands in.
                return button->NameVisiable && !button->NameVisiable->empty()
                           ? Text(button->NameVisiable)
                           : QString::fromStdString(
                                 ConfigViewController::GetLocalizedTalvoButtonName(button));
            case TextColumn:
                return Text(button->TextField);
            case DescriptionColumn:
                // Only an absent description falls back; unlike an empty name, an empty
                // description is shown as it is.
                return button->DescriptionVisiable
                           ? Text(button->DescriptionVisiable)
                           : QString::fromStdString(
                                 ConfigViewController::GetLocalizedTalvoButtonDescription(button));
            default:
                return {};
        }
    }
    if (role == Qt::DecorationRole && index.column() == ChoiceColumn) {
        if (const auto bytes = button->IconByteArray()) {
            const QByteArray data(reinterpret_cast<const char*>(bytes->data()),
                                  static_cast<qsizetype>(bytes->size()));
            // Bytes that yield no image fall through to the empty result, and the choice appears
            // without an icon.
            if (const auto image = gui::ImageFromServiceBytes(data)) return gui::resizeImage(*image, 20, 20);
        }
    }
    return {};
}
