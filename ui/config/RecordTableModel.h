#pragma once

#include <QAbstractTableModel>

#include <optional>
#include <string>
#include <vector>

// The rows of one of the configuration window's tables: records that the window changes in place,
// shown as they are at the last reload. `RowRef` is how a row refers to its record.
template <typename RowRef>
class RecordTableModel : public QAbstractTableModel {
  public:
    RecordTableModel(int columns, QObject* parent) : QAbstractTableModel(parent), columns_(columns) {}

    void SetRows(std::vector<RowRef> rows) {
        beginResetModel();
        rows_ = std::move(rows);
        shownRows_ = static_cast<int>(rows_.size());
        endResetModel();
    }
    const std::vector<RowRef>& Rows() const { return rows_; }
    // None outside the rows.
    RowRef Row(int row) const {
        return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[static_cast<std::size_t>(row)]
                                                                : RowRef();
    }
    // Shows the records as they are now: a new row count resets the table, otherwise every cell is
    // announced as changed (open editors keep their focus).
    void Reload() {
        if (shownRows_ != static_cast<int>(rows_.size())) {
            beginResetModel();
            shownRows_ = static_cast<int>(rows_.size());
            endResetModel();
            return;
        }
        if (shownRows_ > 0) emit dataChanged(index(0, 0), index(shownRows_ - 1, columns_ - 1));
    }

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : shownRows_; }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : columns_; }

  protected:
    static QString Text(const std::optional<std::string>& text) {
        return text ? QString::fromStdString(*text) : QString();
    }

  private:
    const int columns_;
    std::vector<RowRef> rows_;
    int shownRows_ = 0;
};
