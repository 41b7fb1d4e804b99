/*
 * Serves a flat list of shared rows to the view and tells it of a new list as narrowly as it can:
 * one insertion, one removal or a reset. SetRows compares the rows by pointer, so a row counts as
 * kept only when the same object is passed again. Changes inside a row reach the view through
 * Reload.
 */
#include "ui/main/DeviceTableModel.h"

#include <algorithm>

#include "ui/main/HeadsetTableItem.h"

namespace {

// A missing text and an empty one both show as a blank cell.
QString Text(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QString();
}

}  // namespace

DeviceTableModel::DeviceTableModel(QObject* parent) : QAbstractTableModel(parent) {}

int DeviceTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells of a flat table have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int DeviceTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant DeviceTableModel::data(const QModelIndex& index, int role) const {
    // The row is dereferenced below without a check, so the list must hold no null pointers.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const HeadsetTableItem& row = *rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                case NameColumn:
                    return Text(row.Name);
                case VersionColumn:
                    return Text(row.Version);
                case LatestVersionColumn:
                    return Text(row.LatestVersion());
                default:
                    return {};
            }
        case Qt::DecorationRole:
            if (index.column() == ImageColumn && !row.Image.isNull()) return row.Image;
            return {};
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::AlignVCenter | Qt::AlignLeft);
        default:
            return {};
    }
}

QVariant DeviceTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case NameColumn:
            return tr("Headset");
        case VersionColumn:
            return tr("Current Version");
        case LatestVersionColumn:
            return tr("Latest Version");
        default:
            return QString();
    }
}

void DeviceTableModel::SetRows(std::vector<std::shared_ptr<HeadsetTableItem>> rows) {
    const std::size_t before = rows_.size();
    // The size test comes first, so the comparison cannot run past the new list. Going from A, B
    // to A, B, C inserts row 2.
    if (rows.size() == before + 1 && std::equal(rows_.begin(), rows_.end(), rows.begin())) {
        const int at = static_cast<int>(before);
        beginInsertRows(QModelIndex(), at, at);
        rows_ = std::move(rows);
        endInsertRows();
        return;
    }
    if (rows.size() + 1 == before) {
        // Finds where the lists part: from A, B, C to A, C that is index 1. When the last row
        // left, it is the end of the new list.
        const auto left = std::mismatch(rows.begin(), rows.end(), rows_.begin()).first;
        const auto at = static_cast<std::size_t>(left - rows.begin());
        // The rest must match the old list one place further on, or more than a removal happened:
        // from A, B, C to C, A falls through to the reset.
        if (std::equal(left, rows.end(), rows_.begin() + static_cast<std::ptrdiff_t>(at) + 1)) {
            beginRemoveRows(QModelIndex(), static_cast<int>(at), static_cast<int>(at));
            rows_ = std::move(rows);
            endRemoveRows();
            return;
        }
    }
    // A list of unchanged length ends here too, even with the same rows, and a reset makes the
    // view drop its selection.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

void DeviceTableModel::Reload() {
    // Without rows the last index would be at row -1, which is invalid.
    if (rows_.empty()) return;
    emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
}
