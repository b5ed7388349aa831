#include "FastPaths.h"
#include "Graphics.h"
#include "TestSupport.h"
#include "ThreadBudget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr TColor Red = RGBColor(255, 0, 0);
constexpr TColor Blue = RGBColor(0, 0, 255);
constexpr TColor Grey = RGBColor(0xF0, 0xF0, 0xF0);

// The picture as text: '.' background, 'o' pen, '#' brush, '?' anything else.
std::vector<std::string> Art(const TBitmap& b) {
    std::vector<std::string> rows;
    for (int y = 0; y < b.Height(); ++y) {
        std::string row;
        for (int x = 0; x < b.Width(); ++x) {
            const TColor p = b.Pixel(x, y);
            row += p == Grey ? '.' : p == Blue ? 'o' : p == Red ? '#' : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

// Each pixel tells where it is: red is x, green is y.
void Gradient(TBitmap& b, int w, int h, int blue) {
    b.SetSize(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b.Image().setPixel(x, y, RGBColor(x, y, blue));
}

void Fill(TBitmap& b, int w, int h, TColor colour) {
    b.SetSize(w, h);
    b.Canvas().Brush.Color = colour;
    b.Canvas().FillRect(TRect{0, 0, w, h});
}

TEST(Bitmap, NewPicturesAreWhiteAndEmptySizesGiveEmptyPictures) {
    TBitmap b;
    EXPECT_TRUE(b.Empty());
    b.SetSize(3, 2);
    EXPECT_EQ(CountNot(b, clWhite, 0, 0, 3, 2), 0);
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{0, 5}, {5, 0}, {-1, 5}, {5, -7}}) {
        b.SetSize(w, h);
        EXPECT_TRUE(b.Empty()) << w << "x" << h;
    }
    b.SetSize(0, 0);
    b.SetHeight(4); // one side alone is still empty
    EXPECT_TRUE(b.Empty());
    b.SetWidth(6);
    EXPECT_EQ(b.Width(), 6);
    EXPECT_EQ(b.Height(), 4);
    EXPECT_EQ(CountNot(b, clWhite, 0, 0, 6, 4), 0);
}

// A picture of 64 MiB or more is filled in two halves on two threads: every
// row of both takes the colour, whether a second thread runs or not.
TEST(Bitmap, ABigNewPictureIsFilledWholeByHalves) {
    const int was = ThreadBudget();
    for (const int threads : {2, 1}) {
        SetThreadBudget(threads);
        const TFastPathCounts counts;
        TBitmap b;
        b.SetSize(4100, 4101, RGBColor(10, 20, 30)); // 67 MB, an odd number of rows
        EXPECT_EQ(counts[TFastPath::ParallelFill], 1u);
        for (const int y : {0, 2049, 2050, 2051, 4100})
            for (const int x : {0, 2050, 4099})
                ASSERT_EQ(b.Pixel(x, y), RGBColor(10, 20, 30)) << x << "," << y;
    }
    SetThreadBudget(was);
}

TEST(Bitmap, SizesPastTheBoundRaiseAndKeepThePicture) {
    TBitmap b;
    Fill(b, 4, 4, Red);
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{100000, 100000},
                                                               {2147483647, 1},
                                                               {1, 2147483647},
                                                               {2147483647, 2147483647},
                                                               {16385, 16384}}) {
        EXPECT_THROW(b.SetSize(w, h), EOutOfResources) << w << "x" << h;
        EXPECT_EQ(b.Width(), 4);
        EXPECT_EQ(b.Pixel(3, 3), Red);
    }
    EXPECT_EQ(BitmapByteCount(16384, 16384), int64_t(1) << 30); // exactly the bound fits
}

TEST(Bitmap, AssignCopiesAndStaysIndependent) {
    // Small pictures and large ones (which live in their own mapping) alike.
    for (const int side : {2, 1500}) {
        TBitmap b, c;
        {
            TBitmap a;
            Fill(a, side, side, Red);
            b.Assign(a);
            c.Assign(a);
            a.Canvas().Brush.Color = Blue;
            a.Canvas().FillRect(TRect{0, 0, side, side});
            EXPECT_EQ(b.Pixel(side - 1, side - 1), Red) << side;
        } // the copies outlive the original
        c.Canvas().Brush.Color = Blue;
        c.Canvas().FillRect(TRect{0, 0, 1, 1});
        EXPECT_EQ(b.Width(), side);
        EXPECT_EQ(b.Pixel(0, 0), Red) << side;
        EXPECT_EQ(c.Pixel(0, 0), Blue) << side;
        EXPECT_EQ(c.Pixel(side - 1, side - 1), Red) << side;
    }
}

TEST(Canvas, FillRectCoversRightAndBottomExclusiveAndClips) {
    TBitmap b;
    Fill(b, 10, 10, Grey);
    b.Canvas().Brush.Color = Red;
    b.Canvas().FillRect(TRect{2, 3, 5, 7});
    EXPECT_EQ(CountNot(b, Red, 2, 3, 5, 7), 0);
    EXPECT_EQ(CountNot(b, Grey, 0, 0, 10, 10), 12);
    b.Canvas().FillRect(TRect{-5, -5, 1, 1});
    b.Canvas().FillRect(TRect{INT32_MIN, 9, INT32_MAX, INT32_MAX});
    b.Canvas().FillRect(TRect{5, 5, 2, 2}); // inverted: nothing
    EXPECT_EQ(b.Pixel(0, 0), Red);
    EXPECT_EQ(CountNot(b, Red, 0, 9, 10, 10), 0);
    EXPECT_EQ(CountNot(b, Grey, 0, 0, 10, 10), 12 + 1 + 10);
}

TEST(Canvas, RoundRectOutlineInsideTheRectangleWithEllipseCorners) {
    TBitmap b;
    Fill(b, 14, 12, Grey);
    TCanvas& c = b.Canvas();
    c.Pen.Color = Blue;
    c.Brush.Color = Red;
    c.RoundRect(1, 1, 13, 11, 8, 8);
    const std::vector<std::string> expected{
        "..............", "...oooooooo...", "..o########o..", ".o##########o.",
        ".o##########o.", ".o##########o.", ".o##########o.", ".o##########o.",
        ".o##########o.", "..o########o..", "...oooooooo...", "..............",
    };
    EXPECT_EQ(Art(b), expected);
}

TEST(Canvas, RoundRectSmallEllipseAndNoEllipse) {
    TBitmap b;
    Fill(b, 7, 7, Grey);
    TCanvas& c = b.Canvas();
    c.Pen.Color = Blue;
    c.Brush.Color = Red;
    c.RoundRect(0, 0, 7, 7, 5, 5);
    EXPECT_EQ(Art(b), (std::vector<std::string>{".ooooo.", "o#####o", "o#####o", "o#####o",
                                                "o#####o", "o#####o", ".ooooo."}));
    Fill(b, 4, 3, Grey);
    c.Brush.Color = Red;
    c.RoundRect(0, 0, 4, 3, 0, 0);
    EXPECT_EQ(Art(b), (std::vector<std::string>{"oooo", "o##o", "oooo"}));
}

TEST(Canvas, RoundRectClipsAndIgnoresEmptyRectangles) {
    TBitmap b;
    Fill(b, 6, 6, Grey);
    TCanvas& c = b.Canvas();
    c.Pen.Color = Blue;
    c.Brush.Color = Red;
    c.RoundRect(3, 3, 3, 9, 4, 4);
    c.RoundRect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX);
    EXPECT_EQ(b.Pixel(0, 0), Red); // deep inside a huge shape
    Fill(b, 6, 6, Grey);
    c.Brush.Color = Red;
    c.RoundRect(-3, -3, 3, 3, 0, 0); // only its lower right part shows
    EXPECT_EQ(Art(b)[0], "##o...");
    EXPECT_EQ(Art(b)[2], "ooo...");
    EXPECT_EQ(Art(b)[3], "......");
}

TEST(Canvas, PatternBrushIsAnchoredAtTheOrigin) {
    TBitmap pattern;
    Gradient(pattern, 2, 3, 7);
    TBitmap b;
    Fill(b, 9, 9, Grey);
    b.Canvas().Brush.SetBitmap(&pattern);
    b.Canvas().FillRect(TRect{3, 2, 8, 9});
    for (int y = 2; y < 9; ++y)
        for (int x = 3; x < 8; ++x)
            ASSERT_EQ(b.Pixel(x, y), RGBColor(x % 2, y % 3, 7)) << x << "," << y;
    EXPECT_EQ(b.Pixel(2, 2), Grey);
    EXPECT_EQ(b.Pixel(8, 8), Grey);
}

TEST(Canvas, PatternOfTheSameSizeShowsTheSourceInsideTheShape) {
    TBitmap source;
    Gradient(source, 12, 10, 99);
    TBitmap b;
    Fill(b, 12, 10, Grey);
    b.Canvas().Pen.Color = Blue;
    b.Canvas().Brush.SetBitmap(&source);
    b.Canvas().RoundRect(0, 0, 12, 10, 8, 8);
    EXPECT_EQ(b.Pixel(6, 5), source.Pixel(6, 5));
    EXPECT_EQ(b.Pixel(1, 3), source.Pixel(1, 3));
    EXPECT_EQ(b.Pixel(0, 5), Blue);
    EXPECT_EQ(b.Pixel(0, 0), Grey);
}

TEST(Canvas, DrawCopiesPixelForPixelAndClips) {
    TBitmap source;
    Gradient(source, 3, 2, 1);
    TBitmap b;
    Fill(b, 4, 4, Grey);
    b.Canvas().Draw(2, -1, source);
    EXPECT_EQ(b.Pixel(2, 0), RGBColor(0, 1, 1));
    EXPECT_EQ(b.Pixel(3, 0), RGBColor(1, 1, 1));
    EXPECT_EQ(CountNot(b, Grey, 0, 0, 4, 4), 2);
}

TEST(Canvas, StretchRepeatsOrDropsWholePixelsAndIgnoresAlpha) {
    TBitmap source;
    source.SetImage(QImage(2, 2, QImage::Format_ARGB32));
    source.Image().setPixel(0, 0, qRgba(255, 0, 0, 0)); // transparent red draws opaque
    source.Image().setPixel(1, 0, qRgba(0, 255, 0, 128));
    source.Image().setPixel(0, 1, qRgba(0, 0, 255, 255));
    source.Image().setPixel(1, 1, qRgba(9, 9, 9, 255));
    TBitmap b;
    Fill(b, 5, 4, Grey);
    b.Canvas().StretchDraw(TRect{0, 0, 4, 4}, source);
    const TColor quads[2][2] = {{RGBColor(255, 0, 0), RGBColor(0, 255, 0)},
                                {RGBColor(0, 0, 255), RGBColor(9, 9, 9)}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(b.Pixel(x, y), quads[y / 2][x / 2]) << x << "," << y;
    EXPECT_EQ(b.Pixel(4, 0), Grey);

    // Shrinking 5 columns to 2 takes the pixels under the centres: 1 and 3.
    TBitmap wide;
    wide.SetSize(5, 1);
    for (int x = 0; x < 5; ++x)
        wide.Image().setPixel(x, 0, RGBColor(x, 0, 0));
    Fill(b, 2, 1, Grey);
    b.Canvas().StretchDraw(TRect{0, 0, 2, 1}, wide);
    EXPECT_EQ(b.Pixel(0, 0), RGBColor(1, 0, 0));
    EXPECT_EQ(b.Pixel(1, 0), RGBColor(3, 0, 0));

    TBitmap empty;
    b.Canvas().StretchDraw(TRect{0, 0, 2, 1}, empty); // nothing to draw
    EXPECT_EQ(b.Pixel(0, 0), RGBColor(1, 0, 0));
}

} // namespace

namespace {

// A thread's pictures of a few megabytes reuse the memory of those it freed,
// within the bytes the pool may keep, and nothing else.
TEST(PicturePool, APictureFreedIsTheNextOnesMemory) {
    SetPicturePoolBytes(int64_t(64) << 20);
    const uchar* first = nullptr;
    {
        QImage a = AllocateImage(1024, 1024, QImage::Format_RGB32);
        first = a.constBits();
        a.fill(Qt::red);
    }
    QImage b = AllocateImage(1000, 1024, QImage::Format_RGB32); // a little smaller: fits
    EXPECT_EQ(b.constBits(), first);
    // One much smaller is not given the large block, and one past the pool's
    // bytes is not kept.
    QImage c = AllocateImage(600, 600, QImage::Format_RGB32);
    EXPECT_NE(c.constBits(), first);
    c = QImage();
    EXPECT_GT(PicturePoolBytesKept(), 600 * 600 * 4);
    SetPicturePoolBytes(1 << 20);
    const int64_t kept = PicturePoolBytesKept();
    AllocateImage(2048, 2048, QImage::Format_ARGB32); // freed at once, past the pool's bytes
    EXPECT_LE(PicturePoolBytesKept(), kept);
    EXPECT_LE(PicturePoolBytesKept(), 1 << 20);
    SetPicturePoolBytes(0);
}

// A picture may be freed on another thread than the one that drew it (an
// answer sent later): its memory goes back to its own thread's pool.
TEST(PicturePool, APictureFreedOnAnotherThreadGoesBackToItsOwn) {
    SetPicturePoolBytes(int64_t(64) << 20);
    QImage a = AllocateImage(800, 800, QImage::Format_RGB32);
    const uchar* bits = a.constBits();
    {
        TThreadGroup other(1, [&](int) { a = QImage(); });
    }
    QImage b = AllocateImage(800, 800, QImage::Format_RGB32);
    EXPECT_EQ(b.constBits(), bits);
    SetPicturePoolBytes(0);
}

} // namespace
