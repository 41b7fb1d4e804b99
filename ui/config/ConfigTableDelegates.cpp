/*
 * Puts live controls into the two settings tables and carries data both ways between them and the
 * table models. KeepEditorsOpen opens an editor for every row in the given columns; the delegates
 * create the radio buttons, text fields and pop-ups, fill them from the model's roles and place
 * them. User input goes out through the callbacks given to the constructors, and the delegates
 * never write to the model for these controls. Cells without such a control fall back to the base
 * cell.
 */
#include "ui/config/ConfigTableDelegates.h"

#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPersistentModelIndex>
#include <QPixmap>
#include <QRadioButton>
#include <QTableView>

#include <vector>

#include "ui/config/DeviceOptionsTableModel.h"
#include "ui/config/TalvoButtonsTableModel.h"

namespace {

// The tag by which the row's text field is known (the view with tag 1 in the cell of column 1).
constexpr const char* kTag = "tag";
// Taken off the right edge of the text field, in the units of the cell's rectangle.
constexpr int kGapBeforeDescription = 8;

}  // namespace

// Either callback may be empty; both are tested before each call.
TalvoButtonRowDelegate::TalvoButtonRowDelegate(Chosen chosen, TextEdited textEdited, QObject* parent)
    : VerticallyAlignedTextFieldCell(parent),
      chosen_(std::move(chosen)),
      textEdited_(std::move(textEdited)) {}

QWidget* TalvoButtonRowDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                              const QModelIndex& index) const {
    // The editor may outlive the position it was made for. A persistent index follows its row when
    // rows move and turns invalid when the row is removed, so the handlers below test it first.
    const QPersistentModelIndex row(index);
    if (index.column() == TalvoButtonsTableModel::ChoiceColumn) {
        auto* radio = new QRadioButton(parent);
        // The records say which row is selected; the buttons only report clicks.
        radio->setAutoExclusive(false);
        connect(radio, &QRadioButton::clicked, this, [this, radio, row](bool) {
            // Without auto-exclusion a click on a checked button would uncheck it, so it is
            // checked again. setChecked does not emit clicked, so this does not call itself.
            radio->setChecked(true);
            if (row.isValid() && chosen_) chosen_(row.row());
        });
        return radio;
    }
    if (index.column() == TalvoButtonsTableModel::TextColumn) {
        auto* field = new QLineEdit(parent);
        field->setProperty(kTag, 1);
        field->setObjectName(QStringLiteral("TalvoButtonRowTextField"));
        // textEdited fires for typing only and not for setText, so filling the field from the
        // model is not reported back as an edit.
        connect(field, &QLineEdit::textEdited, this, [this, field, row](const QString&) {
            if (row.isValid() && textEdited_) textEdited_(row.row(), *field);
        });
        return field;
    }
    return VerticallyAlignedTextFieldCell::createEditor(parent, option, index);
}

// The kind of control decides which roles are read, so it also works for editors the base class
// made, which are passed on.
void TalvoButtonRowDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (auto* radio = qobject_cast<QRadioButton*>(editor)) {
        radio->setText(index.data(Qt::DisplayRole).toString());
        const QVariant icon = index.data(Qt::DecorationRole);
        // The model hands out a QImage; a row without one gets an empty icon, which clears any
        // earlier picture.
        radio->setIcon(icon.isValid() ? QIcon(QPixmap::fromImage(icon.value<QImage>())) : QIcon());
        radio->setChecked(index.data(TalvoButtonsTableModel::SelectedRole).toBool());
        radio->setEnabled(index.data(TalvoButtonsTableModel::EnabledRole).toBool());
        return;
    }
    if (auto* field = qobject_cast<QLineEdit*>(editor)) {
        field->setVisible(!index.data(TalvoButtonsTableModel::TextHiddenRole).toBool());
        field->setEnabled(index.data(TalvoButtonsTableModel::TextEnabledRole).toBool());
        // A field being typed into keeps what the user sees; the record follows it.
        const QString text = index.data(Qt::DisplayRole).toString();
        if (!field->hasFocus() && field->text() != text) field->setText(text);
        return;
    }
    VerticallyAlignedTextFieldCell::setEditorData(editor, index);
}

void TalvoButtonRowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                  const QModelIndex& index) const {
    if (index.column() != TalvoButtonsTableModel::TextColumn) {
        VerticallyAlignedTextFieldCell::updateEditorGeometry(editor, option, index);
        return;
    }
    // The field leaves a gap before the description beside it.
    QStyleOptionViewItem narrower(option);
    // Only the right edge moves: a cell 200 wide leaves a field area of 192.
    narrower.rect.adjust(0, 0, -kGapBeforeDescription, 0);
    VerticallyAlignedTextFieldCell::updateEditorGeometry(editor, narrower, index);
    // The table shows every open control as it lays its rows out: a choice without a text keeps its
    // field hidden.
    editor->setVisible(!index.data(TalvoButtonsTableModel::TextHiddenRole).toBool());
}

// The other columns are covered by their open controls, so painting their text too would show it
// behind them.
void TalvoButtonRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    if (index.column() == TalvoButtonsTableModel::DescriptionColumn)
        VerticallyAlignedTextFieldCell::paint(painter, option, index);
}

// The callback receives the row, the column and the chosen item, so one function can serve both
// pop-up columns. It may be empty.
DeviceOptionRowDelegate::DeviceOptionRowDelegate(Picked picked, QObject* parent)
    : VerticallyAlignedTextFieldCell(parent), picked_(std::move(picked)) {}

QWidget* DeviceOptionRowDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                               const QModelIndex& index) const {
    const int column = index.column();
    if (column == DeviceOptionsTableModel::StateColumn || column == DeviceOptionsTableModel::ValueColumn) {
        auto* popUp = new QComboBox(parent);
        popUp->setObjectName(column == DeviceOptionsTableModel::StateColumn
                                 ? QStringLiteral("StateSubOptionsComboBox")
                                 : QStringLiteral("ValueSubOptionsComboBox"));
        // Stays correct when rows move, as a plain row number would not.
        const QPersistentModelIndex cell(index);
        // activated comes from the user's choice only; setCurrentIndex in setEditorData does not
        // emit it, so a refresh does not look like a pick.
        connect(popUp, &QComboBox::activated, this, [this, cell](int chosen) {
            if (cell.isValid() && picked_) picked_(cell.row(), cell.column(), chosen);
        });
        return popUp;
    }
    return VerticallyAlignedTextFieldCell::createEditor(parent, option, index);
}

void DeviceOptionRowDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* popUp = qobject_cast<QComboBox*>(editor);
    if (popUp == nullptr) {
        VerticallyAlignedTextFieldCell::setEditorData(editor, index);
        return;
    }
    const QStringList items = index.data(DeviceOptionsTableModel::ItemsRole).toStringList();
    QStringList shown;
    for (int i = 0; i < popUp->count(); ++i)
        shown.push_back(popUp->itemText(i));
    // The list is rebuilt only when it differs, so a mere change of the selection or enabled state
    // leaves the items alone.
    if (shown != items) {
        popUp->clear();
        popUp->addItems(items);
    }
    const qlonglong chosen = index.data(DeviceOptionsTableModel::IndexRole).toLongLong();
    // This follows the refill because the range depends on the new count: with three items 0 to 2
    // are kept, while 3 or a negative number selects nothing.
    popUp->setCurrentIndex(chosen >= 0 && chosen < popUp->count() ? static_cast<int>(chosen) : -1);
    popUp->setVisible(!index.data(DeviceOptionsTableModel::HiddenRole).toBool());
    popUp->setEnabled(index.data(DeviceOptionsTableModel::EnabledRole).toBool());
}

void DeviceOptionRowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                   const QModelIndex& index) const {
    VerticallyAlignedTextFieldCell::updateEditorGeometry(editor, option, index);
    // An option without sub-options of a kind shows no pop-up for it, also after a layout pass.
    if (qobject_cast<QComboBox*>(editor) != nullptr)
        editor->setVisible(!index.data(DeviceOptionsTableModel::HiddenRole).toBool());
}

// Name and description are the columns drawn as text; the state and value columns are left to
// their pop-ups.
void DeviceOptionRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
    const int column = index.column();
    if (column == DeviceOptionsTableModel::NameColumn || column == DeviceOptionsTableModel::DescriptionColumn)
        VerticallyAlignedTextFieldCell::paint(painter, option, index);
}

// The table must already have its model, since the connection is made to that very object and a
// model set later is not followed. Editors are opened now and after each reset; rows inserted
// without a reset get none from here.
void KeepEditorsOpen(QTableView& table, std::initializer_list<int> columns) {
    // The handler runs long after this call, when the initializer list's array is gone, so the
    // columns are copied and captured by value.
    const std::vector<int> editorColumns(columns);
    auto open = [&table, editorColumns] {
        QAbstractItemModel* model = table.model();
        if (model == nullptr) return;
        for (int row = 0; row < model->rowCount(); ++row)
            for (const int column : editorColumns)
                table.openPersistentEditor(model->index(row, column));
    };
    // With the table as context the connection ends when the table is destroyed, which keeps the
    // captured reference valid.
    QObject::connect(table.model(), &QAbstractItemModel::modelReset, &table, open);
    open();
}
