#include "ui/config/CustomScroller.h"

#include <QMouseEvent>

#include "ui/config/ConfigViewController.h"

CustomScroller::CustomScroller(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent) {}

void CustomScroller::mouseReleaseEvent(QMouseEvent* event) {
    // The knob's drag and the arrows' presses both end here.
    QScrollBar::mouseReleaseEvent(event);
    if (const auto window = ConfigViewController::Instance()) window->ReloadTablesData();
}
