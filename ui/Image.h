// A picture view showing its picture at one picture pixel per screen pixel.
#pragma once

#include "Graphics.h"

#include <QWidget>

class TImage : public QWidget {
    Q_OBJECT
public:
    explicit TImage(QWidget* parent);

    const TBitmap& Picture() const { return FPicture; }
    // Takes a copy; a picture with both sides above zero sizes the view to
    // itself, keeping its position.
    void SetPicture(const TBitmap& picture);

Q_SIGNALS:
    void MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
    void MouseMove(Qt::KeyboardModifiers shift, int x, int y);
    void MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void FitToPicture();
    TBitmap FPicture;
};
