#pragma once

#include <QProgressBar>

// A flat green progress bar: the style draws its groove, then the done part is filled in one colour
// over the whole height.
class MyProgress : public QProgressBar {
    Q_OBJECT

  public:
    explicit MyProgress(QWidget* parent = nullptr);

    // The width of the filled part of a bar `width` wide: value ÷ maximum of it, within 0 and the
    // width. A maximum of 0 or less fills nothing.
    static double FilledWidth(double value, double maximum, double width);
    static QColor FillColor();

  protected:
    void paintEvent(QPaintEvent* event) override;
};
