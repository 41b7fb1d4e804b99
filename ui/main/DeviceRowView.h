#pragma once

#include <QColor>
#include <QStyledItemDelegate>

// Draws the cells of the device table: the selected row light cyan with a thin light-gray line along
// its lower edge, pictures scaled smoothly into their cell, and never a focus ring.
class DeviceRowView final : public QStyledItemDelegate {
  public:
    static QColor SelectedColor() { return QColor::fromRgbF(0.9f, 1.0f, 1.0f, 1.0f); }
    static QColor LineColor() { return QColor(Qt::lightGray); }

    explicit DeviceRowView(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static constexpr int kRowHeight = 72;
    static constexpr int kIconMargin = 4;
};
