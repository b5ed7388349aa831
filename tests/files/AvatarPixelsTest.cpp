// Avatars of every pixel layout give the tile of their own colours: the
// sampler reads each decoder's format, and the PNG reader agrees with an
// outside conformance suite.
#include "AvatarCache.h"
#include "AvatarReaders.h"
#include "PictureReaders.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Every pixel a colour of its own, some of them partly or wholly transparent.
QImage Distinct(int w, int h, bool alpha) {
    QImage image(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int a = !alpha ? 255 : (x + y) % 3 == 0 ? 0 : (x + y) % 3 == 1 ? 128 : 255;
            image.setPixel(x, y, qRgba(30 * x % 256, 40 * y % 256, (x * y * 7 + 90) % 256, a));
        }
    return image;
}

// The tile a picture should give: its whole decode, over white, stretched
// by nearest pixel to the sampling.
QImage Expected(const QImage& whole, TSampling sampling) {
    const QImage flat = OverWhite(whole.convertToFormat(
        whole.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32));
    const int w =
        sampling.Width > 0 && sampling.Width < flat.width() ? sampling.Width : flat.width();
    const int h =
        sampling.Height > 0 && sampling.Height < flat.height() ? sampling.Height : flat.height();
    QImage out(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.setPixel(x, y,
                         flat.pixel(int(StretchSource(x, flat.width(), w)),
                                    int(StretchSource(y, flat.height(), h))));
    return out;
}

// Pixels of two pictures of one size that differ by more than the tolerance
// in a channel; -1 when their sizes differ.
int Differing(const QImage& a, const QImage& b, int tolerance = 0) {
    if (a.size() != b.size()) return -1;
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            n += std::abs(qRed(p) - qRed(q)) > tolerance ||
                 std::abs(qGreen(p) - qGreen(q)) > tolerance ||
                 std::abs(qBlue(p) - qBlue(q)) > tolerance;
        }
    return n;
}

const QImage::Format EveryFormat[] = {
    QImage::Format_Mono,
    QImage::Format_MonoLSB,
    QImage::Format_Indexed8,
    QImage::Format_RGB32,
    QImage::Format_ARGB32,
    QImage::Format_ARGB32_Premultiplied,
    QImage::Format_RGB16,
    QImage::Format_ARGB8565_Premultiplied,
    QImage::Format_RGB666,
    QImage::Format_RGB555,
    QImage::Format_RGB888,
    QImage::Format_RGB444,
    QImage::Format_ARGB4444_Premultiplied,
    QImage::Format_RGBX8888,
    QImage::Format_RGBA8888,
    QImage::Format_RGBA8888_Premultiplied,
    QImage::Format_BGR30,
    QImage::Format_A2RGB30_Premultiplied,
    QImage::Format_Alpha8,
    QImage::Format_Grayscale8,
    QImage::Format_Grayscale16,
    QImage::Format_RGBX64,
    QImage::Format_RGBA64,
    QImage::Format_RGBA64_Premultiplied,
    QImage::Format_BGR888,
    QImage::Format_RGBX16FPx4,
    QImage::Format_RGBA16FPx4,
    QImage::Format_RGBA32FPx4_Premultiplied,
};

} // namespace

// Decoders hand over pictures of 1 to 128 bits a pixel; each is sampled by
// its own layout (a 32-bit read of a grey row runs past it, of a 64-bit row
// leaves half the tile unwritten).
TEST(AvatarPixels, EveryPixelFormatIsSampledAsItsColours) {
    for (const bool alpha : {false, true})
        for (const QImage::Format format : EveryFormat) {
            const QImage source = Distinct(23, 17, alpha).convertToFormat(format);
            ASSERT_FALSE(source.isNull()) << format;
            for (const TSampling sampling :
                 {TSampling{7, 5}, TSampling{23, 3}, TSampling{}, TSampling{40, 40}}) {
                const QImage tile = OverWhite(Sample(source, sampling));
                EXPECT_TRUE(tile.format() == QImage::Format_RGB32) << format;
                // A premultiplied pixel is unpremultiplied by one rounding or another.
                const bool premultiplied =
                    source.pixelFormat().premultiplied() == QPixelFormat::Premultiplied;
                EXPECT_EQ(Differing(tile, Expected(source, sampling), premultiplied ? 1 : 0), 0)
                    << "format " << format << " alpha " << alpha << " sampled " << sampling.Width
                    << " x " << sampling.Height;
            }
        }
}

// The same through files: Qt's TIFF writer keeps grey, 1-bit, palette and
// 16-bit pictures as they are, and its reader gives them back so.
TEST(AvatarPixels, TiffsOfEveryDepthGiveTheTileOfTheirWholePicture) {
    QTemporaryDir dir;
    for (const QImage::Format format :
         {QImage::Format_Mono, QImage::Format_Indexed8, QImage::Format_Grayscale8,
          QImage::Format_Grayscale16, QImage::Format_RGBX64, QImage::Format_RGBA64,
          QImage::Format_ARGB32}) {
        const QString path = dir.filePath(QStringLiteral("f%1.tif").arg(int(format)));
        QImageWriter writer(path, "tiff");
        ASSERT_TRUE(writer.write(
            Distinct(64, 48, format == QImage::Format_RGBA64 || format == QImage::Format_ARGB32)
                .convertToFormat(format)))
            << writer.errorString().toStdString();
        const QImage whole = QImageReader(path, "tiff").read();
        ASSERT_FALSE(whole.isNull());
        for (const TSampling sampling : {TSampling{47, 47}, TSampling{10, 30}, TSampling{}}) {
            const QImage tile = LoadPictureFile(path, sampling);
            EXPECT_EQ(Differing(tile, Expected(whole, sampling)), 0)
                << "format " << format << " sampled " << sampling.Width;
        }
    }
}

namespace {

// The reference decode of a PngSuite file, [r, g, b, a, ...] row by row, over
// white as a tile shows it.
QImage SuiteReference(const QString& json, int w, int h) {
    const QJsonArray values = QJsonDocument::fromJson(ReadFile(json)).array();
    if (values.size() != qsizetype(w) * h * 4) return {};
    // Some 16-bit files have no 8-bit copy: their values are of 16 bits.
    int most = 0;
    for (const QJsonValue& v : values)
        most = std::max(most, v.toInt());
    const auto eight = [most](const QJsonValue& v) {
        return most > 255 ? (v.toInt() * 255 + 32767) / 65535 : v.toInt();
    };
    QImage image(w, h, QImage::Format_ARGB32);
    for (int i = 0; i < w * h; ++i)
        image.setPixel(i % w, i / w,
                       qRgba(eight(values[4 * i]), eight(values[4 * i + 1]),
                             eight(values[4 * i + 2]), eight(values[4 * i + 3])));
    return image;
}

} // namespace

// Every good file of PngSuite gives the tile of its reference pixels over
// white, whole and sampled; every corrupt one is refused with a message.
TEST(AvatarPixels, PngSuite) {
    const QString suite = PngSuiteDir();
    if (suite.isEmpty()) GTEST_SKIP() << "PngSuite is not beside the source tree";
    const QDir png(suite + QStringLiteral("/png"));
    const QStringList files = png.entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
    ASSERT_GT(files.size(), 150);
    int good = 0, corrupt = 0;
    for (const QString& name : files) {
        const QString path = png.filePath(name);
        if (name.startsWith(u'x')) {
            EXPECT_FALSE(MessageOf([&] {
                             LoadPictureFile(path, {47, 47});
                         }).isEmpty())
                << name.toStdString() << " was read";
            ++corrupt;
            continue;
        }
        const QByteArray head = ReadFile(path).left(24);
        const int w = int(qFromBigEndian<quint32>(head.constData() + 16));
        const int h = int(qFromBigEndian<quint32>(head.constData() + 20));
        QString json = suite + QStringLiteral("/json/") + QFileInfo(name).completeBaseName();
        json = QFile::exists(json + QStringLiteral("_to8.json"))
                   ? json + QStringLiteral("_to8.json")
                   : json + QStringLiteral(".json");
        const QImage reference = SuiteReference(json, w, h);
        ASSERT_FALSE(reference.isNull()) << name.toStdString();
        for (const TSampling sampling : {TSampling{}, TSampling{47, 47}, TSampling{13, 9}}) {
            QImage tile;
            const QString error = MessageOf([&] { tile = LoadPictureFile(path, sampling); });
            EXPECT_TRUE(error.isEmpty()) << name.toStdString() << ": " << error.toStdString();
            // The reference was made by another decoder: a step of rounding apart.
            EXPECT_EQ(Differing(tile, Expected(reference, sampling), 2), 0)
                << name.toStdString() << " sampled " << sampling.Width << " x " << sampling.Height;
        }
        ++good;
    }
    EXPECT_GT(good, 150);
    EXPECT_GT(corrupt, 10);
}

// An interlaced PNG (its rows in seven passes) is read as any other: sampled,
// it is the same picture as the plain file.
TEST(AvatarPixels, AnInterlacedPngIsThePlainOnesPicture) {
    QTemporaryDir dir;
    QImage picture(97, 61, QImage::Format_ARGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgba(x * 2, y * 4, (x * y) & 0xff, 100 + (x + y) % 156));
    const QString plain = dir.filePath(QStringLiteral("plain.png"));
    const QString interlaced = dir.filePath(QStringLiteral("interlaced.png"));
    ASSERT_TRUE(picture.save(plain));
    QProcess convert;
    convert.start(QStringLiteral("convert"),
                  {plain, QStringLiteral("-interlace"), QStringLiteral("PNG"), interlaced});
    if (!convert.waitForFinished(30000) || convert.exitCode() != 0)
        GTEST_SKIP() << "needs ImageMagick's convert";
    ASSERT_EQ(ReadFile(interlaced)[28], 1); // the header's interlace method: Adam7
    for (const TSampling sampling : {TSampling{}, TSampling{47, 47}, TSampling{13, 9}}) {
        SCOPED_TRACE(testing::Message() << sampling.Width << " x " << sampling.Height);
        EXPECT_EQ(LoadPictureFile(interlaced, sampling), LoadPictureFile(plain, sampling));
    }
}

// A picture's size as drawn, from its headers: turned where its EXIF
// orientation turns it, HEIF's from its boxes.
TEST(AvatarPixels, APicturesSizeIsReadFromItsHeaders) {
    QTemporaryDir dir;
    QImage portrait(30, 80, QImage::Format_RGB32);
    portrait.fill(Qt::green);
    const QString png = dir.filePath(QStringLiteral("p.png"));
    ASSERT_TRUE(portrait.save(png));
    EXPECT_EQ(PictureFileSize(png), QSize(30, 80));
    const QString heic = dir.filePath(QStringLiteral("p.heic"));
    QProcess encode;
    encode.start(QStringLiteral("heif-enc"), {png, QStringLiteral("-o"), heic});
    if (!encode.waitForFinished(60000) || encode.exitCode() != 0)
        GTEST_SKIP() << "needs libheif's heif-enc";
    EXPECT_EQ(PictureFileSize(heic), LoadPictureFile(heic).size());
    EXPECT_GT(PictureFileSize(heic).height(), PictureFileSize(heic).width());
    const QString broken = dir.filePath(QStringLiteral("b.png"));
    WriteFile(broken, "\x89PNG\r\n\x1a\nnot a picture");
    EXPECT_FALSE(PictureFileSize(broken).isValid());
}

// An upload held in memory (a file no name leads to) is known by its bytes:
// one path that holds another picture next gives that picture, and the
// same bytes again give the same tile.
TEST(AvatarCache, UploadsAreKnownByTheirBytes) {
    const int fd = ::memfd_create("upload", 0);
    ASSERT_GE(fd, 0);
    const QString path = QStringLiteral("/proc/self/fd/%1").arg(fd);
    const auto hold = [&](QRgb colour) {
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(colour);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(image.save(&buffer, "PNG"));
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        ASSERT_EQ(::pwrite(fd, png.constData(), size_t(png.size()), 0), png.size());
    };
    for (const QRgb colour : {qRgb(200, 0, 0), qRgb(0, 0, 200), qRgb(200, 0, 0)}) {
        hold(colour);
        const QImage tile = LoadAvatarPicture(path, TSampling{4, 4}, false);
        ASSERT_FALSE(tile.isNull());
        EXPECT_EQ(tile.pixel(2, 2) & 0xFFFFFF, colour & 0xFFFFFF);
    }
    ::close(fd);
}
