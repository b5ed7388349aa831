#include "PictureFiles.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>

#include <gtest/gtest.h>

namespace {

QImage Pattern(int w, int h, QImage::Format format) {
    QImage image(w, h, format);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y,
                           qRgba(x * 7, y * 11, x ^ y,
                                 format == QImage::Format_ARGB32 ? (x * 13 + y) % 256 | 1 : 255));
    return image;
}

QImage Encoded(const QImage& image, int quality) {
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    TPictureOptions options;
    options.Quality = quality;
    WritePicture(image, TPictureFormat::Webp, out, options);
    EXPECT_EQ(bytes.left(4) + bytes.mid(8, 4), QByteArray("RIFFWEBP"));
    return QImage::fromData(bytes, "webp").convertToFormat(image.format());
}

int ThreadsOfProcess() {
    return int(QDir(QStringLiteral("/proc/self/task"))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

// At 100 a WebP is lossless: every pixel comes back, its alpha too.
TEST(WebpWrite, LosslessGivesEveryPixelBack) {
    for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32}) {
        const QImage image = Pattern(61, 37, format);
        EXPECT_EQ(Encoded(image, 100), image) << format;
    }
}

TEST(WebpWrite, LossyKeepsTheColoursNear) {
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(qRgb(200, 40, 90));
    const QImage back = Encoded(image, 90);
    const QRgb p = back.pixel(32, 32);
    EXPECT_NEAR(qRed(p), 200, 6);
    EXPECT_NEAR(qGreen(p), 40, 6);
    EXPECT_NEAR(qBlue(p), 90, 6);
}

// The picture is encoded on the calling thread: a server's --jobs are all
// the threads that encode (Qt's writer converted large pictures on a pool
// of its own).
TEST(WebpWrite, StartsNoThread) {
    const int before = ThreadsOfProcess();
    for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32})
        Encoded(Pattern(1500, 1200, format), 90);
    EXPECT_EQ(ThreadsOfProcess(), before);
}

} // namespace
