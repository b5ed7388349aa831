#include "GlyphInk.h"
#include "DrawText.h"
#include "Emoji.h"
#include "FastPaths.h"
#include "Fonts.h"
#include "GlyphCache.h"
#include "ThreadBudget.h"

#include <QPainter>
#include <QTextLayout>

#include <malloc.h>

#include <barrier>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A background that shows every blend: a different grey-ish colour at
// each pixel.
QImage Background(QImage::Format format) {
    QImage image(160, 90, format);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(255 - x, 200 + y / 2, (x * 7 + y * 3) & 0xff));
    return image;
}

// The runs drawn at origin by Qt's painter, or by the ink.
QImage Drawn(const QList<QGlyphRun>& runs, QImage image, QPointF origin, QRect clip, QColor colour,
             bool ink) {
    QPainter painter(&image);
    painter.setClipRect(clip);
    painter.setPen(colour);
    TGlyphInk glyphs(painter, image, clip, colour);
    for (const QGlyphRun& run : runs) {
        if (ink)
            glyphs.Draw(origin, run);
        else
            painter.drawGlyphRun(origin, run);
    }
    painter.end();
    return image;
}

TEST(GlyphInk, DrawsTheSamePixelsAsQt) {
    const QString texts[] = {
        QStringLiteral("Hello, wavy AVA fi ffl 0123"),
        QStringLiteral("晚上好，我们明天见。龘齉"),
        QStringLiteral("مرحبا بالعالم"),
        QStringLiteral("ภาษาไทย हिन्दी ქართული"),
        QStringLiteral("Z\u0301\u0308\u0323a\u0346\u0353\u035C\u0361o"),
        QStringLiteral("colour 😀 flag 🇫🇷 text"),
    };
    // Points and scale; the last is drawn by outline.
    const std::pair<int, double> sizes[] = {{9, 1}, {11, 1.5}, {10, 2.5}, {10, 5}};
    // Whole pixels, sixty-fourths and an offset finer than Qt's grid.
    const QPointF origins[] = {{4, 30}, {4 + 17 / 64.0, 30 + 5 / 64.0}, {-3.3, 61.71}};
    const QRect clips[] = {{0, 0, 160, 90}, {9, 22, 57, 19}};
    const QColor colours[] = {Qt::black, QColor(128, 128, 128), QColor(200, 30, 90)};
    for (const QImage::Format format :
         {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
        const QImage background = Background(format);
        for (const QString& text : texts)
            for (const auto& [points, scale] : sizes) {
                TFont font;
                font.Name = QStringLiteral("宋体");
                font.Size = points;
                font.Scale = scale;
                const QList<QGlyphRun> runs = GlyphRunsOf(font, text);
                ASSERT_FALSE(runs.isEmpty());
                // Only colour glyphs and those Qt draws as outlines are left
                // to the painter; the rest are compared with it.
                const bool byPainter = text.startsWith(u"colour") || font.Height() >= 64;
                const TFastPathCounts counts;
                for (const QPointF origin : origins)
                    for (const QRect clip : clips)
                        for (const QColor& colour : colours) {
                            SCOPED_TRACE(testing::Message()
                                         << text.toStdString() << " at " << font.Height()
                                         << " px, (" << origin.x() << ", " << origin.y()
                                         << "), clip " << clip.x() << " " << clip.y() << ", format "
                                         << format << ", colour " << colour.name().toStdString());
                            EXPECT_EQ(Drawn(runs, background, origin, clip, colour, true),
                                      Drawn(runs, background, origin, clip, colour, false));
                        }
                EXPECT_EQ(counts[TFastPath::GlyphByPainter] > 0, byPainter)
                    << text.toStdString() << " at " << font.Height() << " px";
            }
    }
}

// Bold and slanted faces made from an upright one (the default face has
// neither) are blended from the cache too, their pixels Qt's.
TEST(GlyphInk, SynthesisedStylesAreDrawnFromTheCache) {
    TFont font;
    font.Name = QStringLiteral("宋体");
    font.Size = 10;
    font.Scale = 2;
    const TFonts fonts = FontsOf(font);
    const QImage background = Background(QImage::Format_RGB32);
    for (const uint16_t style :
         {uint16_t(TsItalic), uint16_t(TsBold), uint16_t(TsBold | TsItalic)}) {
        SCOPED_TRACE(style);
        QTextLayout layout(QStringLiteral("Hello wavy fjord 中文"), fonts.Styled(style));
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.lineAt(0).glyphRuns();
        const TFastPathCounts counts;
        const QRect clip(0, 0, 160, 90);
        EXPECT_EQ(Drawn(runs, background, {4, 40}, clip, Qt::black, true),
                  Drawn(runs, background, {4, 40}, clip, Qt::black, false));
        EXPECT_EQ(counts[TFastPath::GlyphByPainter], 0u);
    }
}

TEST(GlyphInk, LeavesWhatItCannotBlendToThePainter) {
    TFont font;
    font.Name = QStringLiteral("宋体");
    font.Size = 12;
    const QList<QGlyphRun> runs = GlyphRunsOf(font, QStringLiteral("半透明 ink"));
    const QImage background = Background(QImage::Format_ARGB32);
    const QRect all = background.rect();
    // A translucent pen, a picture format the ink does not write.
    const TFastPathCounts counts;
    EXPECT_EQ(Drawn(runs, background, {5, 40}, all, QColor(0, 0, 255, 100), true),
              Drawn(runs, background, {5, 40}, all, QColor(0, 0, 255, 100), false));
    EXPECT_EQ(Drawn(runs, background, {5, 40}, all, Qt::black, true),
              Drawn(runs, background, {5, 40}, all, Qt::black, false));
    EXPECT_GT(counts[TFastPath::GlyphByPainter], 0u);
}

// The cache's one rule: it never holds more than its budget, and a glyph
// that would pass it empties the cache, which then starts again.
TEST(GlyphCache, HoldsAtMostItsBudget) {
    constexpr size_t budget = 256 << 10;
    TGlyphCache cache(budget);
    const int font = cache.FontIndex(QRawFont::fromFont(ResolveFont(QStringLiteral("宋体"), 60)));
    size_t emptied = 0, last = 0;
    for (quint32 glyph = 1000; glyph < 1400; ++glyph) {
        const TGlyphEntry& entry = cache.Coverage(font, glyph, 0, 0);
        ASSERT_LE(cache.Bytes(), budget);
        if (cache.Entries() <= last) ++emptied;
        last = cache.Entries();
        EXPECT_EQ(&cache.Coverage(font, glyph, 0, 0), &entry); // found, not made again
    }
    EXPECT_GT(emptied, 0u);
}

// A sanitizer's allocator keeps its own books, which mallinfo2 does not read.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool HeapIsMeasured = false;
#else
constexpr bool HeapIsMeasured = true;
#endif

// What the process's heap holds, every thread's arena and mapping.
size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Glyphs enough to fill more than a quarter of the process's budget, each
// made once in Qt's own font engine first (it keeps what it drew, outside
// any cache of ours) so that what the heap gains after is the cache's.
struct TManyGlyphs {
    QRawFont Font = QRawFont::fromFont(ResolveFont(QStringLiteral("宋体"), 60));
    TManyGlyphs() {
        TGlyphCache warm(size_t(1) << 20);
        Fill(warm);
    }
    void Fill(TGlyphCache& cache) const {
        const int font = cache.FontIndex(Font);
        for (quint32 glyph = 1000; glyph < 3000; ++glyph)
            for (const int fx : {0, 16, 32, 48})
                cache.Coverage(font, glyph, fx, 0);
    }
};

// A glyph whose map is larger than the whole budget is not kept: it is left
// to Qt's painter, and the cache stays within its budget.
TEST(GlyphCache, AGlyphOverTheBudgetIsLeftToThePainter) {
    TGlyphCache cache(2 << 10);
    const int font = cache.FontIndex(QRawFont::fromFont(ResolveFont(QStringLiteral("宋体"), 60)));
    const quint32 small = QRawFont::fromFont(ResolveFont(QStringLiteral("宋体"), 60))
                              .glyphIndexesForString(QStringLiteral("."))
                              .value(0);
    ASSERT_EQ(cache.Coverage(font, small, 0, 0).Kind, TGlyphEntry::Coverage);
    const quint32 big = QRawFont::fromFont(ResolveFont(QStringLiteral("宋体"), 60))
                            .glyphIndexesForString(QStringLiteral("龘"))
                            .value(0);
    EXPECT_EQ(cache.Coverage(font, big, 0, 0).Kind, TGlyphEntry::ByPainter);
    EXPECT_LE(cache.Bytes(), cache.Budget());
}

// A cache's own count of what it holds is what the heap gives it.
TEST(GlyphCache, HoldsWhatItCounts) {
    if (!HeapIsMeasured) GTEST_SKIP() << "the heap is the sanitizer's";
    const TManyGlyphs glyphs;
    const size_t before = HeapInUse();
    {
        TGlyphCache cache(size_t(8) << 20);
        glyphs.Fill(cache);
        const size_t held = HeapInUse() - before;
        EXPECT_GE(held, cache.Bytes());
        EXPECT_LE(held, cache.Budget() + (size_t(64) << 10));
    }
}

// The drawing threads' caches together hold one budget for the process, as
// its heap measures it, however many glyphs each meets.
TEST(GlyphCache, ThreadsHoldOneBudgetTogether) {
    if (!HeapIsMeasured) GTEST_SKIP() << "the heap is the sanitizer's";
    constexpr int threads = 4;
    const int was = ThreadBudget();
    SetThreadBudget(threads);
    std::barrier warmed(threads + 1), filled(threads + 1), measured(threads + 1);
    std::vector<size_t> own(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            const TManyGlyphs glyphs;
            warmed.arrive_and_wait();
            TGlyphCache& cache = TGlyphCache::OfThisThread();
            glyphs.Fill(cache);
            own[size_t(t)] = cache.Bytes();
            filled.arrive_and_wait();
            measured.arrive_and_wait(); // the cache lives until its thread ends
        });
    warmed.arrive_and_wait();
    const size_t before = HeapInUse();
    filled.arrive_and_wait();
    const size_t held = HeapInUse() - before;
    measured.arrive_and_wait();
    for (std::thread& w : workers)
        w.join();
    SetThreadBudget(was);
    for (const size_t bytes : own)
        EXPECT_GT(bytes, GlyphCacheBytes / threads / 2); // each met more than its share
    EXPECT_LE(held, GlyphCacheBytes + (size_t(1) << 20));
}

} // namespace
