#pragma once

#include <QCoreApplication>
#include <QThread>
#include <QtGlobal>

namespace gui {

// Widgets are touched on the GUI thread only. A debug build (the tests run one) stops at the first
// widget-touching method called from another thread, naming it.
inline void AssertGuiThread([[maybe_unused]] const char* where) {
    Q_ASSERT_X(QCoreApplication::instance() == nullptr ||
                   QThread::currentThread() == QCoreApplication::instance()->thread(),
               where, "called off the GUI thread");
}

}  // namespace gui
