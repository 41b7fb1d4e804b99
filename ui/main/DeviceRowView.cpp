/*
 * Paints a table cell in layers: the selection fill, then the picture or the text, then the line
 * along the lower edge. The text is left to the base delegate, which gets a copy of the option
 * without the selected and focus flags. The size hint gives the rows one height and makes the
 * picture cells square.
 */
#include "ui/main/DeviceRowView.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "ui/main/DeviceTableModel.h"

DeviceRowView::DeviceRowView(QObject* parent) : QStyledItemDelegate(parent) {}

void DeviceRowView::paint(QPainter* painter, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const {
    QStyleOptionViewItem cell(option);
    initStyleOption(&cell, index);
    const bool selected = cell.state.testFlag(QStyle::State_Selected);
    // The row paints its own selection; the style's highlight and focus ring stay off.
    cell.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    if (selected) {
        painter->fillRect(option.rect, SelectedColor());
        // Set for all colour groups, so the text of the selected row looks the same when the
        // window is inactive.
        cell.palette.setColor(QPalette::Text, option.palette.color(QPalette::Active, QPalette::Text));
    }
    if (index.column() == DeviceTableModel::ImageColumn) {
        // Only the cell's panel: the base paint would draw the picture again at its own size.
        cell.icon = QIcon();
        cell.features &= ~QStyleOptionViewItem::HasDecoration;
        if (!selected) {
            const QStyle* style = cell.widget ? cell.widget->style() : QApplication::style();
            style->drawPrimitive(QStyle::PE_PanelItemViewItem, &cell, painter, cell.widget);
        }
        const auto image = index.data(Qt::DecorationRole).value<QImage>();
        if (!image.isNull()) {
            // The largest square inside the margins: a 72 by 72 cell gives 72 - 2 * 4 = 64. A cell
            // smaller than both margins gives 0, not a negative side.
            const int side =
                std::max(0, std::min(option.rect.width(), option.rect.height()) - 2 * kIconMargin);
            // QRect's centre rounds down, hence the + 1: for a cell from 0 to 71 it is 35, and 35
            // - 32 + 1 = 4 leaves 4 pixels on either side of the picture.
            const QRect target(option.rect.center().x() - side / 2 + 1,
                               option.rect.center().y() - side / 2 + 1, side, side);
            painter->save();
            painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
            painter->drawImage(target, image);
            painter->restore();
        }
    } else {
        QStyledItemDelegate::paint(painter, cell, index);
    }
    if (selected) {
        painter->save();
        painter->setPen(QPen(LineColor(), 1.0));
        const QRectF edge(option.rect);
        // QRectF's bottom is the true edge: 72 for a 72-high cell at 0, so 71.5 runs through the
        // middle of the last pixel row.
        painter->drawLine(QPointF(edge.left(), edge.bottom() - 0.5),
                          QPointF(edge.right() + 1, edge.bottom() - 0.5));
        painter->restore();
    }
}

QSize DeviceRowView::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(kRowHeight);
    if (index.column() == DeviceTableModel::ImageColumn) size.setWidth(kRowHeight);
    return size;
}
