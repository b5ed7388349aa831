/*
 * Turns pictures into files and tells whether a file was written to its end. Saving checks the
 * picture, then has the safe writer call back into the encoder, which brings the pixels to one of
 * two 32-bit formats and passes them to the codec for the chosen format. The check for whole files
 * works on an open descriptor and looks only at the first and last bytes, decoding nothing.
 */
#include "PictureFiles.h"

#include "BmpCodec.h"
#include "Errors.h"
#include "PictureReaders.h"
#include "PngWriter.h"
#include "SafeWriter.h"
#include "WebpWriter.h"

#include <QImageWriter>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void WriteWithQt(const QImage& image, const char* format, QIODevice& out, int quality) {
    QImageWriter writer(&out, format);
    writer.setQuality(quality);
    // A failed device explains more than the writer does, so its message is used when it has one.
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
    // A side of 0 means no bound here, so BMP and PNG pass; a WebP side of 16383 fits, 16384
    // throws.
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
    // The WebP encoder asserts these two formats. Others are converted, with alpha kept only where
    // the picture has it; a matching image is shared, not copied.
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

bool IsWholePicture(int fd) {
    struct stat st {};
    // The least size keeps both 12-byte reads inside the file and the tail's offset from going
    // below zero.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 16) return false;
    const auto size = uint64_t(st.st_size);
    uint8_t head[12], tail[12];
    // pread leaves the descriptor's position as the caller had it.
    if (::pread(fd, head, sizeof head, 0) != ssize_t(sizeof head) ||
        ::pread(fd, tail, sizeof tail, off_t(size - sizeof tail)) != ssize_t(sizeof tail))
        return false;
    const auto le32 = [](const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    static constexpr uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static constexpr uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    if (std::memcmp(head, png, 8) == 0) return std::memcmp(tail, iend, 12) == 0;
    // The last two of the 12 tail bytes must be the end marker, FF D9.
    if (head[0] == 0xFF && head[1] == 0xD8) return tail[10] == 0xFF && tail[11] == 0xD9;
    if (head[0] == 'B' && head[1] == 'M') return le32(head + 2) == size;
    // RIFF's size leaves out its own first 8 bytes: a file of 1000 bytes records 992.
    if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0)
        return uint64_t(le32(head + 4)) + 8 == size;
    return false;
}

void SavePicture(const QImage& image, const QString& path, TPictureFormat format,
                 const TPictureOptions& options) {
    // WritePicture checks again, but only once it has a device to write to.
    CheckFitsFormat(image, format);
    SaveFileSafely(
        path, [&](QIODevice& out) { WritePicture(image, format, out, options); }, options.Durable);
}

void SaveBmpFile(const QImage& image, const QString& path) {
    // The default options apply, so the file is written durably.
    SavePicture(image, path, TPictureFormat::Bmp);
}

void LoadBitmapFile(TBitmap& bitmap, const QString& path) {
    bitmap.SetImage(LoadPictureFile(path));
}

void SaveBitmapFile(const TBitmap& bitmap, const QString& path) {
    SaveBmpFile(bitmap.Image(), path);
}
