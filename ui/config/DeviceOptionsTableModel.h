#pragma once

#include "ui/config/RecordTableModel.h"

#include <memory>
#include <vector>

class DeviceOption;

// The rows of the configuration window's device-option table: the headset's own option records (the
// user's choices are kept in them). Column 0 is the option's icon and name, columns 1 and 2 its state
// and value pop-ups, column 3 its description.
class DeviceOptionsTableModel final : public RecordTableModel<std::shared_ptr<DeviceOption>> {
    Q_OBJECT

  public:
    enum Column { NameColumn = 0, StateColumn = 1, ValueColumn = 2, DescriptionColumn = 3, ColumnCount = 4 };
    enum Role {
        ItemsRole = Qt::UserRole + 1,  // the pop-up's texts (QStringList)
        IndexRole,                     // the chosen position, -1 for none
        HiddenRole,                    // the pop-up is hidden
        EnabledRole,                   // IsEnabled
    };

    explicit DeviceOptionsTableModel(QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
};
