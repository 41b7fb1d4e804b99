#include "ui/config/TalvoButtonsTableModel.h"

#include <QImage>

#include "foundation/gui/GuiHelpers.h"
#include "model/TalvoButton.h"
#include "ui/config/ConfigViewController.h"

namespace {

QString Text(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QString();
}

}  // namespace

TalvoButtonsTableModel::TalvoButtonsTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void TalvoButtonsTableModel::SetRows(std::vector<TalvoButton*> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    shownRows_ = static_cast<int>(rows_.size());
    endResetModel();
}

TalvoButton* TalvoButtonsTableModel::Row(int row) const {
    return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[static_cast<std::size_t>(row)] : nullptr;
}

void TalvoButtonsTableModel::Reload() {
    if (shownRows_ != static_cast<int>(rows_.size())) {
        beginResetModel();
        shownRows_ = static_cast<int>(rows_.size());
        endResetModel();
        return;
    }
    if (shownRows_ > 0) emit dataChanged(index(0, 0), index(shownRows_ - 1, ColumnCount - 1));
}

int TalvoButtonsTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : shownRows_;
}

int TalvoButtonsTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TalvoButtonsTableModel::data(const QModelIndex& index, int role) const {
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
            if (const auto image = gui::ImageFromServiceBytes(data)) return gui::resizeImage(*image, 20, 20);
        }
    }
    return {};
}
