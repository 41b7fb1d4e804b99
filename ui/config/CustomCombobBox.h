#pragma once

#include <QObject>

// An object the interface file may instantiate; it has no behaviour of its own.
class CustomCombobBox final : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;
};
