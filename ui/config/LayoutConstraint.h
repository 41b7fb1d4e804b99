#pragma once

class QWidget;

// The height of one view of the configuration window as the window's sizing rules set it: the view
// takes `constant` (plus a fixed part of its own, such as a title row above a table) as its fixed
// height.
class LayoutConstraint {
  public:
    LayoutConstraint() = default;
    // Starts from the height the interface file gave the view (less the fixed part).
    explicit LayoutConstraint(QWidget* view, int fixedPart = 0);

    double constant() const { return constant_; }
    void setConstant(double constant);

  private:
    QWidget* view_ = nullptr;
    int fixedPart_ = 0;
    double constant_ = 0.0;
};
