#include "ui/config/DeviceOptionsTableModel.h"

#include <QImage>
#include <QStringList>

#include "foundation/gui/GuiHelpers.h"
#include "model/DeviceOption.h"

namespace {

QString Text(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QString();
}

QStringList Items(const std::vector<std::string>& texts) {
    QStringList items;
    for (const auto& text : texts)
        items.push_back(QString::fromStdString(text));
    return items;
}

}  // namespace

DeviceOptionsTableModel::DeviceOptionsTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void DeviceOptionsTableModel::SetRows(std::vector<std::shared_ptr<DeviceOption>> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    shownRows_ = static_cast<int>(rows_.size());
    endResetModel();
}

std::shared_ptr<DeviceOption> DeviceOptionsTableModel::Row(int row) const {
    return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[static_cast<std::size_t>(row)] : nullptr;
}

void DeviceOptionsTableModel::Reload() {
    if (shownRows_ != static_cast<int>(rows_.size())) {
        beginResetModel();
        shownRows_ = static_cast<int>(rows_.size());
        endResetModel();
        return;
    }
    if (shownRows_ > 0) emit dataChanged(index(0, 0), index(shownRows_ - 1, ColumnCount - 1));
}

int DeviceOptionsTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : shownRows_;
}

int DeviceOptionsTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant DeviceOptionsTableModel::data(const QModelIndex& index, int role) const {
    const auto option = Row(index.row());
    if (!index.isValid() || !option) return {};
    const bool state = index.column() == StateColumn;
    const bool value = index.column() == ValueColumn;
    switch (role) {
        case EnabledRole:
            return option->IsEnabled;
        case ItemsRole:
            if (state) return Items(option->StateStringsForComboBox());
            if (value) return Items(option->ValueStringsForComboBox());
            return {};
        case IndexRole:
            if (state) return static_cast<qlonglong>(option->StateSubOptionSelectedIndex);
            if (value) return static_cast<qlonglong>(option->ValueSubOptionSelectedIndex);
            return {};
        case HiddenRole:
            if (state) return option->IsStateSubOptionsComboBoxHidden();
            if (value) return option->IsValueSubOptionsComboBoxHidden();
            return {};
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            if (index.column() == NameColumn) return Text(option->NameLocalized);
            if (index.column() == DescriptionColumn) return Text(option->DescriptionLocalized);
            return {};
        case Qt::DecorationRole:
            if (index.column() != NameColumn || option->IsIconHidden()) return {};
            if (const auto bytes = option->DeviceOptionIcon()) {
                const QByteArray data(reinterpret_cast<const char*>(bytes->data()),
                                      static_cast<qsizetype>(bytes->size()));
                if (const auto image = gui::ImageFromServiceBytes(data))
                    return gui::resizeImage(*image, 20, 20);
            }
            return {};
        default:
            return {};
    }
}
