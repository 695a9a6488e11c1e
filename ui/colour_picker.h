#pragma once
#include "ui/colour.h"

#include <QAbstractButton>

// A control that shows a colour; clicking it lets the user choose another in
// Qt's colour dialog. Its design colour is white.
class ColourPicker : public QAbstractButton {
    Q_OBJECT
public:
    ColourPicker(QWidget* parent, const QString& objectName, QPoint position, QSize size);

    Colour colour() const { return colour_; }
    void setColour(Colour colour);

signals:
    void colourChanged(Colour colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void choose();

    Colour colour_ = Rgb(255, 255, 255);
};
