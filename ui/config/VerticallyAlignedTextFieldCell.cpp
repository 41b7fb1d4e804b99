/*
 * Centres cell content by shrinking the option's rectangle to the content's height and handing a
 * copy of the option to the base delegate. Painting and editor placement share titleRectForBounds
 * and differ in where the height comes from.
 */
#include "ui/config/VerticallyAlignedTextFieldCell.h"

#include <QPainter>
#include <QWidget>

#include <algorithm>

VerticallyAlignedTextFieldCell::VerticallyAlignedTextFieldCell(QObject* parent)
    : QStyledItemDelegate(parent) {}

QRect VerticallyAlignedTextFieldCell::titleRectForBounds(const QRect& bounds, int textHeight) {
    // A text 16 high in a row of 40 starts 12 down; one 50 high gets -5 and sticks out equally
    // above and below.
    const int offset = static_cast<int>((bounds.height() - textHeight) * 0.5);
    return QRect(bounds.x(), bounds.y() + offset, bounds.width(), textHeight);
}

int VerticallyAlignedTextFieldCell::CellHeight(const QStyleOptionViewItem& option,
                                               const QModelIndex& index) const {
    // The qualified call skips a subclass's own sizeHint, so enlarging rows there does not shift
    // the centring.
    return QStyledItemDelegate::sizeHint(option, index).height();
}

void VerticallyAlignedTextFieldCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                           const QModelIndex& index) const {
    QStyleOptionViewItem centred(option);
    centred.rect = titleRectForBounds(option.rect, CellHeight(option, index));
    QStyledItemDelegate::paint(painter, centred, index);
}

void VerticallyAlignedTextFieldCell::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                          const QModelIndex& index) const {
    // An editor keeps the height it needs (a pop-up, a text field), centred like the text.
    const int height = editor != nullptr ? editor->sizeHint().height() : CellHeight(option, index);
    QStyleOptionViewItem centred(option);
    // The cap keeps the editor inside its row: a hint of 30 in a row of 24 gives 24 at offset 0.
    centred.rect = titleRectForBounds(option.rect, std::min(height, option.rect.height()));
    QStyledItemDelegate::updateEditorGeometry(editor, centred, index);
}
