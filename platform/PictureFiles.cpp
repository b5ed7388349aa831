/*
 * Saves pictures as BMP, PNG, JPEG or WebP and loads picture files, shrunk towards a wanted size.
 * Saving checks the sides against the format, brings the pixels to a 32-bit layout and hands them
 * to an encoder; the one for PNG is here, built on zlib. Loading goes by a file's first bytes, not
 * its name, to pick a reader. Avatars pass through a small cache, shared by all threads, in front
 * of that. Failures are raised as exceptions, while an empty file gives a null picture.
 */
#include "PictureFiles.h"

#include "AvatarReaders.h"
#include "BmpCodec.h"
#include "FastPaths.h"
#include "SafeWriter.h"
#include "SysUtils.h"
#include "ThreadBudget.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QImageWriter>
#include <QMutex>
#include <QPainter>
#include <QtEndian>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A short write counts as a failure, so a full disk stops the save instead of leaving a gap in the
// picture.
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
    // The deflate state belongs to the thread, and making a writer resets it, so one thread can
    // have only one writer at work at a time.
    TPngWriter(QIODevice& out) : FOut(out), FStream(ThreadStream()) {}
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
        // PNG counts pixels per metre: at scale 1, 96 / 0.0254 = 3779.5 becomes 3780, and at scale
        // 2 it is 7559. The unit byte 1 below means metre.
        const auto perMetre = uint32_t(std::lround(96.0 * scale / 0.0254));
        qToBigEndian(perMetre, phys.data());
        qToBigEndian(perMetre, phys.data() + 4);
        phys[8] = 1;
        Chunk("pHYs", phys.data(), phys.size());

        const size_t rowBytes = size_t(w) * channels;
        // The picture's memory decides, at four bytes a pixel: 4096 × 2048 is exactly 32 MiB and
        // goes by blocks, one row less goes through the single stream. The two ways give different
        // bytes but the same pixels.
        if (size_t(image.sizeInBytes()) >= BlockWiseBytes) {
            WriteBlocks(image, rowBytes, alpha);
        } else {
            std::vector<uint8_t> row(rowBytes + 1);
            for (uint32_t y = 0; y < h; ++y) {
                RowOf(image, int(y), alpha, row.data());
                Deflate(row.data(), row.size(), Z_NO_FLUSH);
            }
            Deflate(nullptr, 0, Z_FINISH);
        }
        Chunk("IEND", nullptr, 0);
    }

private:
    // A big picture is deflated in blocks of rows, each on its own and on as
    // many cores as there are, then joined into one stream, as pigz does.
    // The blocks depend only on the picture, so the file is the same on any
    // machine.
    static constexpr size_t BlockWiseBytes = size_t(32) << 20;
    // Counted in raw row bytes, filter byte included. For RGB 4096 pixels wide a row is 12289
    // bytes, so a block has 85 rows, and 2048 rows make 25 blocks, the last of 8 rows.
    static constexpr size_t BlockBytes = size_t(1) << 20;

    // A row as PNG stores it: the filter byte (none), then the samples.
    static void RowOf(const QImage& image, int y, bool alpha, uint8_t* out) {
        const auto* src = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        *out++ = 0;
        for (int x = 0, w = image.width(); x < w; ++x) {
            *out++ = uint8_t(qRed(src[x]));
            *out++ = uint8_t(qGreen(src[x]));
            *out++ = uint8_t(qBlue(src[x]));
            if (alpha) *out++ = uint8_t(qAlpha(src[x]));
        }
    }

    // One worker's deflate state and buffers, kept from block to block.
    struct TWorker {
        z_stream Z{};
        bool Ready = false;
        static constexpr size_t Window = 32768;
        std::vector<uint8_t> Raw, Data; // a block's rows; them deflated, on a byte boundary
        std::vector<uint8_t> Dictionary;
        uLong Adler = 1;
        // Set instead of throwing, as an exception leaving a worker thread would end the program.
        bool Failed = false;
        TWorker() = default;
        TWorker(const TWorker&) = delete;
        TWorker& operator=(const TWorker&) = delete;
        ~TWorker() {
            if (Ready) deflateEnd(&Z);
        }

        void Deflate(const QImage& image, int from, int to, bool alpha, size_t rowBytes,
                     bool last) {
            Raw.resize((rowBytes + 1) * size_t(to - from));
            for (int y = from; y < to; ++y)
                RowOf(image, y, alpha, Raw.data() + (rowBytes + 1) * size_t(y - from));
            Adler = adler32(1, Raw.data(), uInt(Raw.size()));
            // Window bits of -15 mean raw deflate without zlib's header and trailer, which
            // WriteBlocks writes once for the whole picture.
            Failed = Ready
                         ? deflateReset(&Z) != Z_OK
                         : deflateInit2(&Z, Level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK;
            Ready = Ready || !Failed;
            if (Failed) return;
            // The rows before the block prime the window, as if the stream ran on.
            if (from > 0) {
                // Enough whole rows to fill the window: with 12289-byte rows, 32768 / 12289 + 1 =
                // 3 rows or 36867 bytes, of which the last 32768 are kept. They are rebuilt from
                // the picture, so no block waits for the one before.
                const int before = std::min(from, int(Window / (rowBytes + 1)) + 1);
                Dictionary.resize((rowBytes + 1) * size_t(before));
                for (int y = from - before; y < from; ++y)
                    RowOf(image, y, alpha,
                          Dictionary.data() + (rowBytes + 1) * size_t(y - from + before));
                const size_t keep = std::min(Dictionary.size(), Window);
                Failed = deflateSetDictionary(&Z, Dictionary.data() + Dictionary.size() - keep,
                                              uInt(keep)) != Z_OK;
                if (Failed) return;
            }
            Data.resize(deflateBound(&Z, uLong(Raw.size())) + 16);
            Z.next_in = Raw.data();
            Z.avail_in = uInt(Raw.size());
            Z.next_out = Data.data();
            Z.avail_out = uInt(Data.size());
            // Z_SYNC_FLUSH ends the piece on a byte boundary without marking the stream as
            // finished, so the next block's piece can follow it directly; Z_FINISH sets the final
            // mark.
            const int status = deflate(&Z, last ? Z_FINISH : Z_SYNC_FLUSH);
            Failed = last ? status != Z_STREAM_END : (status != Z_OK || Z.avail_in != 0);
            Data.resize(Data.size() - Z.avail_out);
        }
    };

    // Writes the zlib stream by hand: the two-byte header, the blocks' raw deflate in order, then
    // the Adler checksum, high byte first. Each part is an IDAT chunk of its own, which PNG
    // readers join into one stream.
    void WriteBlocks(const QImage& image, size_t rowBytes, bool alpha) {
        const int h = image.height();
        const int rows = int(std::max<size_t>(1, BlockBytes / (rowBytes + 1)));
        const int blocks = (h + rows - 1) / rows;
        CountFastPath(TFastPath::PngBlock, uint64_t(blocks));
        // Asks for seven helpers besides the calling thread; with none granted, count is 1 and the
        // blocks run one after another here.
        const TExtraThreads extra(7);
        const int count = 1 + extra.Count();
        const uint8_t header[2] = {0x78, 0x01}; // deflate, 32 KiB window, fastest
        Chunk("IDAT", header, 2);
        uLong adler = 1;
        std::vector<std::unique_ptr<TWorker>> workers;
        for (int i = 0; i < count; ++i)
            workers.push_back(std::make_unique<TWorker>());
        // Blocks run in rounds of count: 25 blocks with 8 workers take three rounds of 8 and one
        // of 1. The workers' buffers are written out after each round, so no more than count
        // blocks are held at a time.
        for (int first = 0; first < blocks; first += count) {
            const int n = std::min(count, blocks - first);
            const auto run = [&](int i) {
                const int b = first + i;
                workers[size_t(i)]->Deflate(image, b * rows, std::min(h, (b + 1) * rows), alpha,
                                            rowBytes, b == blocks - 1);
            };
            std::vector<std::thread> threads;
            for (int i = 1; i < n; ++i)
                threads.emplace_back(run, i);
            run(0);
            for (std::thread& t : threads)
                t.join();
            // Chunks must go out in picture order, and combining the Adler sums depends on that
            // order too and on each block's raw length.
            for (int i = 0; i < n; ++i) {
                const TWorker& w = *workers[size_t(i)];
                if (w.Failed) throw StreamWriteError(QStringLiteral("zlib"));
                Chunk("IDAT", w.Data.data(), w.Data.size());
                adler = adler32_combine(adler, w.Adler, z_off_t(w.Raw.size()));
            }
        }
        uint8_t tail[4];
        qToBigEndian(uint32_t(adler), tail);
        Chunk("IDAT", tail, 4);
    }

    static constexpr int Level = 1;
    static constexpr size_t ChunkBytes = size_t(1) << 16;

    // Writes the length, type, data and CRC. The length counts the data alone, while the CRC
    // covers type and data; type needs four characters.
    void Chunk(const char* type, const uint8_t* data, size_t size) {
        uint8_t head[8];
        qToBigEndian(uint32_t(size), head);
        std::copy(type, type + 4, head + 4);
        Put(FOut, head, 8);
        if (size) Put(FOut, data, qint64(size));
        uLong crc = crc32(0, head + 4, 4);
        // Skipped for an empty chunk, as crc32 given a null pointer returns its start value and
        // the type's CRC would be lost.
        if (size) crc = crc32(crc, data, uInt(size));
        uint8_t tail[4];
        qToBigEndian(uint32_t(crc), tail);
        Put(FOut, tail, 4);
    }

    // Feeds the single stream. Output gathers in FBuffer across calls and leaves as a 64 KiB chunk
    // when full, so many short rows share a chunk; Z_FINISH sends what remains.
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
            // Z_BUF_ERROR only says that no progress was possible, as when a full buffer was just
            // emptied and zlib held nothing more.
            if (status != Z_OK && status != Z_BUF_ERROR)
                throw StreamWriteError(QStringLiteral("zlib"));
            // Room left in the output shows that zlib has nothing more to hand over for now; after
            // an exactly full buffer another pass is needed to find out.
            if (flush == Z_NO_FLUSH && FStream.avail_in == 0 && FStream.avail_out > 0) return;
        }
    }

    // One deflate state per thread, reset for each picture: setting one up
    // costs more than deflating a small card.
    static z_stream& ThreadStream() {
        struct TStream {
            z_stream Z{};
            bool Ready = false;
            ~TStream() {
                if (Ready) deflateEnd(&Z);
            }
        };
        thread_local TStream stream;
        // On later pictures the reset also clears whatever a picture that failed halfway left in
        // the state.
        if (!stream.Ready) {
            if (deflateInit(&stream.Z, Level) != Z_OK)
                throw StreamWriteError(QStringLiteral("zlib"));
            stream.Ready = true;
        } else if (deflateReset(&stream.Z) != Z_OK) {
            throw StreamWriteError(QStringLiteral("zlib"));
        }
        return stream.Z;
    }

    QIODevice& FOut;
    z_stream& FStream;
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
    const QByteArray bytes = word.toUtf8();
    return PictureFormatOfWord(std::string_view(bytes.constData(), size_t(bytes.size())));
}

std::optional<TPictureFormat> PictureFormatOfName(const QString& path) {
    const QByteArray bytes = path.toUtf8();
    return PictureFormatOfName(std::string_view(bytes.constData(), size_t(bytes.size())));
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

// Throws before any encoding when a side is too long: a WebP 16383 pixels wide passes, one of
// 16384 does not. In side, 0 stands for no bound, as for BMP and PNG.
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
    // The encoders get RGB32 or ARGB32 only. TPngWriter reads rows as QRgb and copies the samples
    // as they stand, so premultiplied pixels must be converted first.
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
    // Checked before SaveFileSafely starts, so an unfit picture fails before the path is handed
    // on; WritePicture checks again for its direct callers.
    CheckFitsFormat(image, format);
    SaveFileSafely(
        path, [&](QIODevice& out) { WritePicture(image, format, out, options); }, options.Durable);
}

namespace {

// The Qt reader's format for a file's first bytes, or null.
const char* QtFormatOf(const QByteArray& head) {
    if (head.startsWith("\x89PNG\r\n\x1a\n")) return "png";
    if (head.startsWith("\xFF\xD8\xFF")) return "jpeg";
    if (head.startsWith("GIF87a") || head.startsWith("GIF89a")) return "gif";
    if (head.startsWith("RIFF") && head.mid(8, 4) == "WEBP") return "webp";
    if (head.startsWith(QByteArray("II*\0", 4)) || head.startsWith(QByteArray("MM\0*", 4)))
        return "tiff";
    // The byte after the signature is the low byte of the icon count, so a directory without
    // entries is not taken as an icon.
    if (head.startsWith(QByteArray("\0\0\1\0", 4)) && head.size() >= 6 && head[4] != 0)
        return "ico";
    return nullptr;
}

// A JPEG's frame: its size and whether it is progressive, from the markers
// before its first scan; false when none is found there.
bool JpegFrame(const QByteArray& head, QSize& size, bool& progressive) {
    // Starts after the two-byte start marker. The bound keeps i + 8, the farthest byte read,
    // inside head; a file cut off sooner gives false.
    for (qsizetype i = 2; i + 9 < head.size();) {
        if (uchar(head[i]) != 0xFF) return false;
        const uchar marker = uchar(head[i + 1]);
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        // The length counts its own two bytes but not the marker's, hence 2 + length below: a
        // segment at 2 with length 16 leads to 20.
        const int length = uchar(head[i + 2]) << 8 | uchar(head[i + 3]);
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            // A frame stores its height before its width.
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
    // Peeking leaves the reader at the file's start. 16 bytes reach the GIF screen size; a JPEG
    // gets 256 KiB, as metadata can stand before the frame. If no frame is found in them, the
    // picture is decoded whole.
    const QByteArray head = file.peek(jpeg ? 256 << 10 : 16);

    QImageReader reader(&file, format);
    // The format is known from the content: no other plugin is loaded to guess.
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    if (std::strcmp(format, "ico") == 0) {
        // An icon's largest picture.
        int best = 0;
        // Starting at -1 lets the first entry win even with no area; among equals the first stays.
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
    if (!size.isValid() || size.isEmpty())
        throw InvalidBitmapError("the picture's header gives no size");
    CheckBitmapSize(size.width(), size.height());
    if (std::strcmp(format, "gif") == 0 && head.size() >= 10) {
        // A GIF is decoded onto its whole logical screen, whatever its frame.
        CheckBitmapSize(uchar(head[6]) | uchar(head[7]) << 8, uchar(head[8]) | uchar(head[9]) << 8,
                        MaxDecodedPixels);
    }
    QSize frame;
    bool progressive = false;
    // The bound for a progressive JPEG is cut by 4 / 6 because three samples of two bytes take 6
    // bytes a pixel, where a decoded pixel takes 4.
    if (jpeg && JpegFrame(head, frame, progressive) && frame.isValid()) {
        // A JPEG decodes at 1/2, 1/4 or 1/8 of its size in the DCT itself: the
        // smallest that still covers the tile. A progressive one holds all its
        // coefficients, two bytes a sample, whatever the scale.
        if (progressive) CheckBitmapSize(frame.width(), frame.height(), MaxDecodedPixels * 4 / 6);
        // For a 4000 × 3000 picture and a 600 × 400 tile, 8 gives 500 × 375, too small, and 4
        // gives 1000 × 750, which is taken. Without a wanted size the loop runs down to 1.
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
    // The limit is in MiB, at four bytes a pixel; the added 1 makes up for the shift rounding down
    // and keeps the value from being 0, which Qt takes as no limit.
    reader.setAllocationLimit(int(MaxDecodedPixels * 4 >> 20) + 1);
    QImage image = reader.read();
    if (image.isNull()) throw InvalidBitmapError("the picture's data is broken");
    return OverWhite(Sample(image, sampling));
}

} // namespace

// The order of the tests matters: PNG and WebP go to readers of their own before Qt's are
// considered, and the BMP reader comes last, taking also a file of a single byte.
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
        // Kept at once, since close may change errno.
        const int error = errno;
        ::close(fd);
        // Opening a directory for reading succeeds on Linux, so it is turned down here with the
        // system's own message.
        if (known && S_ISDIR(st.st_mode)) throw FileOpenError(fullPath, SysErrorMessage(EISDIR));
        if (!regular) throw FileOpenError(fullPath, QStringLiteral("It is not a regular file"));
        if (n < 0) throw StreamReadError(PathReason(fullPath, error));
        // Cut to what was read, so the zeros head was filled with do not count as file content.
        head.truncate(n);
    }
    if (head.isEmpty()) return QImage();
    if (head.startsWith("\x89PNG\r\n\x1a\n")) return ReadPngSampled(path, sampling);
    if (head.startsWith("RIFF") && head.mid(8, 4) == "WEBP") {
        // A null result is not an error: the file then goes on to Qt's WebP reader below.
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

// Judges by the first bytes alone, so true does not promise that the picture decodes. The file
// type is tested before opening, as opening a FIFO could wait for a writer.
bool IsPictureFile(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray head = file.read(16);
    return head.startsWith("BM") || QtFormatOf(head) != nullptr || IsHeif(head);
}

QImage LoadAvatarPicture(const QString& path, TSampling sampling) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return LoadPictureFile(path, sampling); // raises the file's own error
    // The file's identity, size and time are in the key, so a replaced file misses the cache; each
    // wanted size has an entry of its own.
    const QString key = QStringLiteral("%1|%2|%3|%4|%5.%6|%7x%8")
                            .arg(path)
                            .arg(st.st_dev)
                            .arg(st.st_ino)
                            .arg(st.st_size)
                            .arg(st.st_mtim.tv_sec)
                            .arg(st.st_mtim.tv_nsec)
                            .arg(sampling.Width)
                            .arg(sampling.Height);
    static QMutex lock;
    static QHash<QString, QImage> known;
    {
        // Released before loading, so a slow file does not hold up other threads. Two threads may
        // then load the same picture, and the later insert replaces the earlier one.
        const QMutexLocker locker(&lock);
        const auto it = known.constFind(key);
        if (it != known.constEnd()) return *it;
    }
    QImage image = LoadPictureFile(path, sampling);
    const QMutexLocker locker(&lock);
    // At 64 pictures the whole cache is emptied, which bounds it without tracking use. A load that
    // threw has not got here and leaves no entry.
    if (known.size() >= 64) known.clear();
    known.insert(key, image);
    return image;
}
