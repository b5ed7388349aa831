// Build-time tool: draws the default avatar (a BMP) and the program icon.
#include "Errors.h"
#include "PictureFiles.h"
#include "SafeWriter.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

QImage Avatar() {
    // A round, smiling face on a sky gradient.
    QImage image(96, 96, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 96);
    sky.setColorAt(0, QColor(0x7F, 0xC8, 0xFF));
    sky.setColorAt(1, QColor(0x2E, 0x8B, 0xE6));
    p.fillRect(image.rect(), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xFF, 0xD2, 0x4A));
    p.drawEllipse(QRectF(14, 14, 68, 68));
    p.setBrush(QColor(0x3A, 0x2A, 0x1A));
    p.drawEllipse(QRectF(33, 36, 8, 11));
    p.drawEllipse(QRectF(55, 36, 8, 11));
    QPen smile(QColor(0x3A, 0x2A, 0x1A), 4, Qt::SolidLine, Qt::RoundCap);
    p.setPen(smile);
    p.setBrush(Qt::NoBrush);
    // Angles are in sixteenths of a degree, counterclockwise from three o'clock. The arc starts at
    // 200 degrees and sweeps 140 more to 340, passing the bottom at 270, which makes it a smile.
    p.drawArc(QRectF(30, 38, 36, 28), 200 * 16, 140 * 16);
    return image;
}

QImage Icon() {
    // A message card: pale band, blue avatar tile, text lines, gold outline.
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds arbitrary pixels, and the corners outside the card are not painted below,
    // so they must be cleared first. The avatar's gradient covers its whole image and needs no
    // such step.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(3.5, 8.5, 57, 47), 6, 6);
    p.fillPath(card, Qt::white);
    p.save();
    // The clip trims the square band to the card's rounded top corners. It has to be gone before
    // the outline is drawn: half of that pen's width lies outside the path and would be cut off.
    p.setClipPath(card);
    p.fillRect(QRectF(3, 8, 58, 19), QColor(0xF7, 0xF7, 0xF7));
    p.restore();
    p.setPen(QPen(QColor(0xFC, 0xE9, 0xA0), 2));
    p.drawPath(card);
    p.setPen(QPen(QColor(0x00, 0x99, 0xFF), 1.5));
    p.setBrush(QColor(0xFF, 0xD2, 0x4A));
    p.drawRoundedRect(QRectF(8.5, 12.5, 12, 12), 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x33, 0x33, 0x33));
    p.drawRoundedRect(QRectF(25, 13, 22, 4), 2, 2);
    p.setBrush(QColor(0x6D, 0x6D, 0x6D));
    p.drawRoundedRect(QRectF(25, 20, 30, 3), 1.5, 1.5);
    p.setBrush(QColor(0x55, 0x55, 0x55));
    // The bars sit at y 32, 39 and 46; the last is 28 wide instead of 46, like the short end of a
    // paragraph.
    for (int i = 0; i < 3; ++i)
        p.drawRoundedRect(QRectF(9, 32 + 7 * i, i == 2 ? 28 : 46, 3), 1.5, 1.5);
    return image;
}

} // namespace

int main(int argc, char* argv[]) {
    // Must come before QGuiApplication, which picks its platform while it is constructed;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: marvolet-make-assets AVATAR.bmp ICON.png\n");
        return 2;
    }
    // Either output's folder may not exist yet: not every generator makes
    // the folders of a custom command's outputs.
    try {
        const QString avatar = QString::fromLocal8Bit(argv[1]);
        const QString icon = QString::fromLocal8Bit(argv[2]);
        for (const QString& file : {avatar, icon}) {
            const QString folder = QFileInfo(file).absolutePath();
            if (!QDir().mkpath(folder)) {
                std::fprintf(stderr, "marvolet-make-assets: cannot make the folder %s\n",
                             qPrintable(folder));
                return 1;
            }
        }
        SaveBmpFile(Avatar(), avatar);
        SaveFileSafely(icon, [](QIODevice& out) {
            // QImage::save reports failure only through its return value, so it is turned into an
            // exception here.
            if (!Icon().save(&out, "PNG")) throw StreamWriteError();
        });
    } catch (const Exception& e) {
        std::fprintf(stderr, "marvolet-make-assets: %s (%s)\n", qPrintable(e.Message()),
                     qPrintable(e.Detail()));
        return 1;
    }
    return 0;
}
