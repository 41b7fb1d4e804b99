#pragma once

#include <QStyledItemDelegate>

// A table cell that draws its text, and places its editor, centred vertically in the row: the text's
// own height, with equal space above and below (a text taller than the row is centred over it).
class VerticallyAlignedTextFieldCell : public QStyledItemDelegate {
    Q_OBJECT

  public:
    explicit VerticallyAlignedTextFieldCell(QObject* parent = nullptr);

    // The rectangle of a title `textHeight` high in `bounds`.
    static QRect titleRectForBounds(const QRect& bounds, int textHeight);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

  protected:
    // The height the cell's content needs.
    int CellHeight(const QStyleOptionViewItem& option, const QModelIndex& index) const;
};
