#include "PictureReaders.h"

#include "AvatarReaders.h"
#include "Errors.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QtEndian>

#include "LateLibrary.h"

#include <tiffio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// libtiff, under Qt's TIFF reader, writes its warnings and errors to standard
// error unless told otherwise: warnings are dropped, and the last error of
// the thread becomes the reason a broken TIFF is refused for.
thread_local QString TiffError;

void TiffWarning(const char*, const char*, va_list) {}

void TiffErrorHandler(const char* module, const char* format, va_list args) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    TiffError = module ? QStringLiteral("libtiff: %1: %2")
                             .arg(QString::fromUtf8(module), QString::fromUtf8(text))
                       : QStringLiteral("libtiff: %1").arg(QString::fromUtf8(text));
}

// libtiff is opened here, by the soname Qt's TIFF plugin links, when the
// first TIFF is read: the plugin then finds it loaded, handlers and all. A
// card without a TIFF never maps it, nor the libraries it needs.
void QuietTiff() {
    static std::once_flag once;
    std::call_once(once, [] {
        static TLateLibrary tiff("libtiff.so.6");
        TIFFErrorHandler (*setWarning)(TIFFErrorHandler) = nullptr;
        TIFFErrorHandler (*setError)(TIFFErrorHandler) = nullptr;
        if (!tiff.Resolve(setWarning, "TIFFSetWarningHandler") ||
            !tiff.Resolve(setError, "TIFFSetErrorHandler"))
            return; // no libtiff: Qt's plugin cannot read a TIFF either
        setWarning(TiffWarning);
        setError(TiffErrorHandler);
    });
}

// The Qt reader's format for a file's first bytes, or null.
const char* QtFormatOf(const QByteArray& head) {
    if (head.startsWith("\x89PNG\r\n\x1a\n")) return "png";
    if (head.startsWith("\xFF\xD8\xFF")) return "jpeg";
    if (head.startsWith("GIF87a") || head.startsWith("GIF89a")) return "gif";
    if (head.startsWith("RIFF") && head.mid(8, 4) == "WEBP") return "webp";
    if (head.startsWith(QByteArray("II*\0", 4)) || head.startsWith(QByteArray("MM\0*", 4)))
        return "tiff";
    if (head.startsWith(QByteArray("\0\0\1\0", 4)) && head.size() >= 6 && head[4] != 0)
        return "ico";
    return nullptr;
}

// A JPEG's frame: its size and whether it is progressive, from the markers
// before its first scan; false when none is found there.
bool JpegFrame(const QByteArray& head, QSize& size, bool& progressive) {
    for (qsizetype i = 2; i + 9 < head.size();) {
        if (uchar(head[i]) != 0xFF) return false;
        const uchar marker = uchar(head[i + 1]);
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        const int length = uchar(head[i + 2]) << 8 | uchar(head[i + 3]);
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            size = QSize(uchar(head[i + 7]) << 8 | uchar(head[i + 8]),
                         uchar(head[i + 5]) << 8 | uchar(head[i + 6]));
            progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            return true;
        }
        if (marker == 0xDA) return false;
        i += 2 + length;
    }
    return false;
}

QImage ReadWithQt(const QString& path, const char* format, TSampling sampling) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileOpenError(QFileInfo(path).absoluteFilePath(), file.errorString());
    const bool jpeg = std::strcmp(format, "jpeg") == 0;
    const QByteArray head = file.peek(jpeg ? 256 << 10 : 16);

    const bool tiff = std::strcmp(format, "tiff") == 0;
    if (tiff) {
        QuietTiff();
        TiffError.clear();
    }
    // The reason a broken picture is refused for: libtiff's own where it said one.
    const auto broken = [tiff](const char* reason) {
        return tiff && !TiffError.isEmpty()
                   ? EInvalidGraphic(QStringLiteral("Bitmap image is not valid"), TiffError)
                   : InvalidBitmapError(reason);
    };
    QImageReader reader(&file, format);
    // The format is known from the content: no other plugin is loaded to guess.
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    if (std::strcmp(format, "ico") == 0) {
        // An icon's largest picture.
        int best = 0;
        qint64 bestPixels = -1;
        for (int i = 0; i < reader.imageCount() && reader.jumpToImage(i); ++i) {
            const QSize s = reader.size();
            if (qint64(s.width()) * s.height() > bestPixels) {
                best = i;
                bestPixels = qint64(s.width()) * s.height();
            }
        }
        reader.jumpToImage(best);
    }
    // The size is proven against the bound before anything is decoded.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) throw broken("the picture's header gives no size");
    CheckBitmapSize(size.width(), size.height());
    if (std::strcmp(format, "gif") == 0 && head.size() >= 10) {
        // A GIF is decoded onto its whole logical screen, whatever its frame.
        CheckBitmapSize(uchar(head[6]) | uchar(head[7]) << 8, uchar(head[8]) | uchar(head[9]) << 8,
                        MaxDecodedPixels);
    }
    QSize frame;
    bool progressive = false;
    if (jpeg && JpegFrame(head, frame, progressive) && frame.isValid()) {
        // A JPEG decodes at 1/2, 1/4 or 1/8 of its size in the DCT itself: the
        // smallest that still covers the tile. A progressive one holds all its
        // coefficients, two bytes a sample, whatever the scale.
        if (progressive) CheckBitmapSize(frame.width(), frame.height(), MaxDecodedPixels * 4 / 6);
        int scale = 8;
        while (scale > 1 && ((sampling.Width <= 0 || sampling.Height <= 0) ||
                             (frame.width() + scale - 1) / scale < sampling.Width ||
                             (frame.height() + scale - 1) / scale < sampling.Height))
            scale /= 2;
        const QSize decoded((frame.width() + scale - 1) / scale,
                            (frame.height() + scale - 1) / scale);
        CheckBitmapSize(decoded.width(), decoded.height(), MaxDecodedPixels);
        if (scale > 1) reader.setScaledSize(decoded);
    } else {
        // Other formats are decoded whole.
        CheckBitmapSize(size.width(), size.height(), MaxDecodedPixels);
    }
    reader.setAllocationLimit(int(MaxDecodedPixels * 4 >> 20) + 1);
    QImage image = reader.read();
    if (image.isNull()) throw broken("the picture's data is broken");
    return OverWhite(Sample(image, sampling));
}

} // namespace

QImage LoadPictureFile(const QString& path, TSampling sampling) {
    const QString fullPath = QFileInfo(path).absoluteFilePath();
    QByteArray head(16, 0);
    {
        // Opened without waiting, so that a FIFO is refused rather than waited on.
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw FileOpenError(fullPath, SysErrorMessage(errno));
        struct stat st {};
        const bool known = ::fstat(fd, &st) == 0;
        const bool regular = known && S_ISREG(st.st_mode);
        ssize_t n = regular ? ::read(fd, head.data(), size_t(head.size())) : 0;
        const int error = errno;
        ::close(fd);
        if (known && S_ISDIR(st.st_mode)) throw FileOpenError(fullPath, SysErrorMessage(EISDIR));
        if (!regular) throw FileOpenError(fullPath, QStringLiteral("It is not a regular file"));
        if (n < 0) throw StreamReadError(PathReason(fullPath, error));
        head.truncate(n);
    }
    if (head.isEmpty()) return QImage();
    if (head.startsWith("\x89PNG\r\n\x1a\n")) return ReadPngSampled(path, sampling);
    if (head.startsWith("RIFF") && head.mid(8, 4) == "WEBP") {
        QImage image = ReadWebpScaled(path, sampling);
        if (!image.isNull()) return image;
    }
    if (IsHeif(head)) return ReadHeif(path, sampling);
    if (const char* format = QtFormatOf(head)) return ReadWithQt(path, format, sampling);
    if (const QString name = UnsupportedFormatName(head); !name.isEmpty())
        throw EInvalidGraphic(QStringLiteral("Unsupported picture format (%1)").arg(name));
    if (!head.startsWith("BM") && head.size() >= 2)
        throw InvalidBitmapError("the file's first bytes are of no picture format known here");
    return LoadBmpFile(path, sampling); // its own reader, its own messages
}

bool IsPictureFile(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray head = file.read(16);
    return head.startsWith("BM") || QtFormatOf(head) != nullptr || IsHeif(head);
}

QSize PictureFileSize(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray head = file.peek(24);
    if (IsHeif(head)) return HeifPictureSize(path);
    // A PNG's size is its header's first words: read here, as Qt's reader
    // would first make room for every chunk before it (a text chunk may
    // claim gigabytes).
    if (head.startsWith("\x89PNG\r\n\x1a\n")) {
        if (head.size() < 24 || head.mid(12, 4) != "IHDR") return {};
        const auto word = [&](int at) {
            return qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(head.constData()) + at);
        };
        const quint32 w = word(16), h = word(20);
        if (w == 0 || h == 0 || w > quint32(INT32_MAX) || h > quint32(INT32_MAX)) return {};
        return QSize(int(w), int(h));
    }
    // JPEG (whose EXIF turn matters), GIF and WebP from Qt's header readers;
    // other formats' avatars are rarely photos, and give no size.
    const char* format = QtFormatOf(head);
    if (!format ||
        (std::strcmp(format, "jpeg") && std::strcmp(format, "gif") && std::strcmp(format, "webp")))
        return {};
    QImageReader reader(&file, format);
    QSize size = reader.size();
    // The EXIF orientation turns a stored picture a quarter for some cameras.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
    return size;
}
