/*
 * Paints in two layers, the style's bar first and the flat fill over it; the reverse order would
 * let the style cover the fill.
 */
#include "ui/config/MyProgress.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

MyProgress::MyProgress(QWidget* parent) : QProgressBar(parent) {}

double MyProgress::FilledWidth(double value, double maximum, double width) {
    // An empty range has nothing done, rather than a division by zero.
    if (!(maximum > 0.0) || !(width > 0.0)) return 0.0;
    // 30 of 120 in a width of 200 fills 50. A reset bar with a range from 0 has the value -1,
    // which clamps to 0.
    return std::clamp(value / maximum * width, 0.0, width);
}

QColor MyProgress::FillColor() { return QColor::fromRgbF(0.565f, 0.8196f, 0.3372f, 1.0f); }

void MyProgress::paintEvent(QPaintEvent* event) {
    QProgressBar::paintEvent(event);
    const QRect dirty = event->rect();
    const double filled = FilledWidth(value(), maximum(), dirty.width());
    if (filled <= 0.0) return;
    QPainter painter(this);
    painter.fillRect(QRectF(dirty.x(), 0.0, filled, dirty.height()), FillColor());
}
