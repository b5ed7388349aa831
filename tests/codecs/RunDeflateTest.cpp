#include "RunDeflate.h"
#include "RunStream.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <random>

namespace {

// Rows as the PNG writer gives them: a filter byte of 0, then the samples.
struct TRows {
    size_t RowBytes, PixelBytes;
    std::vector<uint8_t> Bytes;
};

TRows RowsOf(size_t width, size_t height, size_t pixelBytes,
             const std::function<uint8_t(size_t x, size_t y, size_t channel)>& sample) {
    TRows rows{width * pixelBytes + 1, pixelBytes, {}};
    for (size_t y = 0; y < height; ++y) {
        rows.Bytes.push_back(0);
        for (size_t x = 0; x < width; ++x)
            for (size_t c = 0; c < pixelBytes; ++c)
                rows.Bytes.push_back(sample(x, y, c));
    }
    return rows;
}

QByteArray Deflated(const TRows& rows, size_t bandRows, size_t apartRows = 0) {
    return RunDeflated(rows.Bytes.data(), rows.Bytes.size() / rows.RowBytes, rows.RowBytes,
                       rows.PixelBytes, bandRows, apartRows);
}

} // namespace

// Every kind of row the coder meets comes back byte for byte, whether the
// picture is one block or many: one colour (a code of one literal), noise (no
// repeat at all), a card's runs and copied glyphs, rows too wide to refer to
// the row above, one-pixel columns, and literals so skewed that a plain
// Huffman code would be longer than deflate's fifteen bits.
TEST(RunDeflate, EveryKindOfRowsComesBackWhole) {
    std::mt19937 random(7);
    std::vector<uint8_t> skewed; // byte k as often as the k-th Fibonacci number
    for (uint32_t k = 0, f0 = 1, f1 = 1; k < 24; ++k, f1 += f0, f0 = f1 - f0)
        skewed.insert(skewed.end(), f0, uint8_t(k * 11));
    std::shuffle(skewed.begin(), skewed.end(), random);
    std::vector<uint8_t> glyph(64);
    for (uint8_t& g : glyph)
        g = uint8_t(random());
    struct TCase {
        const char* Name;
        TRows Rows;
    };
    const TCase cases[] = {
        {"one colour", RowsOf(300, 900, 3, [](size_t, size_t, size_t) { return 0xFF; })},
        {"noise, RGBA",
         RowsOf(97, 50, 4, [&](size_t, size_t, size_t) { return uint8_t(random()); })},
        {"card", RowsOf(345, 400, 3,
                        [&](size_t x, size_t y, size_t c) -> uint8_t {
                            if (y % 40 < 10 && x % 37 < 20) // the same glyph along a line
                                return glyph[(x % 37 + 20 * (y % 40)) % 64] ^ uint8_t(c);
                            return y < 60 ? uint8_t(0xF0 + c) : 0xFF;
                        })},
        {"wider than the window",
         RowsOf(12000, 6, 3,
                [](size_t x, size_t y, size_t c) { return uint8_t((x / 7 + y + c) % 5 * 50); })},
        {"one column",
         RowsOf(1, 3000, 3, [](size_t, size_t y, size_t) { return uint8_t(y / 100); })},
        {"skewed literals",
         RowsOf(1000, skewed.size() / 3000, 3,
                [&](size_t x, size_t y, size_t c) { return skewed[(y * 1000 + x) * 3 + c]; })},
    };
    for (const TCase& c : cases) {
        const size_t height = c.Rows.Bytes.size() / c.Rows.RowBytes;
        // One coder, or several one after another as a big picture's blocks.
        for (const size_t apart : {size_t(0), height / 2 + 1, size_t(5)})
            for (const size_t band : {height, size_t(1), size_t(7), height / 3 + 1}) {
                const QByteArray deflated = Deflated(c.Rows, band, apart);
                const QByteArray back =
                    ZlibInflated(deflated, c.Rows.Bytes.data(), c.Rows.Bytes.size());
                ASSERT_EQ(size_t(back.size()), c.Rows.Bytes.size())
                    << c.Name << ", bands of " << band << ", coders of " << apart;
                EXPECT_TRUE(std::equal(c.Rows.Bytes.begin(), c.Rows.Bytes.end(),
                                       reinterpret_cast<const uint8_t*>(back.constData())))
                    << c.Name << ", bands of " << band << ", coders of " << apart;
            }
    }
    // The repeats are found: one colour is runs, a card mostly repeats.
    EXPECT_LT(Deflated(cases[0].Rows, 900).size(), 2000);
    EXPECT_LT(size_t(Deflated(cases[2].Rows, 400).size()), cases[2].Rows.Bytes.size() / 40);
}
