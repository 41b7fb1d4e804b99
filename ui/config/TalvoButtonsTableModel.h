#pragma once

#include <QAbstractTableModel>

#include <vector>

class TalvoButton;

// The rows of the configuration window's button-choice table: one per choice the headset's settings
// offer, read from the choice records themselves (which the window changes). Column 0 is the choice
// (its radio button and name), column 1 its text field, column 2 its description.
class TalvoButtonsTableModel final : public QAbstractTableModel {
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

    // The records stay owned by their catalogue, which the window keeps alive while it shows them.
    void SetRows(std::vector<TalvoButton*> rows);
    const std::vector<TalvoButton*>& Rows() const { return rows_; }
    TalvoButton* Row(int row) const;
    // Shows the records as they are now: a new row count resets the table, otherwise every cell is
    // announced as changed (open editors keep their focus).
    void Reload();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  private:
    std::vector<TalvoButton*> rows_;
    int shownRows_ = 0;
};
