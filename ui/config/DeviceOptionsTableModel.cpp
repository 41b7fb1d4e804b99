/*
 * Answers a view's queries from the option records, one cell and role at a time. The role picks
 * the kind of answer, and the column then picks the state or the value side; an empty QVariant
 * means the combination does not apply. Cell contents are not cached here, so a changed record
 * shows once the view asks again, which Reload prompts.
 */
#include "ui/config/DeviceOptionsTableModel.h"

#include <QImage>
#include <QStringList>

#include "foundation/gui/GuiHelpers.h"
#include "model/DeviceOption.h"

namespace {

QStringList Items(const std::vector<std::string>& texts) {
    QStringList items;
    for (const auto& text : texts)
        items.push_back(QString::fromStdString(text));
    return items;
}

}  // namespace

DeviceOptionsTableModel::DeviceOptionsTableModel(QObject* parent) : RecordTableModel(ColumnCount, parent) {}

QVariant DeviceOptionsTableModel::data(const QModelIndex& index, int role) const {
    // Row gives a null pointer for the row -1 of an invalid index, so the lookup may come before
    // the validity check.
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
            // QVariant has a constructor for qlonglong but none for long, which is what a 64-bit
            // integer is on some platforms, hence the cast.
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
                // This constructor copies the bytes, and bytes that yield no image leave the cell
                // without an icon.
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
