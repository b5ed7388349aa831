/*
 * Checks that pictures are written as 32-bit bitmaps and that a failed save leaves the folder as
 * it was. The layout test reads header fields from the encoded bytes, and the round trip saves and
 * reloads several sizes. The failure tests use bad paths, a tiny or read-only tmpfs and empty
 * pictures, then look at the error, the earlier file and the folder listing. The mount tests need
 * the right to mount and skip themselves without it.
 */
#include "BmpCodec.h"
#include "PictureFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/mount.h>

namespace {

// SetSize must come first, since it gives the image the pixels painted here. Colours vary with x
// and y so that swapped or flipped rows show up.
void Paint(TBitmap& b, int w, int h) {
    b.SetSize(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b.Image().setPixel(x, y, RGBColor(x * 7, y * 11, x ^ y));
}

TEST(BmpWrite, HeadersAndRowsAreTheClassic32BitLayout) {
    TBitmap b;
    Paint(b, 3, 2);
    const QByteArray bytes = EncodeBmp(b.Image());
    // 54 bytes of headers and 24 of pixels make 78. Four-byte pixels need no row padding, even at
    // an odd width. A wrong size ends the test here, before the fixed offsets below are read.
    ASSERT_EQ(bytes.size(), 14 + 40 + 3 * 2 * 4);
    EXPECT_EQ(bytes.left(2), QByteArray("BM"));
    auto u32 = [&](int at) { return qFromLittleEndian<quint32>(bytes.constData() + at); };
    auto u16 = [&](int at) { return qFromLittleEndian<quint16>(bytes.constData() + at); };
    EXPECT_EQ(u32(2), uint32_t(bytes.size()));
    EXPECT_EQ(u32(10), 54u);
    EXPECT_EQ(u32(14), 40u);
    EXPECT_EQ(u32(18), 3u);
    EXPECT_EQ(u32(22), 2u); // positive: bottom-up
    EXPECT_EQ(u16(26), 1u);
    EXPECT_EQ(u16(28), 32u);
    EXPECT_EQ(u32(30), 0u); // uncompressed
    // The first stored row is the picture's bottom row, as B, G, R, 0.
    const QRgb bottomLeft = b.Image().pixel(0, 1);
    // The cast matters where char is signed: a stored 200 would otherwise compare as -56.
    EXPECT_EQ(uint8_t(bytes[54]), qBlue(bottomLeft));
    EXPECT_EQ(uint8_t(bytes[55]), qGreen(bottomLeft));
    EXPECT_EQ(uint8_t(bytes[56]), qRed(bottomLeft));
}

TEST(BmpWrite, RoundTripsPixelForPixel) {
    QTemporaryDir dir;
    for (const auto& [w, h] :
         std::vector<std::pair<int, int>>{{1, 1}, {3, 2}, {127, 5}, {400, 88}}) {
        TBitmap b, back;
        Paint(b, w, h);
        const QString path = dir.filePath(QStringLiteral("卡片 %1.bmp").arg(w));
        SaveBitmapFile(b, path);
        LoadBitmapFile(back, path);
        ASSERT_EQ(back.Width(), w);
        ASSERT_EQ(back.Height(), h);
        // The loaded image may use another pixel format, so it is converted before the comparison.
        EXPECT_EQ(back.Image().convertToFormat(QImage::Format_RGB32), b.Image()) << w << "x" << h;
    }
}

TEST(BmpWrite, AFileThatCannotBeCreatedIsReportedAndNothingIsLeft) {
    QTemporaryDir dir;
    TBitmap b;
    Paint(b, 2, 2);
    // A regular file stands where the second target needs a folder, so the two targets fail for
    // different reasons.
    WriteFile(dir.filePath(QStringLiteral("plain")), "x");
    for (const QString& target : {dir.filePath(QStringLiteral("missing/card.bmp")),
                                  dir.filePath(QStringLiteral("plain/card.bmp"))}) {
        const QString message = MessageOf([&] { SaveBitmapFile(b, target); });
        EXPECT_TRUE(message.startsWith(QStringLiteral("Cannot create file \"%1\". ").arg(target)))
            << message.toStdString();
        // The system's reason must follow the path, but its wording is left open.
        EXPECT_GT(message.size(), QStringLiteral("Cannot create file \"%1\". ").arg(target).size());
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{QStringLiteral("plain")});
}

TEST(BmpWrite, AFullDeviceKeepsTheEarlierFile) {
    QTemporaryDir dir;
    const QString mountPoint = dir.filePath(QStringLiteral("small"));
    QDir().mkpath(mountPoint);
    if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    const QString target = mountPoint + QStringLiteral("/card.bmp");
    WriteFile(target, "earlier card");
    TBitmap big;
    // The pixels take 200 * 200 * 4 = 160000 bytes against a 64 KB device, so the save fails while
    // writing and not while creating the file.
    Paint(big, 200, 200); // 160 KB does not fit
    try {
        SaveBitmapFile(big, target);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Stream write error"));
        EXPECT_EQ(e.Detail(), target + QStringLiteral(": No space left on device"));
    }
    // These checks use EXPECT, so a mismatch still lets the test go on to unmount the device.
    EXPECT_EQ(ReadFile(target), QByteArray("earlier card"));
    EXPECT_EQ(QDir(mountPoint).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{QStringLiteral("card.bmp")});
    ::umount(QFile::encodeName(mountPoint).constData());
}

TEST(BmpWrite, AReadOnlyDeviceKeepsTheEarlierFile) {
    QTemporaryDir dir;
    const QString mountPoint = dir.filePath(QStringLiteral("readonly"));
    QDir().mkpath(mountPoint);
    const QByteArray mp = QFile::encodeName(mountPoint);
    if (::mount("tmpfs", mp.constData(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const QString target = mountPoint + QStringLiteral("/card.bmp");
    // The earlier file has to be written before the remount, after which nothing can be created
    // here.
    WriteFile(target, "earlier card");
    const bool remounted =
        ::mount("tmpfs", mp.constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    TBitmap b;
    Paint(b, 4, 4);
    if (remounted) {
        EXPECT_EQ(MessageOf([&] { SaveBitmapFile(b, target); }).toStdString(),
                  QStringLiteral("Cannot create file \"%1\". Read-only file system")
                      .arg(target)
                      .toStdString());
    }
    // This holds whether or not the remount worked. The unmount comes before the skip below
    // because GTEST_SKIP returns from the test at once.
    EXPECT_EQ(ReadFile(target), QByteArray("earlier card"));
    ::umount(mp.constData());
    if (!remounted) GTEST_SKIP() << "cannot remount read-only here";
}

// An empty picture is refused before any file is made, so an earlier file
// stays and no reader is handed a 0 x 0 file.
TEST(BmpWrite, AnEmptyPictureIsRefusedAndNothingIsWritten) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("empty.bmp"));
    WriteFile(path, "earlier");
    TBitmap empty;
    EXPECT_EQ(MessageOf([&] { SaveBitmapFile(empty, path); }),
              QStringLiteral("Cannot save an empty picture"));
    // The general save path must refuse a null image in the same way, whatever the format.
    EXPECT_EQ(MessageOf([&] { SavePicture(QImage(), path, TPictureFormat::Png); }),
              QStringLiteral("Cannot save an empty picture"));
    EXPECT_EQ(ReadFile(path), QByteArray("earlier"));
    // Hidden entries are listed too, so a leftover temporary with a dotted name would be noticed.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              QStringList{QStringLiteral("empty.bmp")});
}

} // namespace
