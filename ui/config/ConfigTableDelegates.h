#pragma once

#include <functional>

#include "ui/config/VerticallyAlignedTextFieldCell.h"

class QLineEdit;
class QTableView;

// The controls of the button-choice rows: a radio button with the choice's name (column 0) and a
// text field (column 1, tag 1). They show their record as the model gives it; what the user does
// goes to the window through the two functions, which change the records.
class TalvoButtonRowDelegate final : public VerticallyAlignedTextFieldCell {
    Q_OBJECT

  public:
    using Chosen = std::function<void(int row)>;
    using TextEdited = std::function<void(int row, QLineEdit& field)>;

    TalvoButtonRowDelegate(Chosen chosen, TextEdited textEdited, QObject* parent = nullptr);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

  private:
    Chosen chosen_;
    TextEdited textEdited_;
};

// The state and value pop-ups of the device-option rows (columns 1 and 2).
class DeviceOptionRowDelegate final : public VerticallyAlignedTextFieldCell {
    Q_OBJECT

  public:
    using Picked = std::function<void(int row, int column, int index)>;

    explicit DeviceOptionRowDelegate(Picked picked, QObject* parent = nullptr);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

  private:
    Picked picked_;
};

// Keeps the controls of `columns` open in every row of the table, also after the model was reset.
void KeepEditorsOpen(QTableView& table, std::initializer_list<int> columns);
