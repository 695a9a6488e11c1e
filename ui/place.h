#pragma once
// Creates a control of the windows' fixed layouts: its design name as object
// name, at its design position and outer size within `parent`.
#include <QRect>
#include <QString>
#include <QWidget>

#include <utility>

template <typename T, typename... Args>
T* Place(QWidget* parent, const QString& name, QRect geometry, Args&&... args)
{
    auto* control = new T(std::forward<Args>(args)..., parent);
    control->setObjectName(name);
    control->setGeometry(geometry);
    return control;
}
