/*
 * Scrolls by the wheel or a CustomScroller bar, and reloads the open window's tables only after
 * the base class has handled the wheel event.
 */
#include "ui/config/CustomScrollView.h"

#include <QWheelEvent>

#include "ui/config/ConfigViewController.h"
#include "ui/config/CustomScroller.h"

CustomScrollView::CustomScrollView(QWidget* parent) : QScrollArea(parent) {
    setVerticalScrollBar(new CustomScroller(Qt::Vertical, this));
}

void CustomScrollView::wheelEvent(QWheelEvent* event) {
    QScrollArea::wheelEvent(event);
    if (const auto window = ConfigViewController::Instance()) window->ReloadTablesData();
}
