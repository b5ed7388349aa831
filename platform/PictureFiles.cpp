#include "PictureFiles.h"

#include "BmpCodec.h"
#include "SysUtils.h"

#include <QImageWriter>
#include <QtEndian>

#include <zlib.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

void Put(QIODevice& out, const void* data, qint64 size) {
    if (out.write(static_cast<const char*>(data), size) != size)
        throw StreamWriteError(out.errorString());
}

// PNG: 8-bit RGB (RGBA for a picture with alpha), rows unfiltered and
// deflated at level 1. Measured on a 100,000-character card, this is the
// fastest choice and still smaller than libpng's defaults: anti-aliased
// text repeats along its rows, which the row filters only hide.
class TPngWriter {
public:
    TPngWriter(QIODevice& out) : FOut(out) {
        FStream.zalloc = nullptr;
        FStream.zfree = nullptr;
        FStream.opaque = nullptr;
        if (deflateInit(&FStream, Level) != Z_OK) throw StreamWriteError(QStringLiteral("zlib"));
    }
    ~TPngWriter() { deflateEnd(&FStream); }
    TPngWriter(const TPngWriter&) = delete;
    TPngWriter& operator=(const TPngWriter&) = delete;

    void Write(const QImage& image, double scale) {
        const bool alpha = image.hasAlphaChannel();
        const int channels = alpha ? 4 : 3;
        const uint32_t w = uint32_t(image.width()), h = uint32_t(image.height());
        Put(FOut, "\x89PNG\r\n\x1a\n", 8);
        std::array<uint8_t, 13> header{};
        qToBigEndian(w, header.data());
        qToBigEndian(h, header.data() + 4);
        header[8] = 8;
        header[9] = alpha ? 6 : 2;
        Chunk("IHDR", header.data(), header.size());
        std::array<uint8_t, 9> phys{};
        const auto perMetre = uint32_t(std::lround(96.0 * scale / 0.0254));
        qToBigEndian(perMetre, phys.data());
        qToBigEndian(perMetre, phys.data() + 4);
        phys[8] = 1;
        Chunk("pHYs", phys.data(), phys.size());

        const size_t rowBytes = size_t(w) * channels;
        std::vector<uint8_t> row(rowBytes + 1);
        row[0] = 0; // no filter
        for (uint32_t y = 0; y < h; ++y) {
            const auto* src = reinterpret_cast<const QRgb*>(image.constScanLine(int(y)));
            uint8_t* d = row.data() + 1;
            for (uint32_t x = 0; x < w; ++x) {
                *d++ = uint8_t(qRed(src[x]));
                *d++ = uint8_t(qGreen(src[x]));
                *d++ = uint8_t(qBlue(src[x]));
                if (alpha) *d++ = uint8_t(qAlpha(src[x]));
            }
            Deflate(row.data(), row.size(), Z_NO_FLUSH);
        }
        Deflate(nullptr, 0, Z_FINISH);
        Chunk("IEND", nullptr, 0);
    }

private:
    static constexpr int Level = 1;
    static constexpr size_t ChunkBytes = size_t(1) << 18;

    void Chunk(const char* type, const uint8_t* data, size_t size) {
        uint8_t head[8];
        qToBigEndian(uint32_t(size), head);
        std::copy(type, type + 4, head + 4);
        Put(FOut, head, 8);
        if (size) Put(FOut, data, qint64(size));
        uLong crc = crc32(0, head + 4, 4);
        if (size) crc = crc32(crc, data, uInt(size));
        uint8_t tail[4];
        qToBigEndian(uint32_t(crc), tail);
        Put(FOut, tail, 4);
    }

    void Deflate(const uint8_t* data, size_t size, int flush) {
        FStream.next_in = const_cast<Bytef*>(data);
        FStream.avail_in = uInt(size);
        for (;;) {
            FStream.next_out = FBuffer.data() + FUsed;
            FStream.avail_out = uInt(FBuffer.size() - FUsed);
            const int status = deflate(&FStream, flush);
            FUsed = FBuffer.size() - FStream.avail_out;
            if (FUsed == FBuffer.size() || (status == Z_STREAM_END && FUsed > 0)) {
                Chunk("IDAT", FBuffer.data(), FUsed);
                FUsed = 0;
            }
            if (status == Z_STREAM_END) return;
            if (status != Z_OK && status != Z_BUF_ERROR)
                throw StreamWriteError(QStringLiteral("zlib"));
            if (flush == Z_NO_FLUSH && FStream.avail_in == 0 && FStream.avail_out > 0) return;
        }
    }

    QIODevice& FOut;
    z_stream FStream{};
    std::vector<uint8_t> FBuffer = std::vector<uint8_t>(ChunkBytes);
    size_t FUsed = 0;
};

void WriteWithQt(const QImage& image, const char* format, QIODevice& out, int quality) {
    QImageWriter writer(&out, format);
    writer.setQuality(quality);
    if (!writer.write(image))
        throw StreamWriteError(out.errorString().isEmpty() ? writer.errorString()
                                                           : out.errorString());
}

} // namespace

std::optional<TPictureFormat> PictureFormatOfWord(const QString& word) {
    const QString w = word.toLower();
    if (w == u"bmp") return TPictureFormat::Bmp;
    if (w == u"png") return TPictureFormat::Png;
    if (w == u"jpeg" || w == u"jpg") return TPictureFormat::Jpeg;
    if (w == u"webp") return TPictureFormat::Webp;
    return std::nullopt;
}

std::optional<TPictureFormat> PictureFormatOfName(const QString& path) {
    const qsizetype dot = path.lastIndexOf(u'.');
    if (dot < 0 || path.indexOf(u'/', dot) >= 0) return std::nullopt;
    return PictureFormatOfWord(path.mid(dot + 1));
}

QString PictureSuffix(TPictureFormat format) {
    switch (format) {
    case TPictureFormat::Bmp:
        return QStringLiteral("bmp");
    case TPictureFormat::Png:
        return QStringLiteral("png");
    case TPictureFormat::Jpeg:
        return QStringLiteral("jpg");
    case TPictureFormat::Webp:
        return QStringLiteral("webp");
    }
    return {};
}

void CheckNotEmpty(const QImage& image) {
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        throw EInvalidGraphic(QStringLiteral("Cannot save an empty picture"));
}

void WritePicture(const QImage& image, TPictureFormat format, QIODevice& out,
                  const TPictureOptions& options) {
    CheckNotEmpty(image);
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
        TPngWriter(out).Write(pixels, options.Scale);
        return;
    }
    case TPictureFormat::Jpeg:
        WriteWithQt(pixels, "jpeg", out, options.Quality);
        return;
    case TPictureFormat::Webp:
        WriteWithQt(pixels, "webp", out, options.Quality);
        return;
    }
}

void SavePicture(const QImage& image, const QString& path, TPictureFormat format,
                 const TPictureOptions& options) {
    CheckNotEmpty(image);
    SaveFileSafely(path, [&](QIODevice& out) { WritePicture(image, format, out, options); });
}
