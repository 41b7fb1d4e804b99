#pragma once

#include <QAbstractTableModel>

#include <memory>
#include <vector>

class HeadsetTableItem;

// The rows of the device table as the view reads them: picture, name, current and latest firmware
// version. The window hands it the whole row list after every change (SetRows) and asks for a repaint
// when fields of rows changed (Reload); rows that stayed keep their selection.
class DeviceTableModel final : public QAbstractTableModel {
  public:
    enum Column { ImageColumn, NameColumn, VersionColumn, LatestVersionColumn, ColumnCount };
    static constexpr int kIconSize = 80;

    explicit DeviceTableModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Takes the new list: one row appended or one row taken out is told to the view as such, anything
    // else as a reset.
    void SetRows(std::vector<std::shared_ptr<HeadsetTableItem>> rows);
    const std::vector<std::shared_ptr<HeadsetTableItem>>& Rows() const { return rows_; }
    // Every cell may have changed.
    void Reload();

  private:
    std::vector<std::shared_ptr<HeadsetTableItem>> rows_;
};
