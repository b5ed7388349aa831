/*
 * Shows a bitmap with one picture pixel on one device pixel and passes mouse events on as signals.
 * SetPicture() stores the picture, sizes the view and asks for a repaint; sizing and painting both
 * use the device pixel ratio and must agree on it. Signal positions are relative to the view, in
 * whole logical pixels.
 */
#include "Image.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

TImage::TImage(QWidget* parent) : QWidget(parent) {
    // Moves arrive without a button held too, as the drag needs them.
    setMouseTracking(true);
    // An empty picture paints nothing, so Qt must go on filling the background behind the view.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setAccessibleName(QStringLiteral("卡片预览"));
}

void TImage::SetPicture(const TBitmap& picture) {
    FPicture.Assign(picture);
    FitToPicture();
    setAccessibleDescription(FPicture.Empty() ? QStringLiteral("没有图片")
                                              : QStringLiteral("消息卡片图片，%1 × %2 像素")
                                                    .arg(FPicture.Width())
                                                    .arg(FPicture.Height()));
    update();
}

void TImage::FitToPicture() {
    if (FPicture.Width() <= 0 || FPicture.Height() <= 0) return;
    // On a scaled desktop the view shrinks in logical pixels so that each
    // picture pixel still covers exactly one device pixel.
    const qreal ratio = devicePixelRatioF();
    // Rounding up keeps the last row and column visible: 370 pixels at a ratio of 1.5 are 246.67,
    // so the view is 247 wide.
    resize(int(std::ceil(FPicture.Width() / ratio)), int(std::ceil(FPicture.Height() / ratio)));
}

void TImage::paintEvent(QPaintEvent*) {
    if (FPicture.Empty()) return;
    QImage image = FPicture.Image();
    image.setDevicePixelRatio(devicePixelRatioF());
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), image);
}

void TImage::mousePressEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    Q_EMIT MouseDown(event->button(), event->modifiers(), p.x(), p.y());
}

void TImage::mouseMoveEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    Q_EMIT MouseMove(event->modifiers(), p.x(), p.y());
}

void TImage::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    Q_EMIT MouseUp(event->button(), event->modifiers(), p.x(), p.y());
}
