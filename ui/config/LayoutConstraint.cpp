/*
 * Converts between a view's height and its sizing constant.
 */
#include "ui/config/LayoutConstraint.h"

#include <QWidget>

#include <algorithm>
#include <cmath>

LayoutConstraint::LayoutConstraint(QWidget* view, int fixedPart) : view_(view), fixedPart_(fixedPart) {
    if (view_ != nullptr) {
        // Equal minimum and maximum mean a fixed height; otherwise the size hint stands in.
        const int height = view_->minimumHeight() == view_->maximumHeight() ? view_->maximumHeight()
                                                                            : view_->sizeHint().height();
        constant_ = std::max(0, height - fixedPart_);
    }
}

void LayoutConstraint::setConstant(double constant) {
    constant_ = constant;
    // A constant of 0 drops the fixed part too: with a part of 20, 100 gives 120 but 0 gives 0.
    if (view_ != nullptr)
        view_->setFixedHeight(
            std::max(0, static_cast<int>(std::lround(constant)) + (constant > 0 ? fixedPart_ : 0)));
}
