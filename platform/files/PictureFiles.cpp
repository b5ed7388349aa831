#include "PictureFiles.h"

#include "BmpCodec.h"
#include "Errors.h"
#include "PictureReaders.h"
#include "PngWriter.h"
#include "SafeWriter.h"
#include "WebpWriter.h"

#include <QImageWriter>

namespace {

void WriteWithQt(const QImage& image, const char* format, QIODevice& out, int quality) {
    QImageWriter writer(&out, format);
    writer.setQuality(quality);
    if (!writer.write(image))
        throw StreamWriteError(out.errorString().isEmpty() ? writer.errorString()
                                                           : out.errorString());
}

} // namespace

void CheckFitsFormat(const QImage& image, TPictureFormat format) {
    CheckNotEmpty(image);
    // The formats' own bounds on a side, where the card may pass them.
    const int side = format == TPictureFormat::Webp   ? 16383
                     : format == TPictureFormat::Jpeg ? 65535
                                                      : 0;
    if (side && (image.width() > side || image.height() > side))
        throw EOutOfResources(
            QStringLiteral("A %1 picture is at most %2 pixels on a side; this one is %3 × %4")
                .arg(format == TPictureFormat::Webp ? QStringLiteral("WebP")
                                                    : QStringLiteral("JPEG"))
                .arg(side)
                .arg(image.width())
                .arg(image.height()));
}

void WritePicture(const QImage& image, TPictureFormat format, QIODevice& out,
                  const TPictureOptions& options) {
    CheckFitsFormat(image, format);
    const QImage pixels =
        image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32
            ? image
            : image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32
                                                            : QImage::Format_RGB32);
    switch (format) {
    case TPictureFormat::Bmp:
        WriteBmp(pixels, out);
        return;
    case TPictureFormat::Png: {
        WritePng(pixels, out, options.Scale);
        return;
    }
    case TPictureFormat::Jpeg:
        WriteWithQt(pixels, "jpeg", out, options.Quality);
        return;
    case TPictureFormat::Webp:
        WriteWebp(pixels, out, options.Quality);
        return;
    }
}

void SavePicture(const QImage& image, const QString& path, TPictureFormat format,
                 const TPictureOptions& options) {
    CheckFitsFormat(image, format);
    SaveFileSafely(
        path, [&](QIODevice& out) { WritePicture(image, format, out, options); }, options.Durable);
}

void SaveBmpFile(const QImage& image, const QString& path) {
    SavePicture(image, path, TPictureFormat::Bmp);
}

void LoadBitmapFile(TBitmap& bitmap, const QString& path) {
    bitmap.SetImage(LoadPictureFile(path));
}

void SaveBitmapFile(const TBitmap& bitmap, const QString& path) {
    SaveBmpFile(bitmap.Image(), path);
}
