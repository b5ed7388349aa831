#include "PictureFiles.h"
#include "BmpCodec.h"
#include "DrawPicMessage.h"
#include "FastPaths.h"
#include "PictureReaders.h"
#include "SafeWriter.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <tuple>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// A picture whose quarters differ, so a turned or mirrored one shows.
QImage Quarters(int w, int h, bool alpha = false) {
    QImage image(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool right = x >= w / 2, bottom = y >= h / 2;
            QRgb c = right ? (bottom ? qRgb(0, 0, 230) : qRgb(0, 200, 0))
                           : (bottom ? qRgb(90, 90, 90) : qRgb(220, 0, 0));
            if (alpha && right && bottom) c = qRgba(0, 0, 0, 0);
            image.setPixel(x, y, c);
        }
    return image;
}

// The CRC of PNG chunks.
quint32 Crc32(const QByteArray& bytes) {
    quint32 crc = 0xFFFFFFFF;
    for (const char byte : bytes) {
        crc ^= uint8_t(byte);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

QByteArray PngChunk(const char* type, const QByteArray& data) {
    QByteArray chunk(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), chunk.data());
    const QByteArray body = QByteArray(type, 4) + data;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(Crc32(body), crc.data());
    return chunk + body + crc;
}

// The signature and header of a PNG.
QByteArray PngHead(int w, int h, int depth, int type) {
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(quint32(w), header.data());
    qToBigEndian<quint32>(quint32(h), header.data() + 4);
    header[8] = char(depth);
    header[9] = char(type);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", header);
}

// A PNG of any colour type and depth, made byte by byte so that every kind
// Qt cannot write is there: rows of varied bytes under varied filters.
// Every stored byte is `only` where it is given.
QByteArray PngOfKind(int w, int h, int depth, int type, const QByteArray& extra = {},
                     int only = -1) {
    const int channels = type == 0 || type == 3 ? 1 : type == 4 ? 2 : type == 2 ? 3 : 4;
    const int rowBytes = (w * channels * depth + 7) / 8;
    QByteArray raw;
    for (int y = 0; y < h; ++y) {
        raw.append(char(only >= 0 ? 0 : y % 5)); // none, sub, up, average, Paeth
        for (int i = 0; i < rowBytes; ++i)
            raw.append(char(only >= 0 ? only : (i * 37 + y * 11 + (i * y) % 7) & 0xFF));
    }
    return PngHead(w, h, depth, type) + extra + PngChunk("IDAT", qCompress(raw).mid(4)) +
           PngChunk("IEND", {});
}

QByteArray PngOf(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// The tile interior drawn by the composition from a file.
QImage Tile(const QString& path) {
    TBitmap card;
    card.SetSize(60, 60);
    DrawFace(card.Canvas(), 0, 0, 47, path);
    return card.Image().copy(8, 8, 31, 31);
}

// The source stretched nearest-pixel into the same interior.
QImage Expected(const QImage& source) {
    TBitmap src, out;
    src.SetImage(source.convertToFormat(QImage::Format_RGB32));
    out.SetSize(47, 47);
    out.Canvas().StretchDraw(TRect{0, 0, 47, 47}, src);
    return out.Image().copy(8, 8, 31, 31);
}

int MaxDifference(const QImage& a, const QImage& b) {
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q))});
        }
    return worst;
}

// The file as Qt's reader decodes it, upright: the source the tile stretches.
QImage Decoded(const QString& path) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    return reader.read();
}

// A 4 x 4 GIF of the four quarters' colours (Qt writes no GIF).
const QByteArray QuartersGif = QByteArray::fromHex(
    "47494638376104000400810000dc000000c8005a5a5a0000e62c000000000400040000081000010008104020410102"
    "060c40a83020003b");

TEST(PictureFiles, AvatarsInEveryFormatFillTheTile) {
    QTemporaryDir dir;
    const QImage source = Quarters(64, 40);
    for (const char* format : {"png", "jpeg", "webp", "tiff", "gif"}) {
        SCOPED_TRACE(format);
        // Named .dat: the format is told by the content.
        const QString path =
            dir.filePath(QStringLiteral("avatar-%1.dat").arg(QString::fromLatin1(format)));
        if (QByteArray(format) == "gif") {
            WriteFile(path, QuartersGif);
        } else {
            QImageWriter writer(path, format);
            writer.setQuality(95);
            ASSERT_TRUE(writer.write(source)) << writer.errorString().toStdString();
        }
        const QImage decoded = Decoded(path);
        ASSERT_FALSE(decoded.isNull());
        EXPECT_EQ(Tile(path), Expected(decoded));
        // Lossy or not, it is the picture that was written.
        EXPECT_LE(MaxDifference(Tile(path).copy(4, 4, 8, 8), Expected(source).copy(4, 4, 8, 8)),
                  40);
    }
}

// A JPEG stored sideways with EXIF orientation 6, as phones write them.
TEST(PictureFiles, JpegOrientationIsApplied) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("phone.jpg"));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    const QImage stored = Quarters(64, 40);
    ASSERT_TRUE(stored.save(&buffer, "JPEG", 95));
    const QByteArray exif = QByteArray::fromHex("ffe10022"
                                                "457869660000"     // "Exif\0\0"
                                                "49492a0008000000" // TIFF header
                                                "0100"             // one entry
                                                "1201030001000000060000000000000000");
    jpeg.insert(2, exif.left(4 + 0x22 - 2));
    WriteFile(path, jpeg);
    QImageReader plain(path);
    plain.setAutoTransform(false);
    ASSERT_EQ(plain.size(), QSize(64, 40)); // the pixels are stored sideways
    const QImage upright = stored.transformed(QTransform().rotate(90));
    EXPECT_LE(MaxDifference(Tile(path).copy(4, 4, 8, 8), Expected(upright).copy(4, 4, 8, 8)), 40);
    EXPECT_LE(MaxDifference(Tile(path).copy(20, 20, 8, 8), Expected(upright).copy(20, 20, 8, 8)),
              40);
}

TEST(PictureFiles, TransparentPixelsComeOverWhite) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clear.png"));
    ASSERT_TRUE(Quarters(40, 40, true).save(path));
    const QImage tile = Tile(path);
    EXPECT_EQ(tile.pixel(28, 28), qRgb(255, 255, 255));
    EXPECT_EQ(tile.pixel(2, 2), qRgb(220, 0, 0));
}

TEST(PictureFiles, NotAPictureOrBrokenIsInvalid) {
    QTemporaryDir dir;
    const QByteArray png = PngOf(Quarters(40, 40));
    const std::pair<const char*, QByteArray> cases[] = {
        {"text", "hello, this is no picture"},
        {"a broken PNG", png.left(png.size() / 2)},
        {"a PNG signature only", png.left(8)},
    };
    for (const auto& [name, bytes] : cases) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        WriteFile(path, bytes);
        EXPECT_EQ(MessageOf([&] { LoadPictureFile(path); }),
                  QStringLiteral("Bitmap image is not valid"))
            << name;
    }
}

// A PNG claiming 30000 x 30000 pixels is refused from its header, before
// anything of its size is allocated.
TEST(PictureFiles, APngBombIsRefusedWithinTheBound) {
    QTemporaryDir dir;
    QByteArray png = PngOf(Quarters(4, 4));
    qToBigEndian<quint32>(30000, png.data() + 16);
    qToBigEndian<quint32>(30000, png.data() + 20);
    qToBigEndian<quint32>(Crc32(png.mid(12, 4 + 13)), png.data() + 29); // the header's CRC
    png.append(QByteArray(1 << 20, '\0'));                              // a megabyte of "data"
    const QString path = dir.filePath(QStringLiteral("bomb.png"));
    WriteFile(path, png);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const QString message = MessageOf([&] { Tile(path); });
    getrusage(RUSAGE_SELF, &after);
    EXPECT_TRUE(message.startsWith(QStringLiteral("Cannot create a picture of 30000 × 30000")))
        << message.toStdString();
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024); // KiB
}

// Large avatars are decoded for their tile: PNG row by row keeping only the
// sampled pixels (the tile is exactly the stretch of the whole picture),
// JPEG at the smallest DCT scale that covers the tile (the tile is the
// stretch of that decode).
TEST(PictureFiles, LargeAvatarsAreDecodedForTheirTile) {
    QTemporaryDir dir;
    const QImage big = Quarters(1600, 1000);
    QImage noisy = big;
    for (int y = 0; y < noisy.height(); y += 3)
        for (int x = 0; x < noisy.width(); x += 7)
            noisy.setPixel(x, y, qRgb((x * 7) & 255, (y * 5) & 255, (x + y) & 255));
    struct TCase {
        const char* Name;
        QImage Source;
        const char* Format;
    };
    const TCase cases[] = {
        {"rgb.png", noisy, "png"},
        {"rgb16.png", noisy.convertToFormat(QImage::Format_RGBA64), "png"},
        {"palette.png", noisy.convertToFormat(QImage::Format_Indexed8), "png"},
        {"gray.png", noisy.convertToFormat(QImage::Format_Grayscale16), "png"},
        {"alpha.png", Quarters(900, 700, true), "png"},
        {"photo.jpg", noisy, "jpeg"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString path = dir.filePath(QString::fromLatin1(c.Name));
        ASSERT_TRUE(c.Source.save(path, c.Format, 90));
        QImageReader reader(path);
        if (QByteArray(c.Format) == "jpeg") reader.setScaledSize(QSize(200, 125)); // 1/8
        QImage decoded = reader.read();
        ASSERT_FALSE(decoded.isNull());
        if (decoded.hasAlphaChannel()) {
            QImage white(decoded.size(), QImage::Format_RGB32);
            white.fill(Qt::white);
            QPainter(&white).drawImage(0, 0, decoded);
            decoded = white;
        }
        EXPECT_EQ(Tile(path), Expected(decoded));
    }
}

// A PNG of each kind is read as stored, converting only the sampled pixels:
// the tile is the one Qt's own decoding of the whole picture gives.
TEST(PictureFiles, PngsOfEveryKindGiveTheTileOfTheirWholePicture) {
    QTemporaryDir dir;
    const auto palette = [](int colours) {
        QByteArray rgb;
        for (int i = 0; i < colours; ++i)
            rgb += QByteArray(1, char(i * 7)) + char(255 - i * 3) + char(i * 13);
        return PngChunk("PLTE", rgb);
    };
    const auto bytes = [](std::initializer_list<int> values) {
        QByteArray out;
        for (const int v : values)
            out.append(char(v));
        return out;
    };
    struct TCase {
        const char* Name;
        int Depth, Type;
        QByteArray Extra;
    };
    const TCase cases[] = {
        {"grey 1", 1, 0, {}},
        {"grey 2, a key", 2, 0, PngChunk("tRNS", bytes({0, 1}))},
        {"grey 4", 4, 0, {}},
        {"grey 8, a key", 8, 0, PngChunk("tRNS", bytes({0, 0x25}))},
        {"grey 16, a key", 16, 0, PngChunk("tRNS", bytes({0x4A, 0x25}))},
        {"grey and alpha 8", 8, 4, {}},
        {"grey and alpha 16", 16, 4, {}},
        {"RGB 8, a key", 8, 2, PngChunk("tRNS", bytes({0, 0x25, 0, 0x4A, 0, 0x6F}))},
        {"RGB 16", 16, 2, {}},
        {"RGBA 8", 8, 6, {}},
        {"RGBA 16", 16, 6, {}},
        {"palette 1", 1, 3, palette(2)},
        {"palette 2, alpha", 2, 3, palette(4) + PngChunk("tRNS", bytes({0, 128}))},
        {"palette 4", 4, 3, palette(16)},
        {"palette 8, alpha", 8, 3, palette(256) + PngChunk("tRNS", bytes({10, 0, 99}))},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString path = dir.filePath(QStringLiteral("kind.png"));
        WriteFile(path, PngOfKind(203, 150, c.Depth, c.Type, c.Extra));
        QImage decoded = Decoded(path);
        ASSERT_FALSE(decoded.isNull());
        if (decoded.hasAlphaChannel()) {
            // The tile lays 8-bit pixels over white.
            QImage white(decoded.size(), QImage::Format_RGB32);
            white.fill(Qt::white);
            QPainter(&white).drawImage(0, 0, decoded.convertToFormat(QImage::Format_ARGB32));
            decoded = white;
        }
        EXPECT_EQ(Tile(path), Expected(decoded));
    }
    // Indices past a short palette are opaque black, as libpng's own
    // expansion has them (Qt's reader gives them the first colour).
    const QString path = dir.filePath(QStringLiteral("short.png"));
    WriteFile(path, PngOfKind(64, 64, 8, 3, palette(2), 9));
    QImage black(31, 31, QImage::Format_RGB32);
    black.fill(Qt::black);
    EXPECT_EQ(Tile(path), black);
}

// What would cost more than an avatar may is refused before decoding, with
// the size error naming the limit; a known kind that is not read is named.
TEST(PictureFiles, AvatarsPastTheirBoundOrOfUnknownKindsAreNamed) {
    QTemporaryDir dir;
    QByteArray gif = QuartersGif; // its logical screen made 16000 x 16000
    qToLittleEndian<quint16>(16000, gif.data() + 6);
    qToLittleEndian<quint16>(16000, gif.data() + 8);
    QByteArray progressive;
    {
        QBuffer out(&progressive);
        out.open(QIODevice::WriteOnly);
        QImageWriter writer(&out, "jpeg");
        writer.setProgressiveScanWrite(true);
        ASSERT_TRUE(writer.write(Quarters(64, 40)));
    }
    const qsizetype sof = progressive.indexOf("\xFF\xC2");
    ASSERT_GT(sof, 0);
    qToBigEndian<quint16>(16384, progressive.data() + sof + 5);
    qToBigEndian<quint16>(16384, progressive.data() + sof + 7);
    const std::pair<QByteArray, QString> cases[] = {
        {gif, QStringLiteral("limit of 16777216 pixels")},
        {progressive, QStringLiteral("Cannot create a picture of 16384 × 16384 pixels")},
        // 192 MB of rows to inflate: past the 128 MiB an avatar may cost.
        {PngHead(8000, 8000, 8, 2) + PngChunk("IDAT", {}) + PngChunk("IEND", {}),
         QStringLiteral("8000 × 8000 pixels: it is larger than the limit of 44739242 pixels")},
        // 60 million rows of four pixels: bounded by its rows, not its pixels.
        {PngHead(4, 60000000, 1, 0) + PngChunk("IDAT", {}) + PngChunk("IEND", {}),
         QStringLiteral("4 × 60000000 pixels: it is larger than the limit of 15790320 pixels")},
        // A lossy WebP is decoded whole by libwebp: 20 MP is past its bound.
        {QByteArray("RIFF\x16\0\0\0WEBPVP8 \x0A\0\0\0\x30\0\0\x9D\x01\x2A\x88\x13\xA0\x0F", 30),
         QStringLiteral("5000 × 4000 pixels: it is larger than the limit of 16777216 pixels")},
        {QByteArray("\xFF\x0A\xFA\x7A\x4B\x20", 6),
         QStringLiteral("Unsupported picture format (JPEG XL)")},
        {QByteArray("\0\0\0\x0CJXL \r\n\x87\n\0\0", 14),
         QStringLiteral("Unsupported picture format (JPEG XL)")},
    };
    int i = 0;
    for (const auto& [bytes, words] : cases) {
        const QString path = dir.filePath(QStringLiteral("case%1").arg(i++));
        WriteFile(path, bytes);
        const QString message = MessageOf([&] { Tile(path); });
        EXPECT_TRUE(message.contains(words)) << message.toStdString();
    }
}

// An icon gives its largest picture; a HEIC or an AVIF as phones save it is
// turned upright by its orientation, and an AVIF's transparent pixels come
// over white.
TEST(PictureFiles, IconsAndHeicAreRead) {
    QTemporaryDir dir;
    const QString ico = dir.filePath(QStringLiteral("face.ico"));
    ASSERT_TRUE(Quarters(48, 48).save(ico, "ICO"));
    EXPECT_EQ(Tile(ico), Expected(Quarters(48, 48)));
    const QString encoder = QStandardPaths::findExecutable(QStringLiteral("heif-enc"));
    if (encoder.isEmpty()) GTEST_SKIP() << "heif-enc is not installed";
    // A JPEG stored sideways with EXIF orientation 6, turned into HEIC.
    QByteArray jpeg;
    {
        QBuffer out(&jpeg);
        out.open(QIODevice::WriteOnly);
        ASSERT_TRUE(Quarters(64, 40).save(&out, "JPEG", 95));
    }
    jpeg.insert(2, QByteArray::fromHex("ffe10022457869660000"
                                       "49492a00080000000100"
                                       "1201030001000000060000000000000000"));
    const QString source = dir.filePath(QStringLiteral("phone.jpg"));
    WriteFile(source, jpeg);
    // A picture whose left half is transparent, as AVIF keeps it.
    QImage half(64, 40, QImage::Format_ARGB32);
    half.fill(Qt::transparent);
    QPainter(&half).fillRect(32, 0, 32, 40, QColor(200, 30, 30));
    const QString halfPng = dir.filePath(QStringLiteral("half.png"));
    ASSERT_TRUE(half.save(halfPng));
    const auto encode = [&](const QString& from, const QString& to, const QStringList& kind) {
        QProcess p;
        p.start(encoder, kind + QStringList{QStringLiteral("-q"), QStringLiteral("90"), from,
                                            QStringLiteral("-o"), to});
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    };
    const QImage upright = Quarters(64, 40).transformed(QTransform().rotate(90));
    for (const auto& [name, kind] :
         {std::pair{"phone.heic", QStringList{}},
          std::pair{"phone.avif", QStringList{QStringLiteral("--avif")}}}) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        encode(source, path, kind);
        const QImage tile = Tile(path);
        EXPECT_LE(MaxDifference(tile.copy(4, 4, 8, 8), Expected(upright).copy(4, 4, 8, 8)), 40)
            << name;
        EXPECT_LE(MaxDifference(tile.copy(20, 20, 8, 8), Expected(upright).copy(20, 20, 8, 8)), 40)
            << name;
        EXPECT_TRUE(IsPictureFile(path)) << name;
    }
    const QString halfAvif = dir.filePath(QStringLiteral("half.avif"));
    encode(halfPng, halfAvif, {QStringLiteral("--avif")});
    QImage overWhite(half.size(), QImage::Format_RGB32);
    overWhite.fill(Qt::white);
    QPainter(&overWhite).drawImage(0, 0, half);
    const QImage tile = Tile(halfAvif), expected = Expected(overWhite);
    // Away from the edge between the halves, which the encoder blurs.
    EXPECT_LE(MaxDifference(tile.copy(0, 5, 8, 20), expected.copy(0, 5, 8, 20)), 12);
    EXPECT_LE(MaxDifference(tile.copy(20, 5, 10, 20), expected.copy(20, 5, 10, 20)), 12);
}

// A HEIC or AVIF whose boxes claim a small picture over a large stream is
// bounded by the stream's own size, before anything is decoded.
TEST(PictureFiles, HeifIsBoundedByItsStreamNotItsClaim) {
    const QString encoder = QStandardPaths::findExecutable(QStringLiteral("heif-enc"));
    if (encoder.isEmpty()) GTEST_SKIP() << "heif-enc is not installed";
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("large.jpg"));
    QImage large(4160, 4160, QImage::Format_RGB32);
    large.fill(QColor(204, 51, 102));
    ASSERT_TRUE(large.save(source, "JPEG", 50));
    for (const QString& kind : {QStringLiteral("--avif"), QString()}) {
        const QString path = dir.filePath(QStringLiteral("liar") + kind);
        QProcess p;
        p.start(encoder, (kind.isEmpty() ? QStringList{} : QStringList{kind}) +
                             QStringList{QStringLiteral("-q"), QStringLiteral("10"), source,
                                         QStringLiteral("-o"), path});
        ASSERT_TRUE(p.waitForFinished(60000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        QByteArray bytes = ReadFile(path);
        const qsizetype ispe = bytes.indexOf("ispe");
        ASSERT_GT(ispe, 0);
        qToBigEndian<quint32>(64, bytes.data() + ispe + 8);
        qToBigEndian<quint32>(64, bytes.data() + ispe + 12);
        WriteFile(path, bytes);
        EXPECT_EQ(MessageOf([&] {
                      LoadPictureFile(path, {47, 47});
                  }),
                  QStringLiteral("Cannot create a picture of 4160 × 4160 pixels: it is larger "
                                 "than the limit of 16777216 pixels"))
            << kind.toStdString();
    }
}

// libtiff's own words are the reason a broken TIFF is refused for, and none
// of them reach standard error.
TEST(PictureFiles, ABrokenTiffIsRefusedWithLibtiffsReasonAndNothingOnStandardError) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("broken.tif"));
    // One directory entry: a compression of two values where one belongs.
    WriteFile(path, QByteArray::fromHex("49492a0008000000"
                                        "0100"
                                        "030103000200000001000100"
                                        "00000000"));
    testing::internal::CaptureStderr();
    QString message, reason;
    try {
        LoadPictureFile(path, {47, 47});
    } catch (const Exception& e) {
        message = e.Message();
        reason = e.Detail();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(message, QStringLiteral("Bitmap image is not valid"));
    EXPECT_TRUE(reason.startsWith(QStringLiteral("libtiff: "))) << reason.toStdString();
}

TEST(PictureFiles, PngRoundTripsAndRecordsTheResolution) {
    QTemporaryDir dir;
    for (const auto& [scale, alpha] : {std::pair{1.0, false}, {2.0, false}, {1.0, true}}) {
        const QString path = dir.filePath(QStringLiteral("card%1%2.png").arg(scale).arg(alpha));
        QImage source = Quarters(37, 11, alpha);
        for (int x = 0; x < source.width(); ++x) // every channel its own value
            source.setPixel(x, 5, qRgba(x, 100 + x, 200 - x, alpha ? 3 * x : 255));
        SavePicture(source, path, TPictureFormat::Png, TPictureOptions{90, scale});
        const QImage back(path);
        EXPECT_EQ(back.convertToFormat(source.format()), source);
        EXPECT_NEAR(back.dotsPerMeterX(), 96 * scale / 0.0254, 1);
    }
    // Rows are made several pixels a step: every width's last pixels too,
    // with alpha and without.
    for (const auto format : {QImage::Format_RGB32, QImage::Format_ARGB32})
        for (int w = 1; w <= 10; ++w) {
            QImage source(w, 2, format);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < w; ++x)
                    source.setPixel(x, y, qRgba(10 * x + y, 100 + x, 250 - x - y, 255 - 20 * x));
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            WritePicture(source, TPictureFormat::Png, buffer);
            QImage back;
            ASSERT_TRUE(back.loadFromData(bytes, "png")) << w;
            EXPECT_EQ(back.convertToFormat(source.format()), source) << w << " " << format;
        }
}

// A big picture is deflated in blocks on several threads and joined into
// one stream: every pixel comes back, with and without alpha, whatever the
// rows' width.
TEST(PictureFiles, ABigPngDeflatedInBlocksRoundTrips) {
    for (const auto& [w, h, format] : {std::tuple{3001, 2900, QImage::Format_RGB32},
                                       std::tuple{700, 12100, QImage::Format_ARGB32}}) {
        QImage big(w, h, format);
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<QRgb*>(big.scanLine(y));
            for (int x = 0; x < w; ++x)
                row[x] = qRgba(x * 7 + y, (x ^ y) & 0xFF, y % 251,
                               format == QImage::Format_RGB32 ? 255 : (x + y) % 256);
        }
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        const TFastPathCounts counts;
        WritePicture(big, TPictureFormat::Png, buffer);
        EXPECT_GT(counts[TFastPath::PngBlock], 20u) << w; // blocks of 1 MiB of rows
        QImage back;
        ASSERT_TRUE(back.loadFromData(bytes, "png")) << w;
        EXPECT_EQ(back.convertToFormat(format), big) << w;
    }
}

// Wider than libpng's own default limit of a million columns.
TEST(PictureFiles, APngWiderThanAMillionPixelsIsWritten) {
    QImage wide(1000001, 1, QImage::Format_RGB32);
    wide.fill(Qt::white);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    WritePicture(wide, TPictureFormat::Png, buffer);
    EXPECT_EQ(qFromBigEndian<quint32>(bytes.constData() + 16), 1000001u);
}

// Any pixel format is converted inside the BMP writer.
TEST(PictureFiles, BmpOfAnyPixelFormat) {
    const QImage source = Quarters(5, 3);
    for (const QImage::Format format : {QImage::Format_Indexed8, QImage::Format_Grayscale8,
                                        QImage::Format_RGB888, QImage::Format_RGB16}) {
        const QImage converted = source.convertToFormat(format);
        EXPECT_EQ(DecodeBmp(EncodeBmp(converted)), converted.convertToFormat(QImage::Format_RGB32))
            << format;
    }
}

class SafeWriter : public testing::Test {
protected:
    QTemporaryDir Dir;
    QString Path(const QString& name) { return Dir.filePath(name); }
    QStringList Entries() {
        return QDir(Dir.path())
            .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System);
    }
};

TEST_F(SafeWriter, ALinkIsWrittenThroughAndStays) {
    QDir().mkpath(Path(QStringLiteral("real")));
    const QString target = Path(QStringLiteral("real/card.bmp"));
    WriteFile(target, "old");
    ASSERT_TRUE(QFile::link(QStringLiteral("real/card.bmp"), Path(QStringLiteral("link.bmp"))));
    SaveBytesToFile(Path(QStringLiteral("link.bmp")), "new");
    EXPECT_TRUE(QFileInfo(Path(QStringLiteral("link.bmp"))).isSymLink());
    EXPECT_EQ(ReadFile(target), QByteArray("new"));
    // A dangling link makes its target.
    ASSERT_TRUE(QFile::link(QStringLiteral("real/later.bmp"), Path(QStringLiteral("d.bmp"))));
    SaveBytesToFile(Path(QStringLiteral("d.bmp")), "made");
    EXPECT_EQ(ReadFile(Path(QStringLiteral("real/later.bmp"))), QByteArray("made"));
    EXPECT_TRUE(QFileInfo(Path(QStringLiteral("d.bmp"))).isSymLink());
}

TEST_F(SafeWriter, AReplacedFileKeepsItsModeAndNothingIsLeftBeside) {
    const QString target = Path(QStringLiteral("card.bmp"));
    WriteFile(target, "old");
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);
    SaveBytesToFile(target, "new");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Entries(), QStringList{QStringLiteral("card.bmp")});
}

TEST_F(SafeWriter, AnyNameTheFileSystemTakesWorks) {
    for (const int length : {244, 250, 255}) {
        const QString name = QString(length - 4, u'n') + QStringLiteral(".bmp");
        SaveBytesToFile(Path(name), "card");
        EXPECT_EQ(ReadFile(Path(name)), QByteArray("card")) << length;
        SaveBytesToFile(Path(name), "again"); // replacing, too
        EXPECT_EQ(ReadFile(Path(name)), QByteArray("again")) << length;
    }
}

TEST_F(SafeWriter, AWriteErrorSaysWhereAndWhy) {
    try {
        SaveFileSafely(Path(QStringLiteral("x.bmp")), [](QIODevice&) { throw StreamWriteError(); });
        FAIL();
    } catch (const EWriteError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Stream write error"));
        EXPECT_TRUE(
            e.Detail().startsWith(QFileInfo(Path(QStringLiteral("x.bmp"))).absoluteFilePath()))
            << e.Detail().toStdString();
    }
    EXPECT_TRUE(Entries().isEmpty());
}

} // namespace
