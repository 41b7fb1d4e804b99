#pragma once

#include "ui/config/RecordTableModel.h"

#include <vector>

class TalvoButton;

// The rows of the configuration window's button-choice table: one per choice the headset's settings
// offer, read from the choice records themselves (which the window changes). Column 0 is the choice
// (its radio button and name), column 1 its text field, column 2 its description.
class TalvoButtonsTableModel final : public RecordTableModel<TalvoButton*> {
    Q_OBJECT

  public:
    enum Column { ChoiceColumn = 0, TextColumn = 1, DescriptionColumn = 2, ColumnCount = 3 };
    enum Role {
        SelectedRole = Qt::UserRole + 1,  // IsSelected
        EnabledRole,                      // IsEnabled
        TextEnabledRole,                  // IsTextFieldEnabled
        TextHiddenRole,                   // IsTextFieldHidden
        OnlyNumbersRole,                  // IsOnlyNumbersTextField
    };

    explicit TalvoButtonsTableModel(QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
};
