/*
 * Checks how bitmaps are read, both from bytes in memory and from files on disk. Most inputs grow
 * from one tiny valid bitmap: a helper overwrites header fields at fixed offsets, so a case
 * differs from a good file only in the damage it tests. Refusals are judged by the user's message,
 * and in the damage table also by a detail text. A corpus test reads an index file, decodes each
 * listed bitmap and compares it with reference pictures, and the last tests cover very wide rows,
 * devices and sampled reading of large files.
 */
#include "BmpCodec.h"
#include "PictureFiles.h"
#include "PictureReaders.h"
#include "TestSupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace {

// A minimal 2 x 2, 24-bit BMP: blue, green on the bottom row; red, white on top.
QByteArray Rgb24() {
    QByteArray b;
    // Numbers go in low byte first, as BMP stores them; u32 writes its low half and then its high
    // half through u16, so 54 becomes 36 00 00 00.
    auto u16 = [&](int v) { b.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF)); };
    auto u32 = [&](uint32_t v) {
        u16(int(v & 0xFFFF));
        u16(int(v >> 16));
    };
    b.append("BM");
    // The file size: 14 bytes of file header, 40 of info header and two rows of 8 bytes, 70 in
    // all.
    u32(14 + 40 + 16);
    u32(0);
    // Pixels start right after both headers, 14 + 40 = 54.
    u32(54);
    u32(40);
    u32(2);
    u32(2);
    u16(1);
    u16(24);
    // Six zero fields fill offsets 30 to 53. Tests later patch the compression at 30 and the
    // colour count at 46, so the order of everything above must not change.
    for (int i = 0; i < 6; ++i)
        u32(0);
    // Pixels are stored blue, green, red, so ff0000 is blue. Two pixels take 6 bytes, and the two
    // zero bytes pad the row to a multiple of 4.
    b.append(QByteArray::fromHex("ff0000"
                                 "00ff00"
                                 "0000"));
    b.append(QByteArray::fromHex("0000ff"
                                 "ffffff"
                                 "0000"));
    return b;
}

// Overwrites as many bytes as it is given, so the length and all later offsets stay the same while
// the patch lies within the data. The array is taken by value, which leaves the caller's copy
// intact and lets calls be nested.
QByteArray With(QByteArray b, int offset, QByteArray bytes) {
    b.replace(offset, bytes.size(), bytes);
    return b;
}
QByteArray U32(uint32_t v) {
    QByteArray b(4, 0);
    // Byte i is taken from bits 8i upward: 257 gives 01 01 00 00.
    for (int i = 0; i < 4; ++i)
        b[i] = char((v >> (8 * i)) & 0xFF);
    return b;
}

QString DecodeMessage(const QByteArray& bytes) {
    return MessageOf([&] { DecodeBmp(bytes); });
}

// The corpus test accepts only these two messages for a rejected file, so new wording in the
// reader must be matched here.
const QString Invalid = QStringLiteral("Bitmap image is not valid");
const QString ReadError = QStringLiteral("Stream read error");

TEST(BmpRead, DecodesRowsBottomUp) {
    const QImage image = DecodeBmp(Rgb24());
    ASSERT_EQ(image.size(), QSize(2, 2));
    EXPECT_EQ(image.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(image.pixel(1, 0), qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(0, 1), qRgb(0, 0, 255));
    EXPECT_EQ(image.pixel(1, 1), qRgb(0, 255, 0));
}

// Each damage gives the user's message, and its detail names the check.
TEST(BmpRead, EachDamageGivesItsMessageAndNamesItsCheck) {
    // The cuts sit on the edges of the layout: 13 bytes is one short of the file header, 14 leaves
    // no info header size, and 30 ends 16 bytes into the info header. The bit count 30000 is
    // 0x7530, hence the bytes 30 75. The huge picture would need 9,000,000 bytes a row for
    // 2,000,000 rows, yet the file has 16 bytes of pixels.
    const QByteArray good = Rgb24();
    const struct {
        const char* What;
        QByteArray Bytes;
        QString Message;
        const char* Detail;
    } cases[] = {
        {"shorter than the file header", good.left(13), ReadError, "file header"},
        {"header only", good.left(14), ReadError, "info header size"},
        {"cut inside the info header", good.left(30), ReadError, "info header"},
        {"cut inside the pixels", good.left(good.size() - 1), ReadError,
         "file ends before its pixels"},
        {"no BM signature", With(good, 0, "MB"), Invalid, "signature is not BM"},
        {"a PNG", QByteArray::fromHex("89504e470d0a1a0a0000000d49484452"), Invalid,
         "signature is not BM"},
        {"two planes", With(good, 26, QByteArray::fromHex("0200")), Invalid,
         "plane count is not 1"},
        {"odd header size", With(good, 14, U32(66)), Invalid, "unknown info header size"},
        {"bit count 30000", With(good, 28, QByteArray::fromHex("3075")), Invalid,
         "unsupported bit count"},
        {"negative width", With(good, 18, U32(uint32_t(-2))), Invalid, "negative width"},
        {"colour table of 257", With(good, 46, U32(257)), Invalid, "colour table over 256 entries"},
        {"colour table of 305402420", With(good, 46, U32(305402420)), Invalid,
         "colour table over 256 entries"},
        {"JPEG compression", With(good, 30, U32(4)), Invalid, "unsupported compression"},
        {"RLE8 at 24 bits", With(good, 30, U32(1)), Invalid, "RLE8 needs 8 bits per pixel"},
        {"pixel offset past the end", With(good, 10, U32(100000)), ReadError,
         "pixel offset past the end"},
        {"huge picture in a small file", With(With(good, 18, U32(3000000)), 22, U32(2000000)),
         ReadError, "file ends before its pixels"},
    };
    // A case that decodes without an error is recorded as a failure and the loop goes on, so one
    // run reports every such case by its description.
    for (const auto& c : cases) {
        try {
            DecodeBmp(c.Bytes);
            ADD_FAILURE() << c.What << ": no error";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.Message) << c.What;
            EXPECT_EQ(e.Detail(), QString::fromLatin1(c.Detail)) << c.What;
        }
    }
}

// An 8-bit RLE picture of the given size with a zeroed colour table.
QByteArray Rle8(uint32_t width, uint32_t height, const QByteArray& stream) {
    // Only the two headers are kept. Compression 1 with 8 bits is RLE8, and a colour count left at
    // 0 means a full table of 256 entries of 4 bytes, which moves the pixel offset to 54 + 1024 =
    // 1078.
    QByteArray b = Rgb24().left(54);
    b = With(b, 18, U32(width));
    b = With(b, 22, U32(height));
    b = With(b, 28, QByteArray::fromHex("0800"));
    b = With(b, 30, U32(1));
    b = With(b, 10, U32(54 + 1024));
    return b.append(QByteArray(1024, 0)).append(stream);
}

// The stream 00 01 is just the end-of-bitmap mark, so its length says nothing about the
// 10,000,000,000 pixels declared. In the second stream, 03 00 is a run of three pixels and 00 00
// ends the row; the last 00 begins a code that is cut off.
TEST(BmpRead, AHugeRlePictureIsRefusedBeforeAllocating) {
    // RLE data can be tiny for a huge picture: the size bound decides.
    EXPECT_THROW(DecodeBmp(Rle8(100000, 100000, QByteArray::fromHex("0001"))), EOutOfResources);
    // A stream that stops short is refused before the picture is made.
    EXPECT_EQ(DecodeMessage(Rle8(16384, 16384, QByteArray::fromHex("0300000000"))), ReadError);
}

TEST(BmpRead, EmptyFileIsAnEmptyPicture) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("empty.bmp"));
    WriteFile(path, {});
    TBitmap b;
    // The picture starts with a size, so being empty afterwards shows that the load cleared it and
    // not that it was empty all along.
    b.SetSize(3, 3);
    LoadBitmapFile(b, path);
    EXPECT_TRUE(b.Empty());
}

TEST(BmpRead, FilesThatCannotBeOpenedNameTheFullPathAndReason) {
    QTemporaryDir dir;
    // The name holds non-ASCII letters and quotation marks, which must reach the message
    // unchanged.
    const QString missing = dir.filePath(QStringLiteral("没有 \"这个\".bmp"));
    EXPECT_EQ(MessageOf([&] { LoadBmpFile(missing); }),
              QStringLiteral("Cannot open file \"%1\". No such file or directory").arg(missing));
    EXPECT_EQ(MessageOf([&] { LoadBmpFile(dir.path()); }),
              QStringLiteral("Cannot open file \"%1\". Is a directory").arg(dir.path()));
    // A relative name is reported as the full path.
    QDir::setCurrent(dir.path());
    EXPECT_EQ(MessageOf([&] { LoadBmpFile(QStringLiteral("gone.bmp")); }),
              QStringLiteral("Cannot open file \"%1\". No such file or directory")
                  .arg(dir.filePath(QStringLiteral("gone.bmp"))));
}

TEST(BmpRead, FailedLoadKeepsThePicture) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bad.bmp"));
    WriteFile(path, "not a bitmap at all");
    TBitmap b;
    // The size set here is the mark to look for after the failed load; the text in the file does
    // not begin with BM.
    b.SetSize(2, 1);
    EXPECT_THROW(LoadBitmapFile(b, path), EInvalidGraphic);
    EXPECT_EQ(b.Width(), 2);
}

// The corpus: each file, what the suite expects, and its reference pictures.
struct TSuiteFile {
    // File keeps its folder letter, as in g/name.bmp. References holds bare names, which the test
    // looks up in the corpus's html folder.
    QString File, Expected;
    QStringList References;
};

std::vector<TSuiteFile> SuiteFiles(const QString& dir) {
    std::vector<TSuiteFile> files;
    const QStringList lines =
        QString::fromUtf8(ReadFile(dir + QStringLiteral("/INDEX.md"))).split(u'\n');
    // A line counts only if its first cell is a bitmap in folder g, q, b or x, which passes over
    // headings, separators and prose.
    static const QRegularExpression row(QStringLiteral(R"(^\| ([gqbx]/[\w.-]+\.bmp) \|)"));
    static const QRegularExpression picture(QStringLiteral(R"([\w-]+\.(?:png|jpg))"));
    for (const QString& line : lines) {
        const auto m = row.match(line);
        if (!m.hasMatch()) continue;
        // The line begins with a bar, so cell 0 is empty, the file is cell 1, the expectation cell
        // 4 and the references cell 5. A missing cell reads as an empty string, giving a file with
        // no expectation or references.
        const QStringList cells = line.split(u'|');
        TSuiteFile f{m.captured(1), cells.value(4).trimmed(), {}};
        // One cell may name several pictures, and each match is kept.
        for (auto it = picture.globalMatch(cells.value(5)); it.hasNext();)
            f.References << it.next().captured(0);
        files.push_back(f);
    }
    return files;
}

// Compares as the corpus asks: where the reference is fully transparent
// only alpha counts; channels may differ by the tolerance.
bool SamePicture(const QImage& decoded, const QImage& reference, int tolerance) {
    // Equal sizes are needed before the loop, which uses one picture's bounds to read pixels from
    // both.
    if (decoded.size() != reference.size()) return false;
    // One common format makes the channels comparable; a picture without alpha becomes opaque,
    // with alpha 255.
    const QImage a = decoded.convertToFormat(QImage::Format_ARGB32);
    const QImage b = reference.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            // Where the reference has alpha 0, decoded alpha 0 or 255 passes whatever the colour,
            // while 128 fails at any tolerance.
            if (qAlpha(q) == 0) {
                if (qAlpha(p) != 0 && qAlpha(p) != 255) return false;
                continue;
            }
            if (qAbs(qRed(p) - qRed(q)) > tolerance || qAbs(qGreen(p) - qGreen(q)) > tolerance ||
                qAbs(qBlue(p) - qBlue(q)) > tolerance || qAbs(qAlpha(p) - qAlpha(q)) > tolerance)
                return false;
        }
    return true;
}

TEST(BmpSuite, GoodDecodeToTheirReferencesBadAreRefusedCleanly) {
    const QString dir = BmpSuiteDir();
    if (dir.isEmpty()) GTEST_SKIP() << "the BMP corpus is not present";
    const auto files = SuiteFiles(dir);
    // An index whose layout no longer fits the row pattern would give few files or none and let
    // the loop pass without testing anything; this minimum stops that.
    ASSERT_GE(files.size(), 90u);
    std::map<QString, std::map<QString, int>> table; // folder -> outcome -> count
    for (const TSuiteFile& f : files) {
        const QString folder = f.File.left(1);
        QString outcome;
        QImage decoded;
        try {
            decoded = LoadBmpFile(dir + u'/' + f.File);
            // No match is assumed until a reference proves otherwise. One matching reference is
            // enough, and later ones that differ do not undo it.
            outcome = QStringLiteral("decoded, no reference matched");
            const int tolerance = f.Expected.contains(QStringLiteral("±1")) ? 1 : 0;
            for (const QString& ref : f.References)
                if (SamePicture(decoded, QImage(dir + QStringLiteral("/html/") + ref), tolerance))
                    outcome = QStringLiteral("decoded to the reference");
            if (f.References.isEmpty()) outcome = QStringLiteral("decoded (no reference)");
        } catch (const EOutOfResources& e) {
            // Handlers are tried in order, so a size refusal is caught here first and is not held
            // to the two messages checked below.
            outcome = QStringLiteral("refused: too large");
        } catch (const Exception& e) {
            outcome = QStringLiteral("rejected: ") + e.Message();
            EXPECT_TRUE(e.Message() == Invalid || e.Message() == ReadError) << f.File.toStdString();
        }
        ++table[folder][outcome];
        // Files in g must match a reference, so for them a refusal fails, and so does a successful
        // decode with no reference listed.
        if (folder == u'g') {
            EXPECT_EQ(outcome, QStringLiteral("decoded to the reference")) << f.File.toStdString();
        }
        // A questionable file that decodes must look right, unless the corpus
        // says its pixels are undefined.
        if (folder == u'q' && outcome.startsWith(QStringLiteral("decoded, no")) &&
            !f.Expected.contains(QStringLiteral("need not match")) &&
            !f.Expected.startsWith(QStringLiteral("EITHER")))
            ADD_FAILURE() << f.File.toStdString() << " decodes to something else";
        std::printf("%-28s %-14s %s\n", qPrintable(f.File), qPrintable(f.Expected.left(14)),
                    qPrintable(outcome));
    }
    // Both maps are sorted by key, so the summary rows come out in a stable order from run to run.
    for (const auto& [folder, outcomes] : table)
        for (const auto& [outcome, count] : outcomes)
            std::printf("| %s/ | %s | %d |\n", qPrintable(folder), qPrintable(outcome), count);
}

// A row wider than a picture can hold is the size error that names the
// limit; read for a tile it costs only what the tile keeps.
TEST(BmpRead, ARowTooWideForAPictureIsTheSizeError) {
    // The row is 268435456 pixels wide, far over the 67108863 named in the message, though the
    // picture is only one row high.
    const QByteArray wide = Rle8(268435456, 1, QByteArray::fromHex("0001"));
    const QString message = MessageOf([&] { DecodeBmp(wide); });
    EXPECT_TRUE(message.contains(QStringLiteral("limit of 67108863 pixels")))
        << message.toStdString();
    // The same bytes decode when sampled for a tile: the width comes down to 47, and the height of
    // 1 stays.
    EXPECT_EQ(DecodeBmp(wide, MaxBitmapPixels, TSampling{47, 47}).size(), QSize(47, 1));
}

// A file that is no picture is refused from its first bytes, however long;
// a device is no picture file at all.
TEST(BmpRead, AnEndlessFileIsRefusedFromItsFirstBytes) {
    EXPECT_EQ(MessageOf([] { LoadPictureFile(QStringLiteral("/dev/zero")); }),
              QStringLiteral("Cannot open file \"/dev/zero\". It is not a regular file"));
    // The device yields zeros without end, so a reader that wanted the whole file first would
    // never return. Its first bytes are not BM, which is enough to refuse it.
    EXPECT_EQ(MessageOf([] { LoadBmpFile(QStringLiteral("/dev/zero")); }), Invalid);
}

} // namespace

namespace {

// A large uncompressed file is read only at the rows its tile samples, and
// gives the pixels a reading of the whole file gives; bottom-up or top-down.
TEST(BmpRead, ALargeFileIsReadOnlyWhereItsTileSamples) {
    QTemporaryDir dir;
    QImage image(2600, 1800, QImage::Format_RGB32);
    // Colours depend on both coordinates, so sampling a wrong row or column is likely to show; the
    // masks keep each channel within 0 to 255.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x & 255, y & 255, (x * y) & 255));
    const QByteArray bottomUp = EncodeBmp(image);
    // The same picture stored top-down: rows reversed, the height negative.
    QByteArray topDown = bottomUp;
    // At 4 bytes a pixel a row is 10400 bytes and needs no padding, so row y starts at 54 + 10400
    // * y.
    const qsizetype row = 2600 * 4, start = 54;
    for (int y = 0; y < 1800; ++y)
        std::memcpy(topDown.data() + start + row * y,
                    bottomUp.constData() + start + row * (1799 - y), size_t(row));
    const int32_t negative = -1800;
    // Offset 22 holds the height; its negative sign tells the reader that the first stored row is
    // the top one.
    std::memcpy(topDown.data() + 22, &negative, 4);
    for (const QByteArray& bytes : {bottomUp, topDown}) {
        const QString path = dir.filePath(QStringLiteral("big.bmp"));
        WriteFile(path, bytes);
        const TSampling tile{47, 47};
        const QImage sampled = LoadBmpFile(path, tile);
        EXPECT_EQ(sampled.size(), QSize(47, 47));
        // Decoding the full bytes in memory with the same tile is the yardstick, so reading
        // selected rows from disk must pick the same pixels.
        EXPECT_EQ(sampled, DecodeBmp(bytes, MaxBitmapPixels, tile));
    }
}

} // namespace
