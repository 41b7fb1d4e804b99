#pragma once

#include <QTableView>

// The device table: whole rows, one at a time, drawn by DeviceRowView, without a focus frame.
class DeviceTableView final : public QTableView {
  public:
    explicit DeviceTableView(QWidget* parent = nullptr);
};
