// Small hand-made BMP files, one for each variant the reader handles, with
// the pixels each must give. They stand on their own, without any outside
// corpus.
#include "BmpCodec.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The low bytes of v, lowest first, as BMP stores its numbers: Le(0x7C00, 2) gives 00 7C. Keep
// bytes at 4 or less, since a shift by 32 bits or more is undefined for a uint32_t.
QByteArray Le(uint32_t v, int bytes) {
    QByteArray b;
    for (int i = 0; i < bytes; ++i)
        b.append(char((v >> (8 * i)) & 0xFF));
    return b;
}

// A BMP of the info header size (12, 40 or 108), with its colour table
// (stored B, G, R and, past a core header, a zero byte), the bytes after the
// header (bit-field masks) and the pixel bytes.
QByteArray Bmp(int headerSize, int width, int height, int bits, uint32_t compression,
               const std::vector<QRgb>& palette, const QByteArray& pixels,
               const QByteArray& afterHeader = {}, const std::vector<uint32_t>& v4Masks = {}) {
    QByteArray info = Le(uint32_t(headerSize), 4);
    // The core header has 16-bit sizes and no compression field: 4 + 4 * 2 = 12 bytes. The
    // compression argument is ignored here.
    if (headerSize == 12) {
        info += Le(uint32_t(width), 2) + Le(uint32_t(height), 2) + Le(1, 2) + Le(uint32_t(bits), 2);
    } else {
        // A negative height wraps to its two's complement, so -2 is stored as FE FF FF FF, which
        // marks rows stored top to bottom.
        info += Le(uint32_t(width), 4) + Le(uint32_t(height), 4) + Le(1, 2) + Le(uint32_t(bits), 2);
        info += Le(compression, 4) + Le(uint32_t(pixels.size()), 4) + Le(2835, 4) + Le(2835, 4);
        info += Le(uint32_t(palette.size()), 4) + Le(0, 4);
        for (const uint32_t m : v4Masks)
            info += Le(m, 4);
        // Zeros fill the header up to the size it declares. The fields above take 40 bytes, so a
        // 40-byte header gets none; with four masks they take 56, and a 108-byte header gets 52.
        info.append(QByteArray(headerSize - info.size(), 0));
    }
    QByteArray table;
    for (const QRgb c : palette) {
        table += char(qBlue(c));
        table += char(qGreen(c));
        table += char(qRed(c));
        if (headerSize != 12) table += char(0);
    }
    // The pixels start after the 14-byte file header, the info header, any masks and the table.
    // For the 8-bit fixture that is 14 + 40 + 0 + 3 * 4 = 66, and its 8 pixel bytes make a file
    // size of 74.
    const uint32_t offset = uint32_t(14 + info.size() + afterHeader.size() + table.size());
    return "BM" + Le(offset + uint32_t(pixels.size()), 4) + Le(0, 4) + Le(offset, 4) + info +
           afterHeader + table + pixels;
}

// Rows must hold at least one row, and all its rows the same width, because the test takes the
// expected width from Rows[0].
struct TFixture {
    const char* Name;
    QByteArray File;
    std::vector<std::vector<QRgb>> Rows; // top to bottom
};

// Each colour has three different channel values, so a swapped pair of channels shows up as a
// wrong pixel.
const QRgb A = qRgb(10, 20, 30), B = qRgb(200, 150, 100), C = qRgb(40, 220, 90);
const QRgb Red = qRgb(255, 0, 0), Green = qRgb(0, 255, 0), Blue = qRgb(0, 0, 255);

std::vector<TFixture> Fixtures() {
    const std::vector<QRgb> abc = {A, B, C};
    // The two mask sets differ in where red and green lie. Green 0x03E0 is a full field under
    // 5-5-5 but only 31 of 63 under 5-6-5, so a reader using the wrong set misses the pure green
    // expected.
    const QByteArray masks565 = Le(0xF800, 4) + Le(0x07E0, 4) + Le(0x001F, 4);
    const QByteArray masks555 = Le(0x7C00, 4) + Le(0x03E0, 4) + Le(0x001F, 4);
    // Rows are stored bottom first unless the height is negative, and uncompressed ones are padded
    // to four bytes. In the 1-bit file, a0 starts with bits 101 and gives the bottom row B, A, B;
    // 40 gives A, B, A above it. In RLE8, 03 01 is three pixels of index 1, and 00 02 02 00 moves
    // two to the right. Pixels that no code writes are expected in colour 0, here A.
    return {
        {"1-bit palette",
         Bmp(40, 3, 2, 1, 0, {A, B},
             QByteArray::fromHex("a0000000"
                                 "40000000")),
         {{A, B, A}, {B, A, B}}},
        {"4-bit palette", Bmp(40, 3, 1, 4, 0, abc, QByteArray::fromHex("01200000")), {{A, B, C}}},
        {"8-bit palette",
         Bmp(40, 2, 2, 8, 0, abc,
             QByteArray::fromHex("02000000"
                                 "01020000")),
         {{B, C}, {C, A}}},
        // Bottom row: a run; middle: an absolute run; top: a delta, one pixel, end.
        {"RLE8 runs, absolute, delta and line ends",
         Bmp(40, 4, 3, 8, 1, abc,
             QByteArray::fromHex("0301"
                                 "0000"
                                 "0003020102"
                                 "00"
                                 "0000"
                                 "00020200"
                                 "0102"
                                 "0001")),
         {{A, A, C, A}, {C, B, C, A}, {B, B, B, A}}},
        {"RLE4 nibbles high first",
         Bmp(40, 4, 2, 4, 2, abc,
             QByteArray::fromHex("0412"
                                 "0000"
                                 "00032100"
                                 "0001")),
         {{C, B, A, A}, {B, C, B, C}}},
        {"16-bit default masks are 5-5-5",
         Bmp(40, 3, 1, 16, 0, {}, Le(0x7C00, 2) + Le(0x03E0, 2) + Le(0x001F, 2) + Le(0, 2)),
         {{Red, Green, Blue}}},
        {"16-bit explicit 5-6-5 masks",
         Bmp(40, 3, 1, 16, 3, {}, Le(0xF800, 2) + Le(0x07E0, 2) + Le(0x001F, 2) + Le(0, 2),
             masks565),
         {{Red, Green, Blue}}},
        {"16-bit explicit 5-5-5 masks",
         Bmp(40, 3, 1, 16, 3, {}, Le(0x7C00, 2) + Le(0x03E0, 2) + Le(0x001F, 2) + Le(0, 2),
             masks555),
         {{Red, Green, Blue}}},
        {"32-bit with alpha",
         Bmp(108, 1, 1, 32, 3, {}, QByteArray::fromHex("10203080"), {},
             {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}),
         {{qRgba(0x30, 0x20, 0x10, 0x80)}}},
        {"24-bit top-down",
         Bmp(40, 1, -2, 24, 0, {},
             QByteArray::fromHex("0000ff00"
                                 "ff000000")),
         {{Red}, {Blue}}},
        {"OS/2 core header, 3-byte palette",
         Bmp(12, 2, 1, 8, 0, abc, QByteArray::fromHex("02010000")),
         {{C, B}}},
    };
}

TEST(BmpFixtures, EachVariantGivesItsPixels) {
    for (const TFixture& f : Fixtures()) {
        SCOPED_TRACE(f.Name);
        const QImage image = DecodeBmp(f.File);
        // The sizes are asserted before the loops so that no pixel is looked up outside Rows. A
        // mismatch ends the whole test, leaving the later fixtures unchecked.
        ASSERT_EQ(image.height(), int(f.Rows.size()));
        ASSERT_EQ(image.width(), int(f.Rows[0].size()));
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                EXPECT_EQ(image.pixel(x, y), f.Rows[size_t(y)][size_t(x)]) << x << "," << y;
    }
}

// Read for a smaller tile, only the sampled pixels are kept; stretching the
// result gives what stretching the whole picture gives.
TEST(BmpFixtures, SamplingKeepsWhatTheStretchTakes) {
    for (const TFixture& f : Fixtures()) {
        SCOPED_TRACE(f.Name);
        TBitmap whole, sampled, a, b;
        whole.SetImage(DecodeBmp(f.File));
        sampled.SetImage(DecodeBmp(f.File, MaxBitmapPixels, TSampling{2, 1}));
        // The width may be less than 2, as some fixtures are only one pixel wide and sampling adds
        // no columns.
        EXPECT_LE(sampled.Width(), 2);
        EXPECT_EQ(sampled.Height(), 1);
        a.SetSize(2, 1);
        b.SetSize(2, 1);
        // Both pictures are stretched to the same 2 x 1 target, so the comparison holds whatever
        // width the sampled one kept.
        a.Canvas().StretchDraw(TRect{0, 0, 2, 1}, whole);
        b.Canvas().StretchDraw(TRect{0, 0, 2, 1}, sampled);
        EXPECT_EQ(a.Image(), b.Image());
    }
}

} // namespace
